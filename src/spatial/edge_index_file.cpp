// The edge-index file ("TATR", version 1): entries, boxes, coordinates and tree nodes as arrays.
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/io.hpp"
#include "core/write_file.hpp"
#include "spatial/edge_index.hpp"

namespace tarvik {

namespace {

constexpr std::uint32_t kVersion = 1;

// A query follows every reference of the tree, so a file that is complete but lies (a node listed
// as its own descendant, a child shared by two parents) could make it loop or repeat work without
// bound. Returns an empty string for a tree the builder could have produced.
std::string check_tree(const EdgeIndex& idx) {
    if (idx.edges.size() != idx.bboxes.size()) return "entry and box counts differ";
    for (std::size_t i = 0; i < idx.edges.size(); ++i) {
        const auto& e = idx.edges[i];
        if (e.source >= idx.coords.size() || e.target >= idx.coords.size())
            return "entry " + std::to_string(i) + " names a node without a coordinate";
    }
    if (idx.nodes.empty()) return idx.edges.empty() ? "" : "entries without tree nodes";
    if (idx.edges.empty()) return "tree nodes without entries";
    std::vector<std::uint8_t> has_parent(idx.nodes.size(), 0);
    for (std::size_t i = 0; i < idx.nodes.size(); ++i) {
        const auto& n = idx.nodes[i];
        const std::string where = "node " + std::to_string(i);
        if (n.count < 1 || n.count > static_cast<std::uint32_t>(EdgeIndex::kNodeCapacity))
            return where + " has " + std::to_string(n.count) + " items";
        const std::uint64_t end = static_cast<std::uint64_t>(n.first) + n.count;
        if (n.is_leaf == 1) {
            if (end > idx.edges.size()) return where + " holds entries past the end";
        } else if (n.is_leaf == 0) {
            // Children before their parent rules out cycles; one parent per node rules out sharing.
            if (end > i) return where + " has a child that does not precede it";
            for (std::uint64_t c = n.first; c < end; ++c) {
                if (has_parent[c]) return "node " + std::to_string(c) + " has two parents";
                has_parent[c] = 1;
            }
        } else {
            return where + " has leaf flag " + std::to_string(n.is_leaf);
        }
    }
    return {};
}

}  // namespace

void EdgeIndex::save(const std::string& path) const {
    io::write_file(path, [&](std::ostream& out) {
        io::write_magic(out, "TATR");
        io::write_u32(out, kVersion);
        io::write_vec(out, edges);
        io::write_vec(out, bboxes);
        io::write_vec(out, coords);
        io::write_vec(out, nodes);  // reserved bytes are a zeroed member, never stray padding
    });
}

EdgeIndex EdgeIndex::load(const std::string& path) {
    io::InputFile in = io::open_for_reading(path);
    io::check_magic(in, "TATR");
    const std::uint32_t version = io::read_u32(in);
    if (version != kVersion) throw std::runtime_error("Unsupported rtree version: " + std::to_string(version));
    EdgeIndex idx;
    idx.edges = io::read_vec<EdgeEntry>(in);
    idx.bboxes = io::read_vec<BBox>(in);
    idx.coords = io::read_vec<Coord>(in);
    idx.nodes = io::read_vec<Node>(in);
    for (Node& n : idx.nodes) std::memset(n.reserved, 0, sizeof n.reserved);
    const std::string bad = check_tree(idx);
    if (!bad.empty()) throw std::runtime_error("Invalid edge index file " + path + ": " + bad);
    return idx;
}

}  // namespace tarvik
