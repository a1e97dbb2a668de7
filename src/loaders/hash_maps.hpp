#pragma once
// Hash maps of the file loaders. Keys come from files: text keys can be searched with a view (no
// string built per lookup), and integer keys are mixed before bucketing, since the standard hash
// of an integer is the integer itself and ids chosen as multiples of the bucket count would put
// every entry into one bucket (a small hostile file would then take minutes to load).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tarvik {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The finaliser of SplitMix64: every input bit affects every output bit.
inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

struct MixedIdHash {
    std::size_t operator()(std::uint64_t x) const noexcept { return static_cast<std::size_t>(mix64(x)); }
};

template <class K, class V>
using IdMap = std::unordered_map<K, V, MixedIdHash>;

template <class K>
using IdSet = std::unordered_set<K, MixedIdHash>;

}  // namespace tarvik
