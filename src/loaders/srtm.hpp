#pragma once
// Node elevations sampled from SRTM height tiles (HGT: one file per 1 x 1 degree cell, named after
// its south-west corner, e.g. N45W123.hgt, holding 1201 x 1201 or 3601 x 3601 big-endian int16
// samples, row 0 on the northern edge, -32768 for a void).
#include <string>

#include "core/graph.hpp"
#include "loaders/elevation.hpp"

namespace tarvik {

// One entry per node: bilinear interpolation of the four samples around the node's coordinate, or
// the first non-void of north-west, north-east, south-west, south-east when some are void; NaN for
// nodes without a (finite) coordinate, cells without a tile file and all-void squares. Tiles are
// looked up as srtm_dir + "/" + name (an empty directory means the file-system root) and each is
// read once per call. runtime_error "Cannot open HGT file: <path>" (also for a tile that exists
// but is not a regular file, such as a FIFO), "Unexpected HGT file size: <path>", "Failed to read
// HGT file: <path>", and "Cannot check HGT file: <path>: <reason>" when the file system cannot
// tell whether a tile exists; invalid_argument "embedded null byte" for such a srtm_dir.
ElevationData load_srtm_elevation(const ArrayGraph& graph, const std::string& srtm_dir);

}  // namespace tarvik
