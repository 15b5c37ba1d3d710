// A mutex the thread-safety analysis knows as a capability, and its scoped hold.
#pragma once

#include <pthread.h>

#include "pelkd/core/thread_annotations.hpp"

namespace pelkd {

// Nothing that waits runs under a lock, so a holder on another processor lets go
// within a few hundred nanoseconds: a thread that finds the mutex taken spins a
// little (the C library's adaptive kind, bounded) before it sleeps, as a sleep and
// its wake-up cost both threads a system call and microseconds. Constant-initialised:
// usable from the static constructors of any file.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }
  // Tells the analysis that the caller holds the mutex where it cannot see the hold
  // (a callback that the holder runs); checks nothing at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexHold {
 public:
  explicit MutexHold(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexHold() RELEASE() { mutex_.unlock(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace pelkd
