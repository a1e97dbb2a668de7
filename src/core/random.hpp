#pragma once
// Random draws with fixed rules on the Mersenne Twister engines.
//
// The engines themselves are fully specified by the C++ standard, but std::*_distribution and
// std::shuffle are not: their algorithms differ between standard libraries. Every random choice in
// the library goes through the functions below instead, so that equal seeds give equal results on
// every build. The rules are those of libstdc++ (Lemire's nearly divisionless uniform integer, the
// one-output canonical real, the two-positions-per-draw shuffle, the Marsaglia polar normal), so a
// seed also reproduces what a libstdc++ build of std::uniform_int_distribution & co. would give.
//
// Typical use:
//     tarvik::rng::Engine gen(seed);
//     auto j = tarvik::rng::uniform_below(gen, n);      // 0 .. n-1
//     double w = tarvik::rng::uniform_real(gen, 1.0, 50.0);
//     tarvik::rng::shuffle(perm, gen);
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>  // engines only: std::mt19937_64 and std::mt19937
#include <span>
#include <utility>
#include <vector>

namespace tarvik::rng {

using Engine = std::mt19937_64;  // MT19937-64, the engine of every analysis
using Engine32 = std::mt19937;   // MT19937, only where an analysis names the 32-bit engine

static_assert(Engine::min() == 0 && Engine::max() == std::numeric_limits<std::uint64_t>::max(),
              "the draw rules below assume an engine producing all 64-bit values");

// Uniform over 0 .. n-1 (n >= 1; n = 0 yields 0 after one output). Takes an output x, forms the
// 128-bit product x*n; while its low half lies in the biased zone (below (2^64 - n) mod n) a new
// output is taken. The value is the high half. One output per draw except on rejection.
inline std::uint64_t uniform_below(Engine& g, std::uint64_t n) {
    __extension__ using u128 = unsigned __int128;
    u128 product = static_cast<u128>(g()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;  // (2^64 - n) mod n
        while (low < threshold) {
            product = static_cast<u128>(g()) * n;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// Uniform integer in the closed range [a, b] (a <= b): the draw over b - a + 1 values, plus a.
// [a, a] still consumes one output; the full 64-bit range is the raw output.
inline std::uint64_t uniform_closed(Engine& g, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t span = b - a;
    if (span == std::numeric_limits<std::uint64_t>::max()) return g() + a;
    return uniform_below(g, span + 1) + a;
}

// Uniform real in [0, 1): one output, rounded to the nearest double, times 2^-64. Rounding can
// reach exactly 1.0, which is replaced by the largest double below 1.
inline double canonical_from(std::uint64_t x) {
    constexpr double kTwoPow64 = 18446744073709551616.0;
    const double r = static_cast<double>(x) / kTwoPow64;
    return r >= 1.0 ? 0x1.fffffffffffffp-1 : r;
}
inline double canonical(Engine& g) { return canonical_from(g()); }

// Uniform real in [lo, hi): lo + (hi - lo) * u. Arguments are not checked: hi < lo or equal
// bounds go through the formula unchanged.
inline double uniform_real(Engine& g, double lo, double hi) { return lo + (hi - lo) * canonical(g); }

// Uniform over {0, 1}: the top bit of one output (what uniform_below(g, 2) gives, cheaper).
inline unsigned coin(Engine& g) { return static_cast<unsigned>(g() >> 63); }

// Rademacher value: +1.0 when the top bit of one output is set, -1.0 otherwise.
inline double rademacher(Engine& g) { return coin(g) ? 1.0 : -1.0; }

// Fisher-Yates shuffle drawing two positions per engine draw while the product of the two ranges
// fits 64 bits (fewer than 2^32 entries):
//   i = 1; if m is even, swap entry 1 with entry u, u uniform over {0, 1}, and i = 2;
//   while i < m: x uniform over 0 .. (i+1)(i+2)-1; swap i with x / (i+2), i+1 with x % (i+2); i += 2.
// Longer sequences swap each entry i = 1 .. m-1 with an entry uniform over 0 .. i.
// Fewer than two entries draw nothing.
template <class T>
void shuffle(std::span<T> a, Engine& g) {
    const std::size_t m = a.size();
    if (m < 2) return;
    using std::swap;
    if (static_cast<std::uint64_t>(m) < (std::uint64_t{1} << 32)) {
        std::size_t i = 1;
        if (m % 2 == 0) {
            swap(a[1], a[uniform_below(g, 2)]);
            i = 2;
        }
        while (i < m) {
            const std::uint64_t b1 = static_cast<std::uint64_t>(i) + 2;
            const std::uint64_t x = uniform_below(g, (b1 - 1) * b1);
            swap(a[i], a[x / b1]);
            swap(a[i + 1], a[x % b1]);
            i += 2;
        }
        return;
    }
    for (std::size_t i = 1; i < m; ++i) swap(a[i], a[uniform_closed(g, 0, i)]);
}

template <class T>
void shuffle(std::vector<T>& v, Engine& g) {
    shuffle(std::span<T>(v), g);
}

// Standard normal values by Marsaglia's polar method. Each attempt takes two uniforms u1, u2 in
// [0, 1), mapped to x = 2u1 - 1 and y = 2u2 - 1, and is rejected while r2 = x^2 + y^2 is above 1
// or exactly 0. An accepted pair returns y*f now and keeps x*f for the next call, with
// f = sqrt(-2 ln(r2) / r2). Keep one object per stream: the kept value is part of its state.
class NormalPolar {
public:
    double operator()(Engine& g) {
        if (has_saved_) {
            has_saved_ = false;
            return saved_;
        }
        double x, y, r2;
        do {
            x = 2.0 * canonical(g) - 1.0;
            y = 2.0 * canonical(g) - 1.0;
            r2 = x * x + y * y;
        } while (r2 > 1.0 || r2 == 0.0);
        const double f = std::sqrt(-2.0 * std::log(r2) / r2);
        saved_ = x * f;
        has_saved_ = true;
        return y * f;
    }
    // Drops a kept value, so that the next call starts a new pair.
    void reset() { has_saved_ = false; }

private:
    double saved_ = 0.0;
    bool has_saved_ = false;
};

// Pick of an index with probability proportional to its weight. The weights are divided by their
// sum and accumulated into cumulative probabilities, the last one set to exactly 1.0 so rounding
// cannot leave the top unreachable; a pick draws one canonical real u and returns the first index
// whose cumulative probability is not below u. Weights are not checked (the caller ensures a
// positive finite sum); an empty list always picks 0. Every pick takes one output.
class WeightedPick {
public:
    WeightedPick() = default;
    explicit WeightedPick(std::span<const double> weights) {
        if (weights.empty()) return;
        double sum = 0.0;
        for (double w : weights) sum += w;
        cumulative_.reserve(weights.size());
        double acc = 0.0;
        for (double w : weights) {
            acc += w / sum;
            cumulative_.push_back(acc);
        }
        cumulative_.back() = 1.0;
    }
    std::size_t operator()(Engine& g) const {
        const double u = canonical(g);
        if (cumulative_.empty()) return 0;
        std::size_t lo = 0, hi = cumulative_.size();
        while (lo < hi) {  // first entry >= u
            const std::size_t mid = lo + (hi - lo) / 2;
            if (cumulative_[mid] < u) lo = mid + 1;
            else hi = mid;
        }
        return lo;  // the last entry is 1.0 > u, so lo stays in range
    }
    const std::vector<double>& cumulative() const { return cumulative_; }

private:
    std::vector<double> cumulative_;
};

}  // namespace tarvik::rng
