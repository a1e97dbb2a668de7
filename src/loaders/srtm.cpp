#include "loaders/srtm.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/io.hpp"

namespace tarvik {

namespace {

constexpr std::int16_t kVoid = -32768;
constexpr std::uint64_t kSize1201 = 2ull * 1201 * 1201;  // 2884802 bytes
constexpr std::uint64_t kSize3601 = 2ull * 3601 * 3601;  // 25934402 bytes

struct HgtTile {
    int samples_per_row = 0;
    std::vector<std::int16_t> samples;  // row-major, host byte order
};

// The cell of a coordinate: the floors of latitude and longitude, when both are finite and fit an
// i32 (anything else has no tile, and must never turn into a sample index).
struct Cell {
    std::int32_t lat = 0;
    std::int32_t lon = 0;
};

bool cell_of(const Coord& c, Cell& cell) {
    const double latf = std::floor(c.lat);
    const double lonf = std::floor(c.lon);
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    // Written so that NaN fails every test.
    if (!(latf >= lo && latf <= hi && lonf >= lo && lonf <= hi)) return false;
    cell = {static_cast<std::int32_t>(latf), static_cast<std::int32_t>(lonf)};
    return true;
}

// Both floors in full: a cache key from lat * 1000 + lon would let a longitude far outside
// [-180, 180] land on another cell's tile.
std::uint64_t cell_key(const Cell& c) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.lat)) << 32) | static_cast<std::uint32_t>(c.lon);
}

// "N45W123.hgt"; names longer than 15 characters (only from coordinates far outside the
// geographic range) are cut there, as the fixed 16-byte name buffer of the format has always done.
std::string tile_path(const std::string& dir, const Cell& c) {
    const long long alat = c.lat < 0 ? -static_cast<long long>(c.lat) : c.lat;
    const long long alon = c.lon < 0 ? -static_cast<long long>(c.lon) : c.lon;
    char name[48];
    std::snprintf(name, sizeof name, "%c%02lld%c%03lld.hgt", c.lat >= 0 ? 'N' : 'S', alat, c.lon >= 0 ? 'E' : 'W',
                  alon);
    std::string s(name);
    if (s.size() > 15) s.resize(15);
    return dir + "/" + s;
}

bool tile_exists(const std::string& path) {
    std::error_code ec;
    const bool found = std::filesystem::exists(path, ec);
    // A missing file or directory clears ec; anything else (no search permission, name too long)
    // means the answer is unknown, and guessing "absent" would hand back NaN as if it were data.
    if (ec) throw std::runtime_error("Cannot check HGT file: " + path + ": " + ec.message());
    return found;
}

HgtTile read_tile(const std::string& path) {
    // A tile that exists but is no regular file (a FIFO would block, a directory fails later) is
    // refused as one that cannot be opened; it is not a missing tile.
    io::InputFile in = io::open_for_reading(path, "Cannot open HGT file: " + path);
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.seekg(0, std::ios::beg);
    HgtTile tile;
    if (length == static_cast<std::streamoff>(kSize1201))
        tile.samples_per_row = 1201;
    else if (length == static_cast<std::streamoff>(kSize3601))
        tile.samples_per_row = 3601;
    else
        throw std::runtime_error("Unexpected HGT file size: " + path);
    // Read straight into the sample array and swap in place: one copy of the tile, not two.
    const std::size_t count = static_cast<std::size_t>(tile.samples_per_row) * tile.samples_per_row;
    tile.samples.resize(count);
    in.read(reinterpret_cast<char*>(tile.samples.data()), static_cast<std::streamsize>(count * 2));
    if (!in || static_cast<std::size_t>(in.gcount()) != count * 2)
        throw std::runtime_error("Failed to read HGT file: " + path);  // the file shrank after sizing
    for (std::int16_t& s : tile.samples)
        s = static_cast<std::int16_t>(__builtin_bswap16(static_cast<std::uint16_t>(s)));
    return tile;
}

double sample_at(const HgtTile& tile, int row, int col) {
    const std::int16_t s = tile.samples[static_cast<std::size_t>(row) * tile.samples_per_row + col];
    return s == kVoid ? std::nan("") : static_cast<double>(s);
}

double interpolate(const HgtTile& tile, const Cell& cell, const Coord& c) {
    const int last = tile.samples_per_row - 1;
    const double y = (1.0 - (c.lat - cell.lat)) * last;  // row 0 is the northern edge
    const double x = (c.lon - cell.lon) * last;
    // Inside the cell y and x lie in [0, last]; the clamps only guard the index.
    const int r0 = std::min(static_cast<int>(std::max(y, 0.0)), last);
    const int c0 = std::min(static_cast<int>(std::max(x, 0.0)), last);
    const int r1 = std::min(r0 + 1, last);
    const int c1 = std::min(c0 + 1, last);
    const double nw = sample_at(tile, r0, c0);
    const double ne = sample_at(tile, r0, c1);
    const double sw = sample_at(tile, r1, c0);
    const double se = sample_at(tile, r1, c1);
    if (!std::isnan(nw) && !std::isnan(ne) && !std::isnan(sw) && !std::isnan(se)) {
        const double dy = y - r0;
        const double dx = x - c0;
        return (nw * (1 - dx) + ne * dx) * (1 - dy) + (sw * (1 - dx) + se * dx) * dy;
    }
    for (double v : {nw, ne, sw, se})
        if (!std::isnan(v)) return v;
    return std::nan("");
}

}  // namespace

ElevationData load_srtm_elevation(const ArrayGraph& graph, const std::string& srtm_dir) {
    io::check_path(srtm_dir);
    const std::uint32_t n = graph.node_count();
    ElevationData out{std::vector<double>(n, std::nan(""))};
    std::unordered_map<std::uint64_t, HgtTile> tiles;  // only tiles that were found
    // Nodes of one street sit in one cell: skip the hash lookup while the cell stays the same.
    const HgtTile* last_tile = nullptr;
    std::uint64_t last_key = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::optional<Coord> c = graph.node_coordinate(i);
        Cell cell;
        if (!c || !cell_of(*c, cell)) continue;
        const std::uint64_t key = cell_key(cell);
        if (!last_tile || key != last_key) {
            auto it = tiles.find(key);
            if (it == tiles.end()) {
                // Absence is not remembered: a tile may appear while the call runs, and asking
                // again costs one stat per node of a cell without data.
                const std::string path = tile_path(srtm_dir, cell);
                if (!tile_exists(path)) continue;
                it = tiles.emplace(key, read_tile(path)).first;
            }
            last_tile = &it->second;
            last_key = key;
        }
        out.node_elevation[i] = interpolate(*last_tile, cell, *c);
    }
    return out;
}

}  // namespace tarvik
