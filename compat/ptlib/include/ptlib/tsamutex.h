// Standard library mutexes as the thread-safety analysis sees them.
//
// TsaMutex and TsaRecursiveMutex are std::mutex and std::recursive_mutex
// marked as locks, so members can be TSA_GUARDED_BY them. TsaLockGuard holds
// one (or a PMutex, an FCMutex: any lock with lock() and unlock()) for its
// scope. TsaUniqueLock is a std::unique_lock of the underlying mutex that the
// analysis sees too: it can be unlocked and locked again in its scope, and a
// std::condition_variable (or condition_variable_any) waits on it directly.
//
//   TsaMutex mutex;
//   int count TSA_GUARDED_BY(mutex) = 0;
//   std::condition_variable changed;
//
//   TsaUniqueLock lock(mutex);
//   changed.wait(lock, [&] { return count > 0; });
#pragma once

#include <ptlib/threadsafety.h>

#include <mutex>
#include <type_traits>

template <class Native>
class TSA_CAPABILITY("mutex") TsaBasicMutex {
 public:
  using NativeType = Native;

  TsaBasicMutex() = default;
  TsaBasicMutex(const TsaBasicMutex&) = delete;
  TsaBasicMutex& operator=(const TsaBasicMutex&) = delete;

  void lock() TSA_ACQUIRE() { m_native.lock(); }
  void unlock() TSA_RELEASE() { m_native.unlock(); }
  bool try_lock() TSA_TRY_ACQUIRE(true) { return m_native.try_lock(); }

  // The standard mutex itself, for TsaUniqueLock.
  Native& NativeMutex() TSA_RETURN_CAPABILITY(this) { return m_native; }

 private:
  Native m_native;
};

using TsaMutex = TsaBasicMutex<std::mutex>;
using TsaRecursiveMutex = TsaBasicMutex<std::recursive_mutex>;

template <class Lock>
class TSA_SCOPED_CAPABILITY TsaLockGuard {
 public:
  explicit TsaLockGuard(Lock& lock) TSA_ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
  ~TsaLockGuard() TSA_RELEASE() { m_lock.unlock(); }
  TsaLockGuard(const TsaLockGuard&) = delete;
  TsaLockGuard& operator=(const TsaLockGuard&) = delete;

 private:
  Lock& m_lock;
};

// What a TsaUniqueLock's std::unique_lock holds: the standard mutex inside a
// TsaBasicMutex, any other lock (PMutex, FCMutex) itself.
template <class Mutex, class = void>
struct TsaUniqueLockTarget {
  using Type = Mutex;
  static Type& Of(Mutex& mutex) { return mutex; }
};
template <class Mutex>
struct TsaUniqueLockTarget<Mutex, std::void_t<typename Mutex::NativeType>> {
  using Type = typename Mutex::NativeType;
  static Type& Of(Mutex& mutex) { return mutex.NativeMutex(); }
};

template <class Mutex>
class TSA_SCOPED_CAPABILITY TsaUniqueLock : public std::unique_lock<typename TsaUniqueLockTarget<Mutex>::Type> {
  using Target = TsaUniqueLockTarget<Mutex>;
  using Base = std::unique_lock<typename Target::Type>;

 public:
  explicit TsaUniqueLock(Mutex& mutex) TSA_ACQUIRE(mutex) : Base(Target::Of(mutex)) {}
  // Not locked yet: lock() takes it.
  TsaUniqueLock(Mutex& mutex, std::defer_lock_t) TSA_EXCLUDES(mutex) : Base(Target::Of(mutex), std::defer_lock) {}
  // The base releases the mutex when this still holds it.
  ~TsaUniqueLock() TSA_RELEASE() {}
  TsaUniqueLock(const TsaUniqueLock&) = delete;
  TsaUniqueLock& operator=(const TsaUniqueLock&) = delete;

  void lock() TSA_ACQUIRE() { Base::lock(); }
  void unlock() TSA_RELEASE() { Base::unlock(); }
  bool try_lock() TSA_TRY_ACQUIRE(true) { return Base::try_lock(); }
};
