#pragma once
// Graph file, magic "TRVK". Version 2 (written): u32 has_coords (bit 0), then the arrays offsets
// (u32), targets (u32), weights (f64) and, when bit 0 is set, coords (Coord). Version 1 (read only)
// stores one CompactEdge array in place of targets and weights.
#include <memory>
#include <string>

#include "core/graph.hpp"

namespace tarvik {

// Writes version 2. runtime_error "Cannot open file for writing: <path>", or
// "Failed to write file: <path>" when a write fails after opening. Written through io::write_file:
// a failed save leaves an existing file at `path` as it was, but for the targets it writes in place.
void save_graph(const ArrayGraph& graph, const std::string& path);

// Stream reader of versions 1 and 2. Every array is checked against the bytes left before it is
// allocated, and the arrays against every CSR invariant before a graph is built.
std::unique_ptr<ArrayGraph> load_graph(const std::string& path);

// Same files through a memory mapping; a damaged file gives "mmap: unexpected EOF" /
// "mmap: invalid magic" and the MappedFile errors. A file truncated by another process during the
// read ends the process with SIGBUS (see MappedFile).
std::unique_ptr<ArrayGraph> load_graph_mmap(const std::string& path);

}  // namespace tarvik
