#pragma once
// Per-node elevation table and its binary file "TELV". The table is plain data: it knows no graph,
// and node ids at or beyond its length simply have no elevation.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

struct ElevationData {
    // Entry i is node i's elevation in metres; NaN means the node has none.
    std::vector<double> node_elevation;

    bool has_elevation(std::uint32_t node) const {
        return node < node_elevation.size() && !std::isnan(node_elevation[node]);
    }

    // Higher endpoint elevation ignoring NaN; NaN when both are missing or an id is past the table.
    // Equal entries (0.0 and -0.0) give u's, so the result is the same whichever way the edge runs
    // except for the sign of zero.
    double edge_max_elevation(std::uint32_t u, std::uint32_t v) const {
        if (u >= node_elevation.size() || v >= node_elevation.size()) return std::nan("");
        const double a = node_elevation[u];
        const double b = node_elevation[v];
        if (std::isnan(a)) return b;
        if (std::isnan(b)) return a;
        return b > a ? b : a;
    }
};

// Takes the values as they are: any length, any value.
ElevationData elevation_from_array(std::vector<double> elevations);

// "TELV", u32 version 1, then the entries as one array (u64 count, raw f64 values, NaN payloads
// kept), written whole beside the target and renamed over it, so a failed save keeps the old
// file. runtime_error "Cannot open file for writing: <path>", or "Failed to write file: <path>"
// when a write, the close or the rename fails.
void save_elevation(const ElevationData& elevation, const std::string& path);

// runtime_error "Cannot open file for reading: <path>", "Invalid magic: expected TELV",
// "Failed to read uint32", "Unsupported elevation version: <n>", "Failed to read vector size",
// "Failed to read vector data" (also when the count promises more entries than the file holds,
// before anything is allocated); length_error for a count no vector can hold. Bytes after the
// entries are ignored.
ElevationData load_elevation(const std::string& path);

}  // namespace tarvik
