#pragma once
/// @file
/// VELMORA_API marks the names a shared libvelmora exports; the library is built with hidden
/// visibility, so nothing else of its inside becomes part of its ABI.

#if defined(__GNUC__) || defined(__clang__)
#define VELMORA_API __attribute__((visibility("default")))
#else
#define VELMORA_API
#endif
