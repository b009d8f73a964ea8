#pragma once
// Lock annotations that clang's -Wthread-safety checks; GCC ignores them.

#if defined(__clang__)
#define VANTLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTLE_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) VANTLE_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) VANTLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
