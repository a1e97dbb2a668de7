#include "ch/ch_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/io.hpp"

namespace tarvik {

namespace {

constexpr std::uint32_t CH_VERSION = 4;
constexpr std::size_t MIDDLE_ENTRY_BYTES = 12;  // u64 key, u32 middle, packed

void check_version(std::uint32_t version) {
    if (version < 1 || version > CH_VERSION)
        throw std::runtime_error("Unsupported CH version: " + std::to_string(version));
}

// Arc weights a built hierarchy can hold: a negative or NaN arc in a file is forged or damaged and
// would make queries answer wrong distances.
std::string check_arc_weights(const ContractionResult& ch) {
    for (const auto* weights : {&ch.up_weights, &ch.down_weights})
        for (const double w : *weights)
            if (!(w >= 0.0)) return "arc weight is negative or NaN";
    return {};
}

void validate(const ContractionResult& ch, const std::string& path) {
    std::string bad = check_contraction_result(ch);
    if (bad.empty()) bad = check_arc_weights(ch);
    if (!bad.empty()) throw std::runtime_error("Invalid CH file " + path + ": " + bad);
}

// The arc-middle table as the builder makes it, from the arcs' own middles: one entry per (tail,
// head) pair of the arc arrays, naming the middle of its lightest arc (the first of equally light
// ones in the row). Version-1 files have no table, and a later file may hold an empty one; without
// it the shortcut index is empty and a search that avoids a closed arc would use a shortcut whose
// halves cross it further down. A middle not ranked below both ends (which no contraction gives)
// is entered as none, as unpacking reads it. Loops are not in the arrays, so they get no entry;
// no expansion ever reaches one.
void rebuild_arc_middle(ContractionResult& ch) {
    ArcMiddleMap& map = ch.arc_middle;
    map.reserve(ch.up_targets.size() + ch.down_targets.size());
    std::vector<std::uint32_t> row;
    const auto side = [&](bool up) {
        const auto& offsets = up ? ch.up_offsets : ch.down_offsets;
        const auto& targets = up ? ch.up_targets : ch.down_targets;
        const auto& weights = up ? ch.up_weights : ch.down_weights;
        const auto& middles = up ? ch.up_middle : ch.down_middle;
        for (std::uint32_t v = 0; v < ch.num_nodes; ++v) {
            // The row's arcs by other end, lightest first, row order among equals: the first of
            // each run is the pair's lightest arc. A file's rows need not keep parallel arcs together.
            row.resize(offsets[v + 1] - offsets[v]);
            for (std::uint32_t i = 0; i < row.size(); ++i) row[i] = offsets[v] + i;
            std::stable_sort(row.begin(), row.end(), [&](std::uint32_t a, std::uint32_t b) {
                return targets[a] < targets[b] || (targets[a] == targets[b] && weights[a] < weights[b]);
            });
            for (std::size_t k = 0; k < row.size(); ++k) {
                const std::uint32_t i = row[k], x = targets[i];
                if (k > 0 && targets[row[k - 1]] == x) continue;
                const std::uint32_t tail = up ? v : x, head = up ? x : v;
                const std::uint32_t m = middles[i];
                const bool splits = m != INVALID_NODE && ch.level[m] < ch.level[tail] && ch.level[m] < ch.level[head];
                map.append(edge_key(tail, head), splits ? m : INVALID_NODE);
            }
        }
    };
    side(true);
    side(false);
    map.finish();
}

// A loaded record gets the derived fields a built one has.
ContractionResult finish_loading(ContractionResult ch, const std::string& path) {
    validate(ch, path);
    if (ch.arc_middle.empty()) rebuild_arc_middle(ch);
    derive_arc_halves(ch);
    return ch;
}

void split_compact(const std::vector<CompactEdge>& edges, std::vector<std::uint32_t>& targets,
                   std::vector<double>& weights) {
    targets.resize(edges.size());
    weights.resize(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        targets[i] = edges[i].target;
        weights[i] = edges[i].weight;
    }
}

std::vector<std::uint32_t> widen(const std::vector<std::uint16_t>& v) { return {v.begin(), v.end()}; }

void add_middle_entries(ContractionResult& ch, const unsigned char* p, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, p += MIDDLE_ENTRY_BYTES) {
        std::uint64_t key;
        std::uint32_t middle;
        std::memcpy(&key, p, sizeof key);
        std::memcpy(&middle, p + sizeof key, sizeof middle);
        ch.arc_middle.append(key, middle);
    }
}

// The upward or downward arrays in the layout of `version`, from a stream or a mapping cursor.
template <class Source>
void read_side(Source& read, std::uint32_t version, std::vector<std::uint32_t>& offsets,
               std::vector<std::uint32_t>& targets, std::vector<double>& weights, std::vector<std::uint32_t>& middle) {
    offsets = read.template vec<std::uint32_t>();
    if (version >= 3) {
        targets = read.template vec<std::uint32_t>();
        weights = read.template vec<double>();
    } else {
        split_compact(read.template vec<CompactEdge>(), targets, weights);
    }
    middle = read.template vec<std::uint32_t>();
}

template <class Source>
void read_body(Source& read, std::uint32_t version, ContractionResult& ch) {
    read_side(read, version, ch.up_offsets, ch.up_targets, ch.up_weights, ch.up_middle);
    read_side(read, version, ch.down_offsets, ch.down_targets, ch.down_weights, ch.down_middle);
    ch.level = version == 4 ? read.template vec<std::uint32_t>() : widen(read.template vec<std::uint16_t>());
    ch.order = read.template vec<std::uint32_t>();
}

struct StreamSource {
    std::istream& in;
    template <class T>
    std::vector<T> vec() {
        return io::read_vec<T>(in);
    }
};

struct MappedSource {
    MappedCursor& cursor;
    template <class T>
    std::vector<T> vec() {
        return cursor.read_vec<T>();
    }
};

}  // namespace

