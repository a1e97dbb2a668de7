#include "loaders/osm.hpp"

#include <osmium/handler.hpp>
#include <osmium/index/map/flex_mem.hpp>
#include <osmium/index/index.hpp>
#include <osmium/io/any_input.hpp>
#include <osmium/osm/location.hpp>
#include <osmium/osm/way.hpp>
#include <osmium/visitor.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/io.hpp"
#include "core/team_size.hpp"
#include "core/utf8.hpp"
#include "loaders/hash_maps.hpp"
#include "loaders/local_file.hpp"

namespace tarvik {

SpeedTable SpeedProfile::car() {
    return {
        {"motorway", 110.0},     {"motorway_link", 60.0}, {"trunk", 90.0},       {"trunk_link", 50.0},
        {"primary", 70.0},       {"primary_link", 45.0},  {"secondary", 60.0},   {"secondary_link", 40.0},
        {"tertiary", 50.0},      {"tertiary_link", 35.0}, {"residential", 30.0}, {"unclassified", 40.0},
        {"service", 20.0},       {"living_street", 10.0},
    };
}

namespace {

constexpr const char* kLocationError = "location for one or more nodes not found in node location index";

// The file to read, opened once when the load begins. The reader library hands a path that looks
// like a URL to an external download program, and an empty path or "-" means standard input; a
// loader only ever reads the local file it is named. A device such as /dev/zero reads as an
// endless text file and a FIFO blocks the reader threads, so only a regular file is taken, as the
// descriptor opened here says, not as the name may say a moment later. The load reads the bytes
// of this very descriptor (DescriptorReader below), whatever the caller's path names by then.
class LocalInput {
public:
    explicit LocalInput(const std::string& path) {
        if (!is_local_path(path))
            throw std::runtime_error("Cannot open file for reading: '" + path + "' is not a local file path");
        io::check_path(path);
        io::OpenStatus status;
        fd_ = io::open_regular_file(path, status);
        open_error_ = errno;
        if (status == io::OpenStatus::not_regular)
            throw std::runtime_error("Cannot open file for reading: " + path + " (not a regular file)");
    }
    LocalInput(const LocalInput&) = delete;
    LocalInput& operator=(const LocalInput&) = delete;
    ~LocalInput() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The library's description of the file: format and compression as the path's suffix says.
    // The library's own error when the path could not be opened, raised only now so that a bad
    // file-name suffix is reported first, as the library itself does.
    osmium::io::File file(const std::string& path) const {
        osmium::io::File f{path};
        f.check();
        if (fd_ < 0) throw std::system_error(open_error_, std::system_category(), "Open failed for '" + path + "'");
        return f;
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int open_error_ = 0;
};

// An uncompressed file's bytes straight from the descriptor, a mebibyte at a time (as the
// library's own reader of uncompressed files reads them). The descriptor stays LocalInput's. A
// failed read (EIO from a failing disk) names the caller's path, as a failed open does: the
// library's own message names no file.
class DescriptorBytes final : public osmium::io::Decompressor {
public:
    DescriptorBytes(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    std::string read() override {
        std::string chunk(osmium::io::Decompressor::input_buffer_size, '\0');
        std::int64_t got = 0;
        try {
            got = osmium::io::detail::reliable_read(fd_, chunk.data(), static_cast<unsigned>(chunk.size()));
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "Read failed for '" + path_ + "'");
        }
        chunk.resize(static_cast<std::size_t>(got));
        return chunk;
    }

