#pragma once

// Which sanitizer the build has, under one name for both compilers: g++
// defines __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang answers
// __has_feature.
//
//   #if defined(QEL_ADDRESS_SANITIZER) ... #endif

#if defined(__SANITIZE_ADDRESS__)
#define QEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_THREAD_SANITIZER 1
#endif
#endif
