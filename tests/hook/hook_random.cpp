/*
 * Exposes the random engine and the draws built on it, so that a test can compare whole sequences
 * from Python. Each hook that takes a seed builds its own engine, which makes the result a
 * function of the arguments alone. Several hooks also return the engine's next raw output after
 * the draws, which shows how far the draws advanced it.
 */
#include <numeric>

#include "core/random.hpp"
#include "hook.hpp"

using namespace tarvik;

TARVIK_HOOK(core_random) {
    m.def("rng_outputs", [](std::uint64_t seed, std::size_t count) {
        rng::Engine g(seed);
        std::vector<std::uint64_t> out(count);
        for (auto& x : out) x = g();
        return out;
    });
    // One uniform_below draw per entry of ns, in order, from one engine.
    m.def("rng_uniform_below", [](std::uint64_t seed, const std::vector<std::uint64_t>& ns) {
        rng::Engine g(seed);
        std::vector<std::uint64_t> out;
        for (auto n : ns) out.push_back(rng::uniform_below(g, n));
        // The trailing output catches a change in consumption: draws with equal values that used
        // one more engine output would still return a different last number.
        return py::make_tuple(out, g());
    });
    m.def("rng_uniform_closed", [](std::uint64_t seed, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& r) {
        rng::Engine g(seed);
        std::vector<std::uint64_t> out;
        for (auto [a, b] : r) out.push_back(rng::uniform_closed(g, a, b));
        return py::make_tuple(out, g());
    });
    m.def("rng_uniform_real", [](std::uint64_t seed, double lo, double hi, std::size_t count) {
        rng::Engine g(seed);
        std::vector<double> out(count);
        for (auto& x : out) x = rng::uniform_real(g, lo, hi);
        return out;
    });
    m.def("rng_canonical_from", &rng::canonical_from);
    m.def("rng_shuffle", [](std::uint64_t seed, std::uint32_t m_entries) {
        rng::Engine g(seed);
        std::vector<std::uint32_t> a(m_entries);
        // Shuffling starts from the identity, so the returned list is the permutation itself; for
        // 4 entries it begins as 0, 1, 2, 3.
        std::iota(a.begin(), a.end(), 0u);
        rng::shuffle(a, g);
        return py::make_tuple(a, g());
    });
    m.def("rng_rademacher", [](std::uint64_t seed, std::size_t count) {
        rng::Engine g(seed);
        std::vector<double> out(count);
        for (auto& x : out) x = rng::rademacher(g);
        return out;
    });
    m.def("rng_normal", [](std::uint64_t seed, std::size_t count) {
        rng::Engine g(seed);
        // One object serves the whole sequence, so whatever it keeps between draws carries over to
        // the next one.
        rng::NormalPolar normal;
        std::vector<double> out(count);
        for (auto& x : out) x = normal(g);
        return py::make_tuple(out, g());
    });
    m.def("rng_weighted", [](std::uint64_t seed, const std::vector<double>& w, std::size_t count) {
        rng::Engine g(seed);
        rng::WeightedPick pick(w);
        std::vector<std::size_t> out(count);
        for (auto& x : out) x = pick(g);
        // The cumulative table goes back with the picked indices, so a test can check each pick
        // against it.
        return py::make_tuple(out, pick.cumulative());
    });
}
