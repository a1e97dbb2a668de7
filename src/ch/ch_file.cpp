#include "ch/ch_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/io.hpp"
#include "core/write_file.hpp"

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

// A loaded record gets the derived fields a built one has.
ContractionResult finish_loading(ContractionResult ch, const std::string& path) {
    validate(ch, path);
    // Version-1 files have no arc-middle table, and a later file may hold an empty one; without it
    // the shortcut index would be empty and a search that avoids a closed arc would use a
    // shortcut whose halves cross it further down. Made from the arcs as the builder makes it
    // (loops, which the arrays leave out, get no entry: no expansion ever reaches one).
    if (ch.arc_middle.empty()) derive_arc_middle(ch);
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
    io::InputFile in = io::open_for_reading(path);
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
