#include "spatial/edge_sampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/random.hpp"

namespace tarvik {

namespace {

using Index = std::vector<std::uint32_t>;

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

// Farthest-point selection over candidate midpoints. Picking the next edge is a linear argmax and
// updating the gaps a linear pass in the plain rule; here both are cut down without changing a
// single answer:
//  - points are kept sorted by latitude, and a new pick of gap G can only lower the gaps of points
//    within G of it, which lie in a latitude band (great-circle distance >= Earth radius times the
//    latitude difference), so only that band is visited;
//  - the argmax runs over per-block maxima, rebuilt only for the blocks the band touched.
// The plain rule scans positions in order and lets a later one win only with a strictly larger gap,
// so a NaN gap wins exactly when it sits at the lowest untaken position; that case is kept too.
class Dispersal {
public:
    Dispersal(const std::vector<Coord>& mids, std::uint32_t first) : n_(static_cast<std::uint32_t>(mids.size())) {
        banded_ = true;
        for (const Coord& c : mids)
            if (!std::isfinite(c.lat) || !std::isfinite(c.lon) || std::fabs(c.lat) > 90.0) banded_ = false;
        order_.resize(n_);
        for (std::uint32_t i = 0; i < n_; ++i) order_[i] = i;
        if (banded_)
            std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
                return mids[a].lat < mids[b].lat || (mids[a].lat == mids[b].lat && a < b);
            });
        rank_.resize(n_);
        mid_.resize(n_);
        for (std::uint32_t i = 0; i < n_; ++i) {
            rank_[order_[i]] = i;
            mid_[i] = mids[order_[i]];
        }
        gap_.resize(n_);
        cos_.resize(n_);
        for (std::uint32_t i = 0; i < n_; ++i) cos_[i] = std::cos(mid_[i].lat * kDegToRad);
        taken_.assign(n_, 0);
        const Coord f = mids[first];
        hgap_.resize(n_);
        for (std::uint32_t i = 0; i < n_; ++i) set_gap(i, haversine_meters(f, mid_[i]));
        taken_[rank_[first]] = 1;
        block_best_.assign((n_ + kBlock - 1) / kBlock, NONE);
        for (std::uint32_t b = 0; b < block_best_.size(); ++b) rebuild(b);
    }

    // Sorted index of the next pick, or NONE when every position is taken.
    std::uint32_t next() {
        while (lowest_ < n_ && taken_[rank_[lowest_]]) ++lowest_;
        if (lowest_ == n_) return NONE;
        if (std::isnan(gap_[rank_[lowest_]])) return rank_[lowest_];
        std::uint32_t best = NONE;
        for (std::uint32_t b : block_best_)
            if (b != NONE && (best == NONE || better(b, best))) best = b;
        return best;
    }
    double gap(std::uint32_t i) const { return gap_[i]; }
    std::uint32_t position(std::uint32_t i) const { return order_[i]; }