    void close() override {}

private:
    int fd_;
    std::string path_;
};

// One of the library's decompressors (gzip, bzip2) over a duplicate of the descriptor. Those own
// the descriptor they are given from the first line of their constructor: they close it when the
// constructor fails and otherwise when they are closed or destroyed. The memory is had before
// the duplicate is made, so that nothing can fail between the duplicate and its owner.
template <class Decompressor>
std::unique_ptr<osmium::io::Decompressor> decompressor_owning_a_copy(const osmium::io::File& file, int fd) {
    void* memory = ::operator new(sizeof(Decompressor));
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        const int err = errno;
        ::operator delete(memory);
        throw std::system_error(err, std::system_category(), "Open failed for '" + file.filename() + "'");
    }
    try {
        return std::unique_ptr<osmium::io::Decompressor>(new (memory) Decompressor(copy));
    } catch (...) {
        ::operator delete(memory);
        throw;
    }
}

std::unique_ptr<osmium::io::Decompressor> make_decompressor(const osmium::io::File& file, int fd) {
    switch (file.compression()) {
        case osmium::io::file_compression::none:
            return std::make_unique<DescriptorBytes>(fd, file.filename());
        case osmium::io::file_compression::gzip:
            return decompressor_owning_a_copy<osmium::io::GzipDecompressor>(file, fd);
        case osmium::io::file_compression::bzip2:
            return decompressor_owning_a_copy<osmium::io::Bzip2Decompressor>(file, fd);
    }
    throw osmium::unsupported_file_format_error{"Support for compression '" +
                                                std::string(osmium::io::as_string(file.compression())) +
                                                "' not compiled into this binary"};
}

// Threads that decode the blocks of one PBF load: one per mebibyte begun (decoding a
// mebibyte takes some ten milliseconds, starting a thread some ten microseconds), at most the
// parallel kernels' cap (max_team_threads: set_max_threads, and one in a child of a process that
// ran a team) and the library's limit of 32. Only the PBF parser hands work to the pool; other
// formats get the one thread a pool cannot do without.
int decoding_threads(const osmium::io::File& file, int fd) {
    if (file.format() != osmium::io::file_format::pbf) return 1;
    struct stat st {};
    const std::uint64_t bytes = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    constexpr std::uint64_t kBytesPerThread = std::uint64_t{1} << 20;
    const std::uint64_t wanted = std::max<std::uint64_t>(1, (bytes + kBytesPerThread - 1) / kBytesPerThread);
    const std::uint64_t cap = static_cast<std::uint64_t>(std::clamp(max_team_threads(), 1, 32));
    return static_cast<int>(std::min(wanted, cap));
}

// The pool's work queue holds at least one entry per thread. Where a thread cannot start (a limit
// on processes), the pool asks every thread it meant to start to end, one queue entry each, and
// those that did start take only their own: a shorter queue would leave the rest waiting for room
// for ever.
std::size_t decoding_queue_size(int threads) {
    return std::max<std::size_t>(static_cast<std::size_t>(threads), osmium::thread::detail::get_work_queue_size());
}

// One reading of an OSM file from an open descriptor. It is osmium::io::Reader (libosmium 2.19)
// made of the same parts (the parser of the file's format on a thread of its own, fed by a
// thread that reads and decompresses), but for three things:
// - The bytes come from the descriptor LocalInput opened, never from a path: the library would
//   open the path again itself, and a name under /proc/self/fd, which a sandbox may hide, is the
//   only path to a descriptor.
// - Every descriptor is closed whatever ends the reading. The library's PBF parser reads the
//   descriptor it is handed itself and closes it only at a clean end of file; here it parses
//   from the read thread's queue, like every other format.
// - PBF blocks are decoded on a thread pool of this reader's own, joined when it ends. The
//   library's shared pool is made at the first read and kept for the life of the process; a
//   process made by fork() inherits its queue but not its threads, and waited for ever there.
// The library's reader over a read-only mapping of the descriptor (it takes a buffer in memory
// too) would be no way round: it copies an uncompressed buffer whole into one string, the file's
// size again on the heap, from whose front its PBF parser then erases block after block (an 18 MB
// extract read ten times slower, and the cost grows with the square of the size); and a mapping
// ends the process with SIGBUS where another process truncates the file during the load.
class DescriptorReader {
public:
    DescriptorReader(const osmium::io::File& file, int fd)
        : file_(file),
          creator_(osmium::io::detail::ParserFactory::instance().get_creator_function(file_)),
          threads_(decoding_threads(file_, fd)),
          pool_(threads_, decoding_queue_size(threads_)),
          input_queue_(osmium::io::detail::get_input_queue_size(), "raw_input"),
          decompressor_(make_decompressor(file_, fd)),
          read_thread_(*decompressor_, input_queue_),
          osmdata_queue_(osmium::io::detail::get_osmdata_queue_size(), "parser_results"),
          osmdata_(osmdata_queue_) {
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // as the library's reader does
        try {
            parser_ = std::thread(parse, std::ref(pool_), std::cref(creator_), std::ref(input_queue_),
                                  std::ref(osmdata_queue_));
        } catch (...) {
            close();
            throw;
        }
    }
    DescriptorReader(const DescriptorReader&) = delete;
    DescriptorReader& operator=(const DescriptorReader&) = delete;
    ~DescriptorReader() { close(); }

