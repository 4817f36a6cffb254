#pragma once

// Clang's thread-safety analysis (-Wthread-safety): a member marked
// GUARDED_BY(m) may be touched only while m is held, a function marked
// REQUIRES(m) only be called with m held, and the compiler checks both.
// Other compilers see nothing. Only the annotated Mutex and RecursiveMutex
// are capabilities: libstdc++'s mutexes carry no annotations.

#if defined(__clang__)
#define ULMARO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ULMARO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ULMARO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ULMARO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ULMARO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) ULMARO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) ULMARO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ULMARO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ULMARO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ULMARO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ULMARO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ULMARO_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ULMARO_THREAD_ATTRIBUTE(no_thread_safety_analysis)
