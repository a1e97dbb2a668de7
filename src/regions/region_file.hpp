#pragma once
// Region-assignment file "TARV" version 1: little-endian u32 header fields (version, node count N,
// region count R, unassigned count), N i32 region indices, R u32 node counts, then per region a
// u32-length-prefixed id and label. Boundaries are not stored.
#include <istream>
#include <string>

#include "regions/assignment.hpp"

namespace tarvik {

// Written whole to a temporary file beside the target and renamed over it (io::write_file, which
// says where it writes in place instead): a failed save leaves the old file as it was.
// runtime_error "Cannot open for writing: <path>"; a failed write, close or rename raises
// "Failed to write file: <path>".
void save_region_assignment(const RegionAssignment& assignment, const std::string& path);

// Values are taken as stored (consumers check them against their graph); ids and labels that are
// not UTF-8 are repaired with U+FFFD. runtime_error "Cannot open for reading: <path>" (also for a
// path that is not a regular file: a FIFO would block), "Invalid region assignment file (bad
// magic): <path>", "Unsupported version <v>", "Truncated region assignment file: <path>".
RegionAssignment load_region_assignment(const std::string& path);

// u32 length, then that many bytes. runtime_error "Truncated region assignment file" when the
// stream ends first (the length is checked against the bytes left before anything is allocated).
std::string read_length_prefixed_string(std::istream& in);

}  // namespace tarvik