    // The next buffer of objects, an invalid one at the end of the file; the parser's error, if
    // any, raised here (as Reader::read).
    osmium::memory::Buffer read() {
        osmium::memory::Buffer buffer;
        if (back_buffers_) {  // nested buffers of the last one come first
            if (back_buffers_.has_nested_buffers()) {
                buffer = std::move(*back_buffers_.get_last_nested());
            } else {
                buffer = std::move(back_buffers_);
                back_buffers_ = osmium::memory::Buffer{};
            }
            return buffer;
        }
        if (ended_) throw osmium::io_error{"Can not read from reader when in status 'closed', 'eof', or 'error'"};
        try {
            while (true) {
                buffer = osmdata_.pop();
                if (osmium::io::detail::at_end_of_data(buffer)) {
                    ended_ = true;
                    read_thread_.close();
                    return buffer;
                }
                if (buffer.has_nested_buffers()) {
                    back_buffers_ = std::move(buffer);
                    buffer = std::move(*back_buffers_.get_last_nested());
                }
                if (buffer.committed() > 0) return buffer;
            }
        } catch (...) {
            close();
            throw;
        }
    }

    // Stops both threads as the library's reader does. The read thread ends at its next chunk and
    // puts its end of data on the input queue; the parser's results go nowhere from now on (its
    // output queue is shut, so it never waits for room there), and it reads on to that end and
    // ends as at the end of any file. Its input is never shut under it: a parser that finds its
    // input gone mid-file ends without telling the XML parser that the input ended, hands its
    // buffer on and then closes the objects it was still building in the emptied buffer. Once the
    // parser is joined nothing reads the input queue: shutting it lets a read thread waiting for
    // room end (where the parser could not start). The pool finishes the blocks it has and is
    // joined when the reader is destroyed.
    void close() noexcept {
        ended_ = true;
        read_thread_.stop();
        osmdata_.shutdown();
        if (parser_.joinable()) parser_.join();
        input_queue_.shutdown();
        try {
            read_thread_.close();
        } catch (...) {
        }
    }

private:
    static void parse(osmium::thread::Pool& pool, const osmium::io::detail::ParserFactory::create_parser_type& creator,
                      osmium::io::detail::future_string_queue_type& input,
                      osmium::io::detail::future_buffer_queue_type& output) {
        std::promise<osmium::io::Header> header;  // nobody asks for the header
        osmium::io::detail::parser_arguments args = {pool,
                                                     -1,  // the parser takes its input from the queue
                                                     input,
                                                     output,
                                                     header,
                                                     nullptr,
                                                     osmium::osm_entity_bits::all,
                                                     osmium::io::read_meta::yes,
                                                     osmium::io::buffers_type::any,
                                                     false};
        try {
            creator(args)->parse();  // which sends its errors down the queue itself
        } catch (...) {               // no parser could be made: nothing may leave the thread
            osmium::io::detail::add_to_queue(output, std::current_exception());
            osmium::io::detail::add_end_of_data_to_queue(output);
        }
    }