    void take(std::uint32_t p) {
        taken_[p] = 1;
        const double g = gap_[p];
        std::uint32_t lo = 0, hi = n_;
        if (banded_ && !std::isnan(g)) {
            // Half the Earth diameter times the latitude difference in radians bounds the
            // distance from below; the margins cover rounding in both.
            const double w = g / (kEarthDiameterM * 0.5 * kDegToRad) * (1.0 + 1e-9) + 1e-9;
            const double lat = mid_[p].lat;
            lo = static_cast<std::uint32_t>(
                std::lower_bound(mid_.begin(), mid_.end(), lat - w, [](const Coord& c, double v) { return c.lat < v; }) -
                mid_.begin());
            hi = static_cast<std::uint32_t>(
                std::upper_bound(mid_.begin(), mid_.end(), lat + w, [](double v, const Coord& c) { return v < c.lat; }) -
                mid_.begin());
        }
        const Coord c = mid_[p];
        // Inside the band a trig-free bound skips the points the new pick cannot come nearer to:
        // with h the haversine term, d < gap exactly when h < sin^2(gap / D) (kept per point), and
        // sin(y) >= y - y^3/6 bounds h from below for half-differences up to pi/2 radians. The
        // relative margin covers rounding on both sides.
        for (std::uint32_t i = lo; i < hi; ++i) {
            if (taken_[i]) continue;
            if (banded_) {
                const double dlon = std::fabs(mid_[i].lon - c.lon);
                if (dlon <= 180.0) {
                    const double y = (mid_[i].lat - c.lat) * kDegToRad * 0.5, x = dlon * kDegToRad * 0.5;
                    const double sy = y * (1.0 - y * y / 6.0), sx = x * (1.0 - x * x / 6.0);
                    if (sy * sy + cos_[p] * cos_[i] * sx * sx > hgap_[i] * (1.0 + 1e-6)) continue;
                }
            }
            const double d = haversine_meters(c, mid_[i]);
            if (d < gap_[i]) set_gap(i, d);
        }
        if (lo < hi)
            for (std::uint32_t b = lo / kBlock; b <= (hi - 1) / kBlock; ++b) rebuild(b);
        rebuild(p / kBlock);
    }

private:
    static constexpr std::uint32_t kBlock = 256;

    void set_gap(std::uint32_t i, double d) {
        gap_[i] = d;
        if (banded_) {
            const double s = std::sin(d / kEarthDiameterM);
            hgap_[i] = s * s;
        }
    }
    bool better(std::uint32_t a, std::uint32_t b) const {
        return gap_[a] > gap_[b] || (gap_[a] == gap_[b] && order_[a] < order_[b]);
    }
    void rebuild(std::uint32_t b) {
        std::uint32_t best = NONE;
        const std::uint32_t end = std::min(n_, (b + 1) * kBlock);
        for (std::uint32_t i = b * kBlock; i < end; ++i)
            if (!taken_[i] && !std::isnan(gap_[i]) && (best == NONE || better(i, best))) best = i;
        block_best_[b] = best;
    }

    std::uint32_t n_;
    bool banded_;
    Index order_, rank_;  // sorted index -> position, position -> sorted index
    std::vector<Coord> mid_;
    std::vector<double> gap_, hgap_, cos_;
    std::vector<std::uint8_t> taken_;
    Index block_best_;
    std::uint32_t lowest_ = 0;  // lowest position that may still be untaken
};

// Cell coordinate along one axis; NaN and out-of-span values are clamped instead of converted.
std::uint64_t axis_cell(double v, double lo, double size, std::uint32_t count) {
    const double t = (v - lo) / size;
    if (!(t >= 0.0)) return 0;
    if (t >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<std::uint64_t>(t);
}

}  // namespace

std::uint32_t EdgeSampler::edge_source(std::uint32_t edge) const {
    const auto& off = graph_.offsets;
    return static_cast<std::uint32_t>(std::upper_bound(off.begin(), off.end(), edge) - off.begin() - 1);
}

Coord EdgeSampler::edge_midpoint(std::uint32_t edge) const {
    if (!graph_.has_coordinates()) return Coord{0.0, 0.0};
    const Coord a = graph_.coords[edge_source(edge)];
    const Coord b = graph_.coords[graph_.targets[edge]];
    return Coord{(a.lat + b.lat) * 0.5, (a.lon + b.lon) * 0.5};
}

std::vector<std::uint32_t> EdgeSampler::sample(const SamplerConfig& cfg) const {
    const std::uint32_t m = graph_.edge_count();
    if (m == 0) return {};
    Index cand;
    if (cfg.edge_filter.has_value()) {
        for (std::uint32_t e = 0; e < m; ++e)
            if (cfg.edge_filter(e)) cand.push_back(e);
    } else {
        cand.resize(m);
        for (std::uint32_t e = 0; e < m; ++e) cand[e] = e;
    }
    if (cand.empty() || cfg.target_count == 0) return {};
    switch (cfg.strategy) {
        case SamplingStrategy::STRATIFIED_BY_CLASS: return sample_stratified(cfg, cand);
        case SamplingStrategy::IMPORTANCE_WEIGHTED: return sample_importance(cfg, cand);
        case SamplingStrategy::SPATIALLY_STRATIFIED: return sample_spatial(cfg, cand);
        case SamplingStrategy::CLUSTER_DISPERSED: return sample_dispersed(cfg, cand);
        default: return sample_uniform(cfg, cand);
    }
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> EdgeSampler::sample_pairs(const SamplerConfig& cfg) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint32_t e : sample(cfg)) out.emplace_back(edge_source(e), graph_.targets[e]);
    return out;
}