void save_ch(const ContractionResult& ch, const std::string& path) {
    if (ch.arc_middle.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("save_ch: more than 4294967295 arc-middle entries");
    io::write_file(path, [&](std::ostream& out) {
        io::write_magic(out, "TACH");
        io::write_u32(out, CH_VERSION);
        io::write_u32(out, ch.num_nodes);
        io::write_vec(out, ch.up_offsets);
        io::write_vec(out, ch.up_targets);
        io::write_vec(out, ch.up_weights);
        io::write_vec(out, ch.up_middle);
        io::write_vec(out, ch.down_offsets);
        io::write_vec(out, ch.down_targets);
        io::write_vec(out, ch.down_weights);
        io::write_vec(out, ch.down_middle);
        io::write_vec(out, ch.level);
        io::write_vec(out, ch.order);
        io::write_u32(out, static_cast<std::uint32_t>(ch.arc_middle.size()));
        std::vector<unsigned char> buf;
        buf.reserve(std::min<std::size_t>(ch.arc_middle.size(), 1 << 16) * MIDDLE_ENTRY_BYTES);
        for (const auto& [key, middle] : ch.arc_middle) {
            unsigned char entry[MIDDLE_ENTRY_BYTES];
            std::memcpy(entry, &key, sizeof key);
            std::memcpy(entry + sizeof key, &middle, sizeof middle);
            buf.insert(buf.end(), entry, entry + MIDDLE_ENTRY_BYTES);
            if (buf.size() >= (std::size_t{1} << 16) * MIDDLE_ENTRY_BYTES) {
                io::write_raw(out, buf.data(), buf.size());
                buf.clear();
            }
        }
        if (!buf.empty()) io::write_raw(out, buf.data(), buf.size());
    });
}

ContractionResult load_ch(const std::string& path) {
    std::ifstream in = io::open_for_reading(path);
    io::check_magic(in, "TACH");
    const std::uint32_t version = io::read_u32(in);
    check_version(version);
    ContractionResult ch;
    ch.num_nodes = io::read_u32(in);
    StreamSource source{in};
    read_body(source, version, ch);
    if (version >= 2) {
        const std::uint32_t m = io::read_u32(in);
        const std::uint64_t room = io::bytes_left(in).value_or(0) / MIDDLE_ENTRY_BYTES;
        ch.arc_middle.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(m, room)));
        // Read in bounded chunks: a forged count costs no more memory than the file holds.
        constexpr std::size_t chunk = 4096;
        std::vector<unsigned char> buf(chunk * MIDDLE_ENTRY_BYTES);
        for (std::uint64_t done = 0; done < m;) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, m - done));
            if (!io::read_raw(in, buf.data(), take * MIDDLE_ENTRY_BYTES))
                throw std::runtime_error("Failed to read arc middle entries: " + path);
            add_middle_entries(ch, buf.data(), take);
            done += take;
        }
        ch.arc_middle.finish();  // a repeated key keeps its last middle
    }
    return finish_loading(std::move(ch), path);
}

ContractionResult load_ch_mmap(const std::string& path) {
    const MappedFile file = MappedFile::open(path);
    MappedCursor cursor(file, "mmap CH: unexpected EOF");
    if (std::memcmp(cursor.take(4), "TACH", 4) != 0) throw std::runtime_error("mmap CH: invalid magic");
    const auto version = cursor.read<std::uint32_t>();
    check_version(version);
    ContractionResult ch;
    ch.num_nodes = cursor.read<std::uint32_t>();
    MappedSource source{cursor};
    read_body(source, version, ch);
    if (version >= 2) {
        const auto m = cursor.read<std::uint32_t>();
        const unsigned char* entries = cursor.take(static_cast<std::size_t>(m) * MIDDLE_ENTRY_BYTES);
        ch.arc_middle.reserve(m);
        add_middle_entries(ch, entries, m);
        ch.arc_middle.finish();  // a repeated key keeps its last middle
    }
    return finish_loading(std::move(ch), path);
}

}  // namespace tarvik
