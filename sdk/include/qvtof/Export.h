// Symbol visibility of libQvTofSdk.
//
// The library is built with hidden visibility; only what is marked QVTOF_EXPORT is part of its
// binary interface. Applications see the same macro as a default-visibility attribute, which is
// harmless on their side.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QVTOF_EXPORT __attribute__((visibility("default")))
#else
#define QVTOF_EXPORT
#endif
