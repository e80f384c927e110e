// Lock rules the compiler checks. With clang and -Wthread-safety, a field marked
// GUARDED_BY(mu) read without mu held, or a function marked REQUIRES(mu) called without it, is
// a compile error; other compilers see nothing. Use them with base::Mutex (base/mutex.h), which
// clang knows as a capability; std::mutex is not annotated.
#pragma once

#if defined(__clang__)
#define VELKOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELKOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELKOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELKOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELKOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELKOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELKOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELKOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELKOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELKOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELKOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELKOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELKOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELKOR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELKOR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELKOR_THREAD_ANNOTATION(no_thread_safety_analysis)
