#pragma once
// A hint to start loading memory that a search or an unpacking reads shortly.

namespace tarvik {

inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

}  // namespace tarvik
