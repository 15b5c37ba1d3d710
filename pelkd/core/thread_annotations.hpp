// Lock rules the compiler checks: Clang's thread-safety analysis reads these
// attributes (built with -Wthread-safety in the analysis build of scripts/test);
// other compilers see nothing.
#pragma once

#if defined(__clang__)
#define PELKD_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PELKD_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) PELKD_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY PELKD_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) PELKD_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) PELKD_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PELKD_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PELKD_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELKD_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) PELKD_THREAD_ATTRIBUTE(lock_returned(x))
#define ASSERT_CAPABILITY(x) PELKD_THREAD_ATTRIBUTE(assert_capability(x))
