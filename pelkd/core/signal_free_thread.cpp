#include "pelkd/core/signal_free_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace pelkd {

std::thread start_signal_free_thread(std::function<void()> body) {
  // A new thread starts with its creator's mask: block all around the start, then restore ours.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  return std::thread(std::move(body));
}

}  // namespace pelkd
