// Lock rules written as Clang thread-safety attributes, so that a Clang build
// with -Wthread-safety checks them (tools/thread-safety); under other
// compilers the macros expand to nothing.
//
//   class Queue {
//     base::Mutex mu_;
//     std::deque<Item> items_ ZELK_GUARDED_BY(mu_);
//     void PopLocked() ZELK_REQUIRES(mu_);
//   };
//
// Locks: base::Mutex and base::SharedMutex (base/mutex.h); std::mutex carries
// no attributes in libstdc++ and is invisible to the analysis.
//
// A field that one thread alone touches is guarded by that thread's role (a
// ThreadRole, below): functions that run only there require the role, and
// code that starts to run there (a callback of that thread's event loop)
// asserts it once, at its entry.
#pragma once

#if defined(__clang__)
#define ZELK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELK_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock (or a role) named `x` in the analysis' messages.
#define ZELK_CAPABILITY(x) ZELK_THREAD_ANNOTATION(capability(x))
// On an RAII type whose constructor acquires and destructor releases.
#define ZELK_SCOPED_CAPABILITY ZELK_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only while `x` is held.
#define ZELK_GUARDED_BY(x) ZELK_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is read and written only under `x`.
#define ZELK_PT_GUARDED_BY(x) ZELK_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: the caller holds `...` (exclusively, or at least shared).
#define ZELK_REQUIRES(...) ZELK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZELK_REQUIRES_SHARED(...) ZELK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold `...` (it takes them itself).
#define ZELK_EXCLUDES(...) ZELK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On lock operations.
#define ZELK_ACQUIRE(...) ZELK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZELK_ACQUIRE_SHARED(...) ZELK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZELK_RELEASE(...) ZELK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZELK_RELEASE_SHARED(...) ZELK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZELK_RELEASE_GENERIC(...) ZELK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ZELK_TRY_ACQUIRE(...) ZELK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function that returns normally only when `x` is held: the analysis
// takes it as held afterwards.
#define ZELK_ASSERT_CAPABILITY(x) ZELK_THREAD_ANNOTATION(assert_capability(x))
#define ZELK_ASSERT_SHARED_CAPABILITY(x) ZELK_THREAD_ANNOTATION(assert_shared_capability(x))
// On a function that returns a reference to the lock `x`.
#define ZELK_RETURN_CAPABILITY(x) ZELK_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why next to it.
#define ZELK_NO_THREAD_SAFETY_ANALYSIS ZELK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zelk::base {

// A thread's role as a capability, for the fields and functions that belong
// to one thread (a library's network thread, a timer thread). It costs
// nothing at run time: the rule it states is checked by Clang only.
class ZELK_CAPABILITY("role") ThreadRole {
 public:
  ThreadRole() = default;
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;
};

}  // namespace zelk::base
