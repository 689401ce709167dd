// Annotations that let clang's thread-safety analysis check, at compile time, that state
// marked GUARDED_BY(mu) is touched only with mu held and that functions marked
// REQUIRES(mu) are called only with it held. scripts/check-thread-safety compiles the
// annotated modules with -Wthread-safety; under g++ the annotations expand to nothing.
//
// Where a function deliberately touches guarded state without the lock (a constructor or
// destructor no other thread can reach, a phase before the threads start), it says so with
// NO_THREAD_SAFETY_ANALYSIS and a comment giving the reason.
#pragma once

#if defined(__clang__)
#define MARLIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MARLIX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability named `x` in messages, "mutex").
#define CAPABILITY(x) MARLIX_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a capability for its lifetime.
#define SCOPED_CAPABILITY MARLIX_THREAD_ANNOTATION(scoped_lockable)

// A data member read or written only with `x` held (shared is enough for a read).
#define GUARDED_BY(x) MARLIX_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is guarded by `x` (the pointer itself is not).
#define PT_GUARDED_BY(x) MARLIX_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this mutex is taken only after (or before) the ones named. Checked by
// -Wthread-safety-beta only; written down for the reader as much as for the compiler.
#define ACQUIRED_AFTER(...) MARLIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) MARLIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller must hold the capabilities, exclusively or at least shared.
#define REQUIRES(...) MARLIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MARLIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the capabilities and returns with them held.
#define ACQUIRE(...) MARLIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MARLIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

// The function releases capabilities the caller held.
#define RELEASE(...) MARLIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MARLIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MARLIX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function takes the capabilities when it returns `__VA_ARGS__`'s first value.
#define TRY_ACQUIRE(...) MARLIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) MARLIX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the capabilities (the function takes them itself).
#define EXCLUDES(...) MARLIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the capability is held; after it, the analysis
// assumes so.
#define ASSERT_CAPABILITY(x) MARLIX_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) MARLIX_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the capability `x`.
#define RETURN_CAPABILITY(x) MARLIX_THREAD_ANNOTATION(lock_returned(x))

// The analysis skips this function. Only with a comment saying why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS MARLIX_THREAD_ANNOTATION(no_thread_safety_analysis)
