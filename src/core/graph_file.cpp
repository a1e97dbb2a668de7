/*
 * Writes a graph as a tagged binary file and reads it back either through a stream or through a
 * memory mapping. Both readers take the fields in the order save_graph writes them and bring the
 * older record layout into separate target and weight arrays. Both then end in adopt_checked, the
 * one place where a loaded graph is built, so they accept the same array contents.
 */
#include "core/graph_file.hpp"

#include <stdexcept>

#include "core/io.hpp"
#include "core/write_file.hpp"

namespace tarvik {

namespace {

// The version written. Raising it also means extending check_version and the layout branch in both
// readers.
constexpr std::uint32_t kVersion = 2;

void check_version(std::uint32_t version) {
    if (version != 1 && version != 2)
        throw std::runtime_error("Unsupported graph version: " + std::to_string(version));
}

// Both outputs must arrive empty, as the records are appended; target and weight counts then match
// by construction.
void split_compact(const std::vector<CompactEdge>& records, std::vector<std::uint32_t>& targets,
                   std::vector<double>& weights) {
    targets.reserve(records.size());
    weights.reserve(records.size());
    for (const CompactEdge& e : records) {
        targets.push_back(e.target);
        weights.push_back(e.weight);
    }
}

// Arrays from a file are only trusted once every CSR invariant holds (node and edge counts that
// fit u32 included): the accessors index with them unchecked.
std::unique_ptr<ArrayGraph> adopt_checked(const std::string& path, std::vector<std::uint32_t> offsets,
                                          std::vector<std::uint32_t> targets, std::vector<double> weights,
                                          std::vector<Coord> coords) {
    // Must come before the moves below, since the constructor used there takes the arrays without
    // checking them.
    const std::string bad = check_csr(offsets, targets.size(), targets.data(), weights.size(), coords.size());
    if (!bad.empty()) throw std::runtime_error("Invalid graph file " + path + ": " + bad);
    return std::make_unique<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                        std::move(coords));
}

}  // namespace

void save_graph(const ArrayGraph& graph, const std::string& path) {
    io::write_file(path, [&](std::ostream& out) {
        io::write_magic(out, "TRVK");
        io::write_u32(out, kVersion);
        // Tells the reader whether a coordinate array follows the weights; without coordinates
        // nothing is written for them, not even a length.
        io::write_u32(out, graph.coords.empty() ? 0u : 1u);
        io::write_vec(out, graph.offsets);
        io::write_vec(out, graph.targets);
        io::write_vec(out, graph.weights);
        if (!graph.coords.empty()) io::write_vec(out, graph.coords);
    });
}

std::unique_ptr<ArrayGraph> load_graph(const std::string& path) {
    io::InputFile in = io::open_for_reading(path);
    io::check_magic(in, "TRVK");
    const std::uint32_t version = io::read_u32(in);
    check_version(version);
    const std::uint32_t has_coords = io::read_u32(in);
    auto offsets = io::read_vec<std::uint32_t>(in);
    std::vector<std::uint32_t> targets;
    std::vector<double> weights;
    // The version decides the layout, so it has to be known before anything past offsets is read.
    // In version 2 targets and weights carry separate lengths, and a mismatch shows only in
    // adopt_checked.
    if (version == 1) {
        split_compact(io::read_vec<CompactEdge>(in), targets, weights);
    } else {
        targets = io::read_vec<std::uint32_t>(in);
        weights = io::read_vec<double>(in);
    }
    std::vector<Coord> coords;
    // Only bit 0 is looked at; other bits are ignored.
    if (has_coords & 1u) coords = io::read_vec<Coord>(in);
    return adopt_checked(path, std::move(offsets), std::move(targets), std::move(weights), std::move(coords));
}

std::unique_ptr<ArrayGraph> load_graph_mmap(const std::string& path) {
    // Declared outside the block below because these vectors own their elements and must outlive
    // the mapping.
    std::vector<std::uint32_t> offsets, targets;
    std::vector<double> weights;
    std::vector<Coord> coords;
    {
        const MappedFile file = MappedFile::open(path);
        MappedCursor cur(file, "mmap: unexpected EOF");
        const unsigned char* magic = cur.take(4);
        // Compared as four raw bytes, since the tag has no terminating null in the comparison.
        if (std::memcmp(magic, "TRVK", 4) != 0) throw std::runtime_error("mmap: invalid magic");
        const auto version = cur.read<std::uint32_t>();
        check_version(version);
        const auto has_coords = cur.read<std::uint32_t>();
        offsets = cur.read_vec<std::uint32_t>();
        if (version == 1) {
            split_compact(cur.read_vec<CompactEdge>(), targets, weights);
        } else {
            targets = cur.read_vec<std::uint32_t>();
            weights = cur.read_vec<double>();
        }
        if (has_coords & 1u) coords = cur.read_vec<Coord>();
    }  // the mapping is released before the arrays are checked
    // A broken CSR rule is therefore reported with the same "Invalid graph file" text as in
    // load_graph, without the "mmap:" prefix.
    return adopt_checked(path, std::move(offsets), std::move(targets), std::move(weights), std::move(coords));
}

}  // namespace tarvik
