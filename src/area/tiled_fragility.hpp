#pragma once
// Location fragility mapped over a grid of square tiles covering a latitude/longitude box.
#include <cstdint>
#include <vector>

#include "area/location_fragility.hpp"
#include "core/geometry.hpp"

namespace tarvik {

struct TileConfig {
    double min_lat = 0.0;
    double max_lat = 0.0;
    double min_lon = 0.0;
    double max_lon = 0.0;
    double tile_size_meters = 16000.0;
    LocationFragilityConfig location_config{};  // its center is replaced by each tile's centre
};

struct TileResult {
    Coord center{};
    LocationFragilityResult fragility{};
};

struct TiledFragilityResult {
    std::vector<TileResult> tiles;  // row-major, row 0 at the south, column 0 at the west
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    double mean_isolation_risk = 0.0;
    double max_isolation_risk = 0.0;
    double min_isolation_risk = 1.0;
    Coord max_risk_location{};  // first tile of the highest risk; (0, 0) when no risk is above 0
};

// Raises std::invalid_argument (message starting "tiled_fragility_analysis: ") before any work for
// non-finite bounds, an inverted box, latitudes beyond the poles, a tile size that is not positive, a
// grid of more than 1,000,000 tiles (kMaxTiles), a location configuration location_fragility would
// reject, and a hierarchy of another graph.
TiledFragilityResult tiled_fragility_analysis(const ArrayGraph& graph, const ContractionResult& ch,
                                              const TileConfig& config);

}  // namespace tarvik