    // In this order: every member outlives the threads that use it.
    osmium::io::File file_;
    osmium::io::detail::ParserFactory::create_parser_type creator_;
    int threads_;
    osmium::thread::Pool pool_;
    osmium::io::detail::future_string_queue_type input_queue_;
    std::unique_ptr<osmium::io::Decompressor> decompressor_;
    osmium::io::detail::ReadThreadManager read_thread_;
    osmium::io::detail::future_buffer_queue_type osmdata_queue_;
    osmium::io::detail::queue_wrapper<osmium::memory::Buffer> osmdata_;
    osmium::memory::Buffer back_buffers_;
    bool ended_ = false;
    std::thread parser_;
};

// Zero, negative or non-finite speeds would make weights of +inf, NaN or below zero, which no
// search over the graph expects. The smallest offending class is named, so the message does not
// depend on hash order.
void require_positive_speeds(const SpeedTable& speeds, const char* function) {
    const std::string* bad = nullptr;
    for (const auto& [cls, kmh] : speeds)
        if (!(std::isfinite(kmh) && kmh > 0.0) && (bad == nullptr || cls < *bad)) bad = &cls;
    if (bad != nullptr)
        throw std::invalid_argument(std::string(function) + ": speed for '" + *bad + "' must be positive and finite");
}

// Node locations for the ways, as the library's NodeLocationsForWays<FlexMem, Dummy> with errors
// not ignored: non-negative ids are stored, negative ids are never found, and any way with a node
// reference that cannot be resolved ends the load. Written out because that handler re-sorts its
// whole sparse index at every way that follows an out-of-order node (a file alternating nodes and
// ways takes quadratic time), and negates INT64_MIN for a hostile negative id. Here ids arriving
// in ascending order go to FlexMem as usual and the rare out-of-order ones to a hash map.
class RoadNodeLocations : public osmium::handler::Handler {
public:
    void node(const osmium::Node& n) {
        const osmium::object_id_type id = n.id();
        if (id < 0) return;
        const auto u = static_cast<osmium::unsigned_object_id_type>(id);
        if (!any_ || u > last_) {
            ascending_.set(u, n.location());
            last_ = u;
            any_ = true;
        } else {
            out_of_order_[u] = n.location();  // a later duplicate wins
        }
    }

    void way(osmium::Way& w) {
        bool missing = false;
        for (auto& ref : w.nodes()) {
            const osmium::Location loc = lookup(ref.ref());
            ref.set_location(loc);
            if (loc.x() == osmium::Location::undefined_coordinate || loc.y() == osmium::Location::undefined_coordinate)
                missing = true;
        }
        if (missing) throw osmium::not_found{kLocationError};
    }

private:
    osmium::Location lookup(osmium::object_id_type id) const {
        if (id < 0) return osmium::Location{};
        const auto u = static_cast<osmium::unsigned_object_id_type>(id);
        if (!out_of_order_.empty()) {
            const auto it = out_of_order_.find(u);
            if (it != out_of_order_.end()) return it->second;
        }
        return ascending_.get_noexcept(u);
    }

    osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location> ascending_;
    IdMap<std::uint64_t, osmium::Location> out_of_order_;
    osmium::unsigned_object_id_type last_ = 0;
    bool any_ = false;
};

// Kept tag keys in ascending byte order, which is the order of EdgeMetadata::keys.
constexpr std::array<std::string_view, 8> kKeptKeys = {"bridge", "highway", "lanes",   "maxspeed",
                                                       "name",   "ref",     "surface", "tunnel"};
constexpr std::size_t kHighwayKey = 1;

int kept_key_index(const char* key) {
    for (std::size_t k = 0; k < kKeptKeys.size(); ++k)
        if (kKeptKeys[k] == key) return static_cast<int>(k);
    return -1;
}

// Kept tags of one road way, shared by all of its segments (each raw edge carries the same map).
struct WayTags {
    std::uint8_t present = 0;  // bit k: the way has kKeptKeys[k] (possibly with an empty value)
    std::array<std::string, kKeptKeys.size()> values;
};

struct RawEdge {
    std::uint32_t from;
    std::uint32_t to;
    double weight;
};

// OSM node id -> dense node id, numbered in order of first insertion. Open addressing: the node
// set of a large extract has millions of entries and is probed twice per segment.
class NodeNumbering {
public:
    NodeNumbering() : slots_(1024, Slot{kEmpty, 0}), mask_(1023) {}

    std::uint32_t id_of(std::uint64_t osm_id, bool& inserted) {
        std::size_t i = mix64(osm_id) & mask_;
        while (true) {
            Slot& s = slots_[i];
            if (s.key == osm_id) {
                inserted = false;
                return s.value;
            }
            if (s.key == kEmpty) break;
            i = (i + 1) & mask_;
        }
        if (size_ == std::numeric_limits<std::uint32_t>::max() - 1)
            throw std::runtime_error("load_osm_graph: more than 4294967294 road nodes");
        const auto value = static_cast<std::uint32_t>(size_++);
        slots_[i] = Slot{osm_id, value};
        inserted = true;
        if (size_ * 2 > slots_.size()) grow();
        return value;
    }

    std::size_t size() const { return size_; }

private:
    // Way node ids reaching here are non-negative, so the all-ones key is free.
    static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
    struct Slot {
        std::uint64_t key;
        std::uint32_t value;
    };

