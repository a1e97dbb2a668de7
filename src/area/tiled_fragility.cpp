/*
 * Lays a grid over a latitude/longitude box, runs a location analysis at the centre of each tile
 * and reduces the risks to a mean, a maximum and a minimum. The configuration, the hierarchy and
 * the grid size are checked before any tile is allocated. Tiles may run on several threads, each
 * writing only its own slot, and a recorded failure is rethrown once the loop has ended. The
 * reduction is serial and in row-major order, so it does not depend on how the threads were
 * scheduled.
 */
#include "area/tiled_fragility.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "ch/contraction.hpp"
#include "ch/graph_match.hpp"
#include "core/count_bounds.hpp"
#include "core/graph.hpp"
#include "core/team_size.hpp"
#include "fragility/parallel.hpp"

namespace tarvik {

namespace {

constexpr const char* kFn = "tiled_fragility_analysis";
constexpr double kMetersPerDegree = 111320.0;
constexpr std::int64_t kSerialTiles = 4;

[[noreturn]] void reject(const std::string& what) { throw std::invalid_argument(std::string(kFn) + ": " + what); }

// Tiles along one axis: the ceiling of span / step, at least 1. The division is checked as a double
// before it becomes an integer, so no box can wrap or overflow the count.
std::uint32_t tile_count(double span, double step, const char* axis) {
    const double q = std::ceil(span / step);
    // The negated test catches NaN and the second one infinity, both of which would make the cast
    // undefined.
    if (!(q >= 0.0) || q > static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        reject(std::string("too many tile ") + axis + " for this box and tile size");
    const auto n = static_cast<std::uint32_t>(q);
    // A box without height or width has a span of 0 and still gets one tile on that axis.
    return n == 0 ? 1 : n;
}

}  // namespace

TiledFragilityResult tiled_fragility_analysis(const ArrayGraph& graph, const ContractionResult& ch,
                                              const TileConfig& config) {
    // Finiteness is tested first because NaN would slip through the ordering comparisons below.
    if (!std::isfinite(config.min_lat) || !std::isfinite(config.max_lat) || !std::isfinite(config.min_lon) ||
        !std::isfinite(config.max_lon))
        reject("box bounds must be finite");
    if (config.max_lat < config.min_lat || config.max_lon < config.min_lon)
        reject("box maximum below its minimum");
    if (config.min_lat < -90.0 || config.max_lat > 90.0) reject("latitudes must lie within [-90, 90]");
    if (!(config.tile_size_meters > 0.0) || !std::isfinite(config.tile_size_meters))
        reject("tile_size_meters must be positive and finite");
    check_location_config(kFn, config.location_config);
    check_hierarchy_matches(kFn, ch, graph);

    const double mid = (config.min_lat + config.max_lat) * 0.5;
    const double dlat = config.tile_size_meters / kMetersPerDegree;
    // A degree of longitude shrinks with the cosine of the latitude. One step, taken at the middle
    // latitude, serves all rows: at 60 degrees a 16000 m tile spans about 0.144 degrees of
    // latitude and 0.287 of longitude.
    const double dlon = config.tile_size_meters / (kMetersPerDegree * std::cos(mid * std::numbers::pi / 180.0));

    TiledFragilityResult out;
    out.rows = tile_count(config.max_lat - config.min_lat, dlat, "rows");
    out.cols = tile_count(config.max_lon - config.min_lon, dlon, "columns");
    const std::uint64_t count = static_cast<std::uint64_t>(out.rows) * out.cols;
    if (count > kMaxTiles)
        reject("tile_size_meters gives " + std::to_string(out.rows) + " x " + std::to_string(out.cols) +
               " tiles over this box; at most " + std::to_string(kMaxTiles) + " tiles");

    // Sized before the loop so that threads can write by index without the vector moving.
    out.tiles.resize(count);
    // Since the counts are rounded up, the last centre can lie outside the box: a span of 0.2 with
    // a step of 0.144 gives two rows, the second centred 0.216 above the minimum.
    for (std::uint32_t i = 0; i < out.rows; ++i)
        for (std::uint32_t j = 0; j < out.cols; ++j)
            out.tiles[static_cast<std::size_t>(i) * out.cols + j].center = {config.min_lat + (i + 0.5) * dlat,
                                                                           config.min_lon + (j + 0.5) * dlon};

    RegionErrors errors;
    const auto n = static_cast<std::int64_t>(count);
    // A tile is a whole location analysis: worth a thread of its own, while teams pay off.
    const int threads = team_size(static_cast<std::uint64_t>(count) * WORK_PER_THREAD, count);
    team_for(n > kSerialTiles ? threads : 1, n, [&](std::int64_t t) {
        // Once a tile has failed, the remaining iterations return without starting an analysis.
        if (errors.failed()) return;
        try {
            TileResult& tile = out.tiles[static_cast<std::size_t>(t)];
            LocationFragilityConfig options = config.location_config;
            options.center = tile.center;
            tile.fragility = location_fragility(graph, ch, options);
        } catch (...) {
            errors.record(static_cast<std::uint64_t>(t));
        }
    });
    // Must precede the summary, since skipped tiles still hold default results.
    errors.rethrow_if_any();

    double sum = 0.0;
    for (const TileResult& tile : out.tiles) {
        const double v = tile.fragility.isolation_risk;
        sum += v;
        // The strict comparison keeps the first of several tiles with equal risk.
        if (v > out.max_isolation_risk) {
            out.max_isolation_risk = v;
            out.max_risk_location = tile.center;
        }
        if (v < out.min_isolation_risk) out.min_isolation_risk = v;
    }
    out.mean_isolation_risk = sum / static_cast<double>(count);
    return out;
}

}  // namespace tarvik
