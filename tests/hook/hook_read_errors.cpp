// Reads that fail part way through a file, as a failing disk or a network file system that lost its
// server fails them. The test module is linked with --wrap=read (see CMakeLists.txt): the readers'
// copy in this module reads through __wrap_read below, which, while armed for one file (device and
// inode numbers), delivers its first `after` bytes and then fails every further read of it with EIO.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "core/csv.hpp"
#include "hook.hpp"
#include "loaders/caida_itdk.hpp"
#include "loaders/gridsfm.hpp"
#include "loaders/gtfs.hpp"
#include "loaders/openflights.hpp"
#include "loaders/osm.hpp"
#include "loaders/opfdata.hpp"
#include "regions/geojson.hpp"

namespace {

struct Failing {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t after = 0;      // bytes delivered before the reads fail
    std::uint64_t delivered = 0;  // so far
};
std::atomic<bool> armed{false};
std::mutex failing_mutex;
Failing failing;

// Armed for one file while it lives.
class ArmedFor {
public:
    ArmedFor(const std::string& path, std::uint64_t after) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("load_with_read_error: cannot stat " + path);
        std::lock_guard<std::mutex> lock(failing_mutex);
        failing = Failing{st.st_dev, st.st_ino, after, 0};
        armed.store(true);
    }
    ~ArmedFor() { armed.store(false); }
    ArmedFor(const ArmedFor&) = delete;
    ArmedFor& operator=(const ArmedFor&) = delete;
};

using Counts = std::pair<std::uint64_t, std::uint64_t>;
Counts counts(const tarvik::ArrayGraph& g) { return {g.node_count(), g.edge_count()}; }

// The loader's (nodes, arcs), read with the reads of `failing_path` failing after `after` bytes.
Counts load_failing(const std::string& loader, const std::vector<std::string>& paths, const std::string& failing_path,
                    std::uint64_t after) {
    using namespace tarvik;
    const ArmedFor armed_for(failing_path, after);
    if (loader == "openflights") return counts(*load_openflights_network(paths.at(0), paths.at(1), true, false).graph);
    if (loader == "itdk") {
        ItdkConfig c;
        c.nodes_path = paths.at(0);
        c.links_path = paths.at(1);
        c.nodes_geo_path = paths.at(2);
        return counts(*load_caida_itdk(c).graph);
    }
    if (loader == "gtfs") {
        GtfsConfig c;
        c.dir = paths.at(0);
        return counts(*load_gtfs_network(c).graph);
    }
    if (loader == "gridsfm") return counts(*load_gridsfm_network(paths.at(0)).graph);
    if (loader == "opfdata") return counts(*load_opfdata_graph(paths.at(0)).graph);
    if (loader == "csv") return counts(*load_csv_graph(CSVConfig{paths.at(0)}));
    if (loader == "osm") return counts(load_osm_graph(OSMConfig{paths.at(0), SpeedProfile::car(), true}));
    if (loader == "geojson") return {load_regions_geojson(paths.at(0), {}).size(), 0};
    throw std::invalid_argument("load_with_read_error: unknown loader " + loader);
}

}  // namespace

extern "C" {
ssize_t __real_read(int fd, void* buf, size_t count);

ssize_t __wrap_read(int fd, void* buf, size_t count) {
    if (!armed.load()) return __real_read(fd, buf, count);
    struct stat st {};
    std::lock_guard<std::mutex> lock(failing_mutex);
    if (::fstat(fd, &st) != 0 || st.st_dev != failing.dev || st.st_ino != failing.ino)
        return __real_read(fd, buf, count);
    if (failing.delivered >= failing.after) {
        errno = EIO;
        return -1;
    }
    const auto take = static_cast<size_t>(std::min<std::uint64_t>(count, failing.after - failing.delivered));
    const ssize_t got = __real_read(fd, buf, take);
    if (got > 0) failing.delivered += static_cast<std::uint64_t>(got);
    return got;
}
}

TARVIK_HOOK(read_errors) {
    // Runs one loader of this module's copy with the reads of `failing` failing after `after` bytes;
    // (nodes, arcs) of what it loaded (GeoJSON: (regions, 0)) or its exception.
    m.def("load_with_read_error", [](const std::string& loader, const std::vector<std::string>& paths,
                                     const std::string& failing_path, std::uint64_t after) {
        py::gil_scoped_release release;
        return load_failing(loader, paths, failing_path, after);
    }, py::arg("loader"), py::arg("paths"), py::arg("failing"), py::arg("after"));
}