    void grow() {
        std::vector<Slot> old(slots_.size() * 2, Slot{kEmpty, 0});
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.key == kEmpty) continue;
            std::size_t i = mix64(s.key) & mask_;
            while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_;
    std::size_t size_ = 0;
};

// State of one load: what the way handler has emitted so far.
struct OsmReadState {
    TextMap<double> speeds;
    bool bidirectional = true;
    bool keep_tags = false;
    std::vector<RawEdge> edges;          // raw order: ways in file order, forward before reverse
    std::vector<std::uint32_t> edge_way; // per raw edge, its way in `ways` (only with keep_tags)
    std::vector<WayTags> ways;           // road ways that emitted at least one edge
    NodeNumbering numbering;
    std::vector<Coord> coords;           // by dense node id
};

class RoadWays : public osmium::handler::Handler {
public:
    explicit RoadWays(OsmReadState& s) : s_(s) {}

    void way(const osmium::Way& w) {
        const char* highway = nullptr;
        const char* oneway = nullptr;
        for (const osmium::Tag& tag : w.tags()) {
            const char* key = tag.key();
            if (highway == nullptr && std::strcmp(key, "highway") == 0) highway = tag.value();
            else if (oneway == nullptr && std::strcmp(key, "oneway") == 0) oneway = tag.value();
        }
        if (highway == nullptr) return;
        const auto speed = s_.speeds.find(std::string_view(highway));
        if (speed == s_.speeds.end()) return;
        const double kmh = speed->second;

        bool one_way = oneway != nullptr && (std::strcmp(oneway, "yes") == 0 || std::strcmp(oneway, "1") == 0 ||
                                             std::strcmp(oneway, "true") == 0);
        if (std::strcmp(highway, "motorway") == 0 || std::strcmp(highway, "motorway_link") == 0) one_way = true;
        const bool both = !one_way && s_.bidirectional;

        const auto& refs = w.nodes();
        bool emitted = false;
        // The end of one segment starts the next: its dense id is reused instead of probed again.
        std::size_t numbered = refs.size();
        std::uint32_t numbered_id = 0;
        for (std::size_t i = 1; i < refs.size(); ++i) {
            const osmium::NodeRef& a = refs[i - 1];
            const osmium::NodeRef& b = refs[i];
            if (!a.location().valid() || !b.location().valid()) continue;
            const Coord ca{a.location().lat_without_check(), a.location().lon_without_check()};
            const Coord cb{b.location().lat_without_check(), b.location().lon_without_check()};
            const double length = haversine_meters(ca, cb);
            const double weight = length / (kmh / 3.6);
            if (!emitted && s_.keep_tags) add_way_tags(w, highway);
            emitted = true;
            const std::uint32_t u = numbered == i - 1 ? numbered_id : node_id(a.ref(), ca);
            const std::uint32_t v = node_id(b.ref(), cb);
            numbered = i;
            numbered_id = v;
            push(RawEdge{u, v, weight});
            if (both) push(RawEdge{v, u, weight});
        }
    }

private:
    std::uint32_t node_id(osmium::object_id_type osm_id, Coord c) {
        bool inserted = false;
        const std::uint32_t id = s_.numbering.id_of(static_cast<std::uint64_t>(osm_id), inserted);
        if (inserted) s_.coords.push_back(c);
        return id;
    }

    void push(const RawEdge& e) {
        if (s_.edges.size() == std::numeric_limits<std::uint32_t>::max())
            throw std::runtime_error("load_osm_graph: more than 4294967295 road edges");
        s_.edges.push_back(e);
        if (s_.keep_tags) s_.edge_way.push_back(static_cast<std::uint32_t>(s_.ways.size() - 1));
    }

    void add_way_tags(const osmium::Way& w, const char* highway) {
        WayTags t;
        t.present = 1u << kHighwayKey;
        t.values[kHighwayKey] = highway;
        for (const osmium::Tag& tag : w.tags()) {
            const int k = kept_key_index(tag.key());
            if (k < 0 || (t.present >> k) & 1u) continue;  // first occurrence of each key counts
            t.present |= static_cast<std::uint8_t>(1u << k);
            t.values[static_cast<std::size_t>(k)] = valid_utf8(tag.value());
        }
        s_.ways.push_back(std::move(t));
    }

