// Which sanitizer this translation unit is built with, asked the same way
// under every compiler (g++ says so with __SANITIZE_*__, clang answers
// __has_feature): ZELK_ADDRESS_SANITIZER or ZELK_THREAD_SANITIZER is defined
// to 1 when it is.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZELK_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ZELK_THREAD_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(ZELK_ADDRESS_SANITIZER)
#define ZELK_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer) && !defined(ZELK_THREAD_SANITIZER)
#define ZELK_THREAD_SANITIZER 1
#endif
#endif
