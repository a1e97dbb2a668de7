/*
 * Saves and loads the elevation table; both sides must keep the same field order: magic, version,
 * array.
 */
#include "loaders/elevation.hpp"

#include <fstream>
#include <stdexcept>
#include <utility>

#include "core/io.hpp"
#include "core/write_file.hpp"

namespace tarvik {

namespace {
constexpr char kMagic[5] = "TELV";
// Raise this when the layout changes, since loading accepts only an exact match.
constexpr std::uint32_t kVersion = 1;
}  // namespace

ElevationData elevation_from_array(std::vector<double> elevations) { return ElevationData{std::move(elevations)}; }

void save_elevation(const ElevationData& elevation, const std::string& path) {
    io::write_file(path, [&](std::ostream& out) {
        io::write_magic(out, kMagic);
        io::write_u32(out, kVersion);
        io::write_vec(out, elevation.node_elevation);
    });
}

ElevationData load_elevation(const std::string& path) {
    io::InputFile in = io::open_for_reading(path);
    io::check_magic(in, kMagic);
    // Checked before the array is read, so data in another layout is never taken for elevations.
    const std::uint32_t version = io::read_u32(in);
    if (version != kVersion) throw std::runtime_error("Unsupported elevation version: " + std::to_string(version));
    return ElevationData{io::read_vec<double>(in)};
}

}  // namespace tarvik