    OsmReadState& s_;
};

// The one reading pass: every object goes to the location handler first, then to the way handler.
void read_osm_ways(DescriptorReader& reader, RoadNodeLocations& locations, OsmReadState& state) {
    RoadWays ways(state);
    while (osmium::memory::Buffer buffer = reader.read()) osmium::apply(buffer, locations, ways);
    reader.close();
}

void read_file(const OSMConfig& config, const LocalInput& input, OsmReadState& state) {
    state.bidirectional = config.bidirectional;
    state.speeds.reserve(config.speed_profile.size());
    for (const auto& [cls, kmh] : config.speed_profile) state.speeds.emplace(cls, kmh);
    // Failures of the reader library surface as plain runtime errors with the library's own
    // message: some are range errors inside the library (a malformed XML coordinate or id), which
    // would otherwise reach Python as ValueError.
    try {
        DescriptorReader reader{input.file(config.pbf_path), input.fd()};
        RoadNodeLocations locations;
        read_osm_ways(reader, locations, state);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

// Shared by both entry points, so that they number and order alike.
struct Assembly {
    ArrayGraph graph;
    std::vector<std::uint32_t> raw_at;  // raw edge index at each CSR position (only when asked)
};

Assembly assemble(OsmReadState& state, bool keep_positions) {
    const std::size_t n = state.numbering.size();
    const std::size_t m = state.edges.size();
    Assembly out;
    if (n == 0) return out;  // offsets [0], no coordinates
    std::vector<std::uint32_t> offsets(n + 1, 0);
    for (const RawEdge& e : state.edges) ++offsets[static_cast<std::size_t>(e.from) + 1];
    for (std::size_t i = 1; i <= n; ++i) offsets[i] += offsets[i - 1];
    // Stable counting sort: within a source, edges keep raw order.
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    std::vector<std::uint32_t> targets(m);
    std::vector<double> weights(m);
    if (keep_positions) out.raw_at.resize(m);
    for (std::size_t r = 0; r < m; ++r) {
        const RawEdge& e = state.edges[r];
        const std::uint32_t p = cursor[e.from]++;
        targets[p] = e.to;
        weights[p] = e.weight;
        if (keep_positions) out.raw_at[p] = static_cast<std::uint32_t>(r);
    }
    std::vector<RawEdge>().swap(state.edges);
    out.graph = ArrayGraph(std::move(offsets), std::move(targets), std::move(weights), std::move(state.coords));
    return out;
}

EdgeMetadata build_metadata(const OsmReadState& state, const std::vector<std::uint32_t>& raw_at) {
    EdgeMetadata md;
    std::uint8_t present = 0;
    for (const WayTags& t : state.ways) present |= t.present;
    const std::size_t m = raw_at.size();
    std::vector<const WayTags*> way_at(m);
    for (std::size_t p = 0; p < m; ++p) way_at[p] = &state.ways[state.edge_way[raw_at[p]]];
    for (std::size_t k = 0; k < kKeptKeys.size(); ++k) {
        if (!((present >> k) & 1u)) continue;
        md.keys.emplace_back(kKeptKeys[k]);
        std::vector<std::string> column;
        column.reserve(m);
        for (std::size_t p = 0; p < m; ++p) {
            if ((way_at[p]->present >> k) & 1u) column.push_back(way_at[p]->values[k]);
            else column.emplace_back();
        }
        md.columns.push_back(std::move(column));
    }
    return md;
}

}  // namespace

ArrayGraph load_osm_graph(const OSMConfig& config) {
    require_positive_speeds(config.speed_profile, "load_osm_graph");
    const LocalInput input(config.pbf_path);
    OsmReadState state;
    state.keep_tags = false;
    read_file(config, input, state);
    return std::move(assemble(state, false).graph);
}

OSMLoadResult load_osm_graph_with_labels(const OSMConfig& config) {
    require_positive_speeds(config.speed_profile, "load_osm_graph_with_metadata");
    const LocalInput input(config.pbf_path);
    OsmReadState state;
    state.keep_tags = true;
    read_file(config, input, state);
    Assembly a = assemble(state, true);
    OSMLoadResult out;
    out.metadata = build_metadata(state, a.raw_at);
    out.graph = std::move(a.graph);
    return out;
}

}  // namespace tarvik