std::vector<std::uint32_t> EdgeSampler::sample_uniform(const SamplerConfig& cfg, const Index& cand) const {
    rng::Engine gen(cfg.seed);
    Index out = cand;
    rng::shuffle(out, gen);
    out.resize(std::min<std::size_t>(cfg.target_count, out.size()));
    return out;
}

std::vector<std::uint32_t> EdgeSampler::sample_importance(const SamplerConfig& cfg, const Index& cand) const {
    if (cfg.weights.empty()) return sample_uniform(cfg, cand);
    const std::size_t n = cand.size();
    const std::size_t take = std::min<std::size_t>(cfg.target_count, n);
    std::vector<double> sums(n);
    double largest = 0.0;
    auto running_sums = [&](double divisor) {
        double acc = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = cand[i] < cfg.weights.size() ? cfg.weights[cand[i]] : 0.0;
            const double x = w > 0.0 ? w : 0.0;  // negative and NaN weights count as 0
            largest = std::max(largest, x);
            acc += x / divisor;
            sums[i] = acc;
        }
        return acc;
    };
    double total = running_sums(1.0);
    // Finite weights near the largest double can sum to +infinity, and every draw would then land
    // on the candidate where the sum overflowed. Only then are they scaled down: dividing by the
    // largest keeps their proportions, while a finite sum keeps its draws exactly as they were.
    if (std::isinf(total) && std::isfinite(largest)) total = running_sums(largest);
    if (!(total > 0.0)) return sample_uniform(cfg, cand);
    rng::Engine gen(cfg.seed);
    std::vector<std::uint8_t> chosen(n, 0);
    Index out;
    out.reserve(take);
    const std::uint64_t draws = std::uint64_t{10} * take;
    for (std::uint64_t d = 0; d < draws && out.size() < take; ++d) {
        const double x = rng::uniform_real(gen, 0.0, total);
        std::size_t i = static_cast<std::size_t>(std::lower_bound(sums.begin(), sums.end(), x) - sums.begin());
        if (i == n) i = n - 1;
        if (!chosen[i]) {
            chosen[i] = 1;
            out.push_back(cand[i]);
        }
    }
    return out;
}

std::vector<std::uint32_t> EdgeSampler::sample_stratified(const SamplerConfig& cfg, const Index& cand) const {
    if (cfg.class_labels == nullptr || cfg.class_labels->categories.empty()) return sample_uniform(cfg, cand);
    const auto& labels = cfg.class_labels->categories;
    const std::size_t n = cand.size();
    const std::size_t take = std::min<std::size_t>(cfg.target_count, n);
    // Classes are visited in ascending class value.
    std::array<Index, 256> classes;
    for (std::uint32_t e : cand) classes[e < labels.size() ? labels[e] : 255].push_back(e);
    std::size_t class_count = 0;
    for (const Index& c : classes) class_count += !c.empty();

    rng::Engine gen(cfg.seed);
    Index out;
    for (Index& members : classes) {
        if (members.empty()) continue;
        const std::size_t s = members.size();
        const std::size_t q =
            cfg.proportional
                ? static_cast<std::size_t>(static_cast<double>(s) / static_cast<double>(n) * static_cast<double>(take) + 0.5)
                : take / class_count;
        rng::shuffle(members, gen);
        out.insert(out.end(), members.begin(), members.begin() + static_cast<std::ptrdiff_t>(std::min(s, q)));
    }
    if (out.size() < take) {
        std::vector<std::uint8_t> in(graph_.edge_count(), 0);
        for (std::uint32_t e : out) in[e] = 1;
        Index rest = cand;
        rng::shuffle(rest, gen);
        for (std::size_t i = 0; i < rest.size() && out.size() < take; ++i)
            if (!in[rest[i]]) out.push_back(rest[i]);
    }
    return out;
}

