#include "pelkd/service/io_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <system_error>
#include <utility>

namespace pelkd {

namespace {

int checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

// Closes the descriptors made so far and throws errno's error for what failed.
[[noreturn]] void close_and_throw(std::initializer_list<int> fds, const char* what) {
  int error = errno;
  for (int fd : fds) ::close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

// Adds or changes (op) what fd is watched for, with watcher as its events' data.
bool control(int epoll_fd, int op, int fd, std::uint32_t events, void* watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watcher;
  return ::epoll_ctl(epoll_fd, op, fd, &event) == 0;
}

// The longest wait with no deadline to keep, in milliseconds: epoll_wait's int.
constexpr auto kLongestTimedWait = std::chrono::milliseconds(INT_MAX);

}  // namespace

IoLoop::IoLoop()
    : epoll_fd_(checked(::epoll_create1(EPOLL_CLOEXEC), "cannot create an epoll instance")),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_fd_ < 0) close_and_throw({epoll_fd_}, "cannot create an eventfd");
  // The eventfd is the one descriptor without a watcher; level-triggered, so a
  // ring that comes while the posted work is taken is seen at the next wait.
  if (!control(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, EPOLLIN, nullptr)) {
    close_and_throw({wake_fd_, epoll_fd_}, "cannot watch an eventfd");
  }
}

IoLoop::~IoLoop() {
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

bool IoLoop::watch(int fd, std::uint32_t events, DescriptorWatcher* watcher) {
  return control(epoll_fd_, EPOLL_CTL_ADD, fd, events, watcher);
}

bool IoLoop::rewatch(int fd, std::uint32_t events, DescriptorWatcher* watcher) {
  return control(epoll_fd_, EPOLL_CTL_MOD, fd, events, watcher);
}

void IoLoop::defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }

void IoLoop::post(std::function<void()> work) {
  bool was_empty = false;
  {
    MutexHold hold(posted_lock_);
    was_empty = posted_.empty();
    posted_.push_back(std::move(work));
  }
  // A queue that held work has rung already, and the loop has not taken it yet.
  if (was_empty) wake();
}

void IoLoop::stop() {
  stopping_.store(true);
  wake();
}

void IoLoop::wake() {
  std::uint64_t one = 1;
  // Fails only when the counter is full, and then the loop is woken anyway.
  if (::write(wake_fd_, &one, sizeof one) < 0) return;
}

void IoLoop::run() {
  // A watcher is deleted only while handling its own events, so the others of
  // a batch are still there; what may delete any of them (posted work, timers,
  // deferred work) runs after the batch.
  while (!stopping_.load()) {
    // One reading of the clock a turn: a timer's own work only delays the wait's end.
    SteadyClock::time_point now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next = run_due_timers(now);
    int timeout_ms = deferred_.empty() ? wait_timeout_ms(next, now) : 0;
    int ready = ::epoll_wait(epoll_fd_, events_.data(), kBatch, timeout_ms);
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait failed");
    bool rung = false;
    for (int i = 0; i < ready; ++i) {
      void* watcher = events_[i].data.ptr;
      if (watcher == nullptr) {
        rung = true;
      } else {
        static_cast<DescriptorWatcher*>(watcher)->on_events(events_[i].events);
      }
    }
    if (rung) run_posted();
    run_deferred();
  }
}

void IoLoop::run_posted() {
  // Read before the work is taken: a ring after this is for work posted after it.
  std::uint64_t rings = 0;
  if (::read(wake_fd_, &rings, sizeof rings) < 0 && errno != EAGAIN) return;
  {
    MutexHold hold(posted_lock_);
    posted_running_.swap(posted_);
  }
  for (auto& work : posted_running_) {
    if (stopping_.load()) break;
    work();
  }
  posted_running_.clear();
}

std::optional<IoLoop::SteadyClock::time_point> IoLoop::run_due_timers(SteadyClock::time_point now) {
  std::optional<SteadyClock::time_point> next;
  for (LoopTimer* timer : timers_) {
    if (timer->due_ && *timer->due_ <= now) {
      timer->due_.reset();
      timer->on_due_();  // may arm it again
    }
    if (timer->due_ && (!next || *timer->due_ < *next)) next = timer->due_;
  }
  return next;
}

void IoLoop::run_deferred() {
  // Only the work deferred so far: what it defers waits for the next turn.
  deferred_running_.swap(deferred_);
  for (auto& work : deferred_running_) work();
  deferred_running_.clear();
}

int IoLoop::wait_timeout_ms(std::optional<SteadyClock::time_point> next, SteadyClock::time_point now) const {
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounded up: a wait that ends before the deadline would only turn again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
  return static_cast<int>(std::min(left, kLongestTimedWait).count());
}

LoopTimer::LoopTimer(IoLoop& loop, std::function<void()> on_due) : loop_(loop), on_due_(std::move(on_due)) {
  loop_.timers_.push_back(this);
}

LoopTimer::~LoopTimer() { std::erase(loop_.timers_, this); }

}  // namespace pelkd
