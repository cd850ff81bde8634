// The engine's one lock, for clang's thread-safety analysis (-Wthread-safety): a mutex that is a
// capability, the scope that holds it (and waits with it), and the attributes that say which state each
// lock guards and what each function needs held. Other compilers see no attributes; the code is the same.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Attributes cannot be spelt by a function: these few are macros, empty outside clang.
#if defined(__clang__)
#define VARNEL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VARNEL_THREAD_ATTRIBUTE(x)
#endif
#define VARNEL_CAPABILITY(name) VARNEL_THREAD_ATTRIBUTE(capability(name))
#define VARNEL_SCOPED_CAPABILITY VARNEL_THREAD_ATTRIBUTE(scoped_lockable)
#define VARNEL_GUARDED_BY(lock) VARNEL_THREAD_ATTRIBUTE(guarded_by(lock))
#define VARNEL_REQUIRES(...) VARNEL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define VARNEL_EXCLUDES(...) VARNEL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define VARNEL_ACQUIRE(...) VARNEL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define VARNEL_RELEASE(...) VARNEL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace dispatch::detail {

// A mutex the analysis knows.
class VARNEL_CAPABILITY("mutex") Mutex {
 public:
  void lock() VARNEL_ACQUIRE() { mutex_.lock(); }
  void unlock() VARNEL_RELEASE() { mutex_.unlock(); }

 private:
  friend class Lock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; may let it go and take it again (unlock, lock), and waits on a condition
// variable with it, which the analysis sees as held throughout (as it is whenever the caller runs).
// Callers wait in a loop on their own condition (`while (!ready) lock.wait(cv);`), so that the analysis
// checks each condition's reads under the lock.
class VARNEL_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) VARNEL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~Lock() VARNEL_RELEASE() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  Lock(Lock&&) = delete;
  Lock& operator=(Lock&&) = delete;

  void unlock() VARNEL_RELEASE() { lock_.unlock(); }
  void lock() VARNEL_ACQUIRE() { lock_.lock(); }

  // Waits for a notification of `ready` (or a spurious wake-up).
  void wait(std::condition_variable& ready) { ready.wait(lock_); }

  // The same, until `deadline` at the latest; false once it has passed.
  bool wait_until(std::condition_variable& ready, std::chrono::steady_clock::time_point deadline) {
    return ready.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace dispatch::detail
