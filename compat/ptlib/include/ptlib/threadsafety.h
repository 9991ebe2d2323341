// Lock annotations for clang's thread-safety analysis (-Wthread-safety):
// which type is a lock, which scoped object holds one, which member a lock
// guards and which function needs or takes a lock. Other compilers see
// nothing.
//
// Standard library mutexes are used through ptlib/tsamutex.h, whose types
// carry these annotations. What the analysis cannot check, and so stays a
// "guarded by" comment: state whose lock is reached through another object at
// run time (a collection's lock held by a safe pointer, a frame list's lock
// held by its owner).
#pragma once

#if defined(__clang__)
#define TSA_ATTRIBUTE(x) __attribute__((x))
#else
#define TSA_ATTRIBUTE(x)
#endif

#define TSA_CAPABILITY(name) TSA_ATTRIBUTE(capability(name))
#define TSA_SCOPED_CAPABILITY TSA_ATTRIBUTE(scoped_lockable)
#define TSA_GUARDED_BY(lock) TSA_ATTRIBUTE(guarded_by(lock))
#define TSA_PT_GUARDED_BY(lock) TSA_ATTRIBUTE(pt_guarded_by(lock))
#define TSA_ACQUIRED_BEFORE(...) TSA_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define TSA_ACQUIRED_AFTER(...) TSA_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define TSA_REQUIRES(...) TSA_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TSA_REQUIRES_SHARED(...) TSA_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define TSA_ACQUIRE(...) TSA_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TSA_ACQUIRE_SHARED(...) TSA_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define TSA_RELEASE(...) TSA_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TSA_RELEASE_SHARED(...) TSA_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TSA_RELEASE_GENERIC(...) TSA_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TSA_TRY_ACQUIRE(...) TSA_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TSA_EXCLUDES(...) TSA_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define TSA_RETURN_CAPABILITY(x) TSA_ATTRIBUTE(lock_returned(x))
// A function that returns only when the calling thread holds the lock, for
// code that a caller runs under a lock the analysis cannot follow there
// (a virtual function that its base calls with the lock held).
#define TSA_ASSERT_CAPABILITY(x) TSA_ATTRIBUTE(assert_capability(x))
// For the lock types' own bodies, which take the lock through an
// unannotated primitive.
#define TSA_NO_ANALYSIS TSA_ATTRIBUTE(no_thread_safety_analysis)
