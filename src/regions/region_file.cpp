/*
 * Stores a region assignment as one flat binary stream and reads it back field by field in the
 * same order, since nothing after the magic marks where a field begins. Each read after the magic
 * ends in read_exact, whose Truncated exception knows no path; load_region_assignment catches it
 * and adds the path. The counts come from the file itself, so arrays and strings are filled by
 * read_into, which holds them against the bytes left before it sizes memory. A change to the order
 * in save_region_assignment needs the same change in the loader.
 */
#include "regions/region_file.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "core/io.hpp"
#include "core/write_file.hpp"
#include "core/utf8.hpp"

namespace tarvik {

namespace {

constexpr char kMagic[4] = {'T', 'A', 'R', 'V'};
constexpr std::uint32_t kVersion = 1;
constexpr const char* kTruncated = "Truncated region assignment file";

// A type of its own lets load_region_assignment add the path to this error alone, while the magic
// and version errors, also runtime_error, pass through with their own text.
struct Truncated : std::runtime_error {
    Truncated() : std::runtime_error(kTruncated) {}
};

void read_exact(std::istream& in, void* dst, std::size_t bytes) {
    if (!io::read_raw(in, dst, bytes)) throw Truncated();
}

std::uint32_t read_u32_or_truncated(std::istream& in) {
    std::uint32_t v = 0;
    read_exact(in, &v, sizeof v);
    return v;
}

// A count promising more bytes than the file still holds is refused before any allocation. On a
// stream that cannot tell its size (a pipe) the data is read in bounded chunks instead, so memory
// only grows as bytes actually arrive.
constexpr std::size_t kChunkBytes = std::size_t{1} << 24;

// True when the stream could tell its size and the bytes fit. False means the size is unknown, so
// the caller must not allocate by the promised count.
bool size_checked(std::istream& in, std::uint64_t bytes) {
    const auto left = io::bytes_left(in);
    if (left && bytes > *left) throw Truncated();
    return left.has_value();
}

// Fills out with count elements, in one step when the size was checked and otherwise chunk by
// chunk. For 4-byte elements a chunk is 4194304 elements, so 10000000 of them arrive as 4194304,
// 4194304 and 1611392. With a count of 0 the container is left untouched, so callers pass an empty
// one.
template <class Container>
void read_into(std::istream& in, Container& out, std::uint32_t count) {
    using T = typename Container::value_type;
    // Widened before multiplying: 2^30 elements of 4 bytes make 2^32 bytes, which would wrap to 0
    // in 32 bits and pass the check.
    const bool checked = size_checked(in, std::uint64_t{count} * sizeof(T));
    const std::size_t chunk = checked ? std::size_t{count} : kChunkBytes / sizeof(T);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t take = std::min<std::size_t>(chunk, count - done);
        out.resize(done + take);
        read_exact(in, out.data() + done, take * sizeof(T));
        done += take;
    }
}

void write_u32(std::ostream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); }

void write_string(std::ostream& out, const std::string& s) {
    // The prefix has 32 bits; a longer string would get a cut-off length, and the reader would
    // take its remaining bytes for the next field.
    if (s.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("save_region_assignment: string longer than 2^32 - 1 bytes");
    write_u32(out, static_cast<std::uint32_t>(s.size()));
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

}  // namespace

std::string read_length_prefixed_string(std::istream& in) {
    const std::uint32_t len = read_u32_or_truncated(in);
    std::string s;
    read_into(in, s, len);
    return s;
}

void save_region_assignment(const RegionAssignment& a, const std::string& path) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    const std::size_t n = a.region_index.size();
    const std::size_t r = a.regions.size();
    // These checks run before write_file is called, so a rejected assignment never touches the
    // target.
    if (n > kMax || r > kMax)
        throw std::length_error("save_region_assignment: more than 2^32 - 1 nodes or regions");
    // Exactly r counts are copied from the array below, so a shorter one would be read past its
    // end. Entries beyond r are not saved.
    if (a.region_node_counts.size() < r)
        throw std::invalid_argument("save_region_assignment: region_node_counts has fewer entries than regions");

    io::write_file(
        path,
        [&](std::ostream& out) {
            out.write(kMagic, sizeof kMagic);
            write_u32(out, kVersion);
            write_u32(out, static_cast<std::uint32_t>(n));
            write_u32(out, static_cast<std::uint32_t>(r));
            write_u32(out, a.unassigned_count);
            // The factor 4 is the element size in the file. An empty vector may have a null data
            // pointer, hence the test.
            if (n) out.write(reinterpret_cast<const char*>(a.region_index.data()), static_cast<std::streamsize>(n * 4));
            if (r)
                out.write(reinterpret_cast<const char*>(a.region_node_counts.data()),
                          static_cast<std::streamsize>(r * 4));
            for (const RegionSpec& spec : a.regions) {
                write_string(out, spec.region_id);
                write_string(out, spec.label);
            }
        },
        "Cannot open for writing: " + path);
}

RegionAssignment load_region_assignment(const std::string& path) {
    io::InputFile in = io::open_for_reading(path, "Cannot open for reading: " + path);
    try {
        char magic[4];
        // Read without read_exact, so a file shorter than four bytes is reported as bad magic and
        // not as truncated.
        if (!io::read_raw(in, magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0)
            throw std::runtime_error("Invalid region assignment file (bad magic): " + path);
        const std::uint32_t version = read_u32_or_truncated(in);
        if (version != kVersion) throw std::runtime_error("Unsupported version " + std::to_string(version));
        const std::uint32_t n = read_u32_or_truncated(in);
        const std::uint32_t r = read_u32_or_truncated(in);
        RegionAssignment a;
        a.unassigned_count = read_u32_or_truncated(in);
        read_into(in, a.region_index, n);
        read_into(in, a.region_node_counts, r);
        // Every record takes at least its two length fields.
        if (size_checked(in, std::uint64_t{r} * 8)) a.regions.reserve(r);
        // On a stream of unknown size nothing was reserved, and the list grows record by record: a
        // count that is too large ends in Truncated at the first missing record.
        for (std::uint32_t i = 0; i < r; ++i) {
            RegionSpec spec;
            // Python reads both as str: bytes that are not UTF-8 become U+FFFD here, not an
            // error at some later access.
            spec.region_id = valid_utf8(read_length_prefixed_string(in));
            spec.label = valid_utf8(read_length_prefixed_string(in));
            a.regions.push_back(std::move(spec));
        }
        return a;
    } catch (const Truncated&) {
        throw std::runtime_error(std::string(kTruncated) + ": " + path);
    }
}

}  // namespace tarvik