std::vector<std::uint32_t> EdgeSampler::sample_spatial(const SamplerConfig& cfg, const Index& cand) const {
    if (!graph_.has_coordinates() || cfg.grid_rows == 0 || cfg.grid_cols == 0) return sample_uniform(cfg, cand);
    const std::uint64_t cells = std::uint64_t{cfg.grid_rows} * cfg.grid_cols;
    if (cells > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("sample_spatial: grid of " + std::to_string(cfg.grid_rows) + " x " +
                                    std::to_string(cfg.grid_cols) + " cells is too large");
    const std::size_t n = cand.size();
    std::vector<Coord> mids(n);
    double min_lat = 90.0, max_lat = -90.0, min_lon = 180.0, max_lon = -180.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Coord c = mids[i] = edge_midpoint(cand[i]);
        if (c.lat < min_lat) min_lat = c.lat;
        if (c.lat > max_lat) max_lat = c.lat;
        if (c.lon < min_lon) min_lon = c.lon;
        if (c.lon > max_lon) max_lon = c.lon;
    }
    double cell_h = (max_lat - min_lat) / cfg.grid_rows;
    double cell_w = (max_lon - min_lon) / cfg.grid_cols;
    if (!(cell_h > 0.0)) cell_h = 1.0;
    if (!(cell_w > 0.0)) cell_w = 1.0;
    // Only occupied cells are materialised (the grid may have billions of cells): sorting by
    // (cell, candidate position) visits them in index order, members in candidate order.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> placed(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t row = axis_cell(mids[i].lat, min_lat, cell_h, cfg.grid_rows);
        const std::uint64_t col = axis_cell(mids[i].lon, min_lon, cell_w, cfg.grid_cols);
        placed[i] = {row * cfg.grid_cols + col, static_cast<std::uint32_t>(i)};
    }
    std::sort(placed.begin(), placed.end());
    std::size_t occupied = 0;
    for (std::size_t i = 0; i < n; ++i) occupied += (i == 0 || placed[i].first != placed[i - 1].first);
    const std::size_t quota = std::max<std::size_t>(1, cfg.target_count / occupied);

    rng::Engine gen(cfg.seed);
    Index out, members;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        members.clear();
        for (; j < n && placed[j].first == placed[i].first; ++j) members.push_back(cand[placed[j].second]);
        rng::shuffle(members, gen);
        out.insert(out.end(), members.begin(), members.begin() + static_cast<std::ptrdiff_t>(std::min(members.size(), quota)));
        i = j;
    }
    if (out.size() > cfg.target_count) {
        rng::shuffle(out, gen);
        out.resize(cfg.target_count);
    }
    return out;
}

std::vector<std::uint32_t> EdgeSampler::sample_dispersed(const SamplerConfig& cfg, const Index& cand) const {
    if (!graph_.has_coordinates()) return sample_uniform(cfg, cand);
    const std::size_t n = cand.size();
    const std::size_t take = std::min<std::size_t>(cfg.target_count, n);
    std::vector<Coord> mids(n);
    for (std::size_t i = 0; i < n; ++i) mids[i] = edge_midpoint(cand[i]);
    rng::Engine gen(cfg.seed);
    const auto first = static_cast<std::uint32_t>(rng::uniform_closed(gen, 0, n - 1));
    Index out{cand[first]};
    if (take <= 1) return out;
    Dispersal d(mids, first);
    while (out.size() < take) {
        const std::uint32_t p = d.next();
        if (p == NONE || d.gap(p) < cfg.min_spacing_m) break;
        d.take(p);
        out.push_back(cand[d.position(p)]);
    }
    return out;
}

}  // namespace tarvik
