// Clang's thread-safety attributes under short names: which mutex guards a
// member, which a function needs held or takes. The fuzz build (clang) checks
// them with -Wthread-safety; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TC_ATTRIBUTE(x) __attribute__((x))
#else
#define TC_ATTRIBUTE(x)
#endif

#define TC_CAPABILITY(name) TC_ATTRIBUTE(capability(name))
#define TC_SCOPED_CAPABILITY TC_ATTRIBUTE(scoped_lockable)
#define TC_GUARDED_BY(lock) TC_ATTRIBUTE(guarded_by(lock))
#define TC_PT_GUARDED_BY(lock) TC_ATTRIBUTE(pt_guarded_by(lock))
#define TC_REQUIRES(...) TC_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TC_ACQUIRE(...) TC_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TC_RELEASE(...) TC_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TC_TRY_ACQUIRE(...) TC_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TC_EXCLUDES(...) TC_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define TC_ASSERT_CAPABILITY(lock) TC_ATTRIBUTE(assert_capability(lock))
#define TC_RETURN_CAPABILITY(lock) TC_ATTRIBUTE(lock_returned(lock))
// For a function whose locking the analysis cannot follow (a lock taken in a
// callback of a C library, say); say why beside it.
#define TC_NO_THREAD_SAFETY_ANALYSIS TC_ATTRIBUTE(no_thread_safety_analysis)
