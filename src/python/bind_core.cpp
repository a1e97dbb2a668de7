/*
 * Builds graphs for Python from CSR arrays, edge lists, COO arrays or files, and returns their
 * edges and coordinates as arrays. Each way in ends in a shared_ptr to an ArrayGraph, the holder
 * type of the Graph class. Arrays are checked before a graph is made from them, with failures
 * thrown as C++ exceptions that pybind11 translates. The remaining functions register polygons,
 * subgraph extraction, the listing of outgoing edges and category filters, which work beside or on
 * such a graph.
 */
#include <pybind11/stl.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "core/edge_filter.hpp"
#include "core/csv.hpp"
#include "core/graph.hpp"
#include "core/graph_file.hpp"
#include "core/subgraph.hpp"
#include "python/bindings.hpp"
#include "python/convert.hpp"

namespace tarvik::py_bind {

namespace {

// Takes the arrays in CSR form: with offsets [0, 2, 3] and targets [1, 0, 1], node 0 owns edges 0
// and 1 and node 1 owns edge 2. The graph gets an empty coordinate vector.
std::shared_ptr<ArrayGraph> graph_from_csr(const in_array<std::uint32_t>& offsets_in,
                                           const in_array<std::uint32_t>& targets_in,
                                           const in_array<double>& weights_in) {
    // The graph owns its arrays, so the numpy data is brought into vectors that can be moved into
    // it below.
    auto offsets = to_vector(offsets_in);
    auto targets = to_vector(targets_in);
    auto weights = to_vector(weights_in);
    // Tested first, so that check_csr sees one agreed edge count. This case reaches Python as a
    // RuntimeError, a malformed structure as a ValueError.
    if (targets.size() != weights.size()) throw std::runtime_error("targets and weights must have same length");
    // The return value is a message, and an empty one means the arrays passed. This has to run
    // before the vectors are moved from.
    const std::string bad = check_csr(offsets, targets.size(), targets.data(), weights.size(), 0);
    if (!bad.empty()) throw std::invalid_argument("Graph: " + bad);
    return std::make_shared<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                        std::vector<Coord>{});
}

// Accepts a list whose items are tuples or anything tuple() can convert, so [0, 1, 2.5] works as
// well as (0, 1, 2.5).
std::shared_ptr<ArrayGraph> graph_from_edge_list(std::uint32_t num_nodes, const py::list& edges) {
    // Converting an element may run Python code that empties or grows the list and so frees its
    // item array: walk a copy that holds its own references to the items.
    const auto items = py::reinterpret_steal<py::tuple>(PyList_AsTuple(edges.ptr()));
    // A null tuple means Python has already set an error, which this passes on to the caller.
    if (!items) throw py::error_already_set();
    std::vector<Edge> list;
    list.reserve(items.size());
    for (py::handle item : items) {
        // A tuple is borrowed as it is; another sequence or iterable is first expanded into a new
        // tuple, which may run Python code.
        py::tuple t = py::isinstance<py::tuple>(item) ? py::reinterpret_borrow<py::tuple>(item)
                                                      : py::tuple(py::reinterpret_borrow<py::object>(item));
        Edge e;
        // An item with fewer than three entries raises an IndexError here, and entries past the
        // third are ignored. A negative or oversized node id fails in the cast instead of wrapping
        // round.
        e.source = t[0].cast<std::uint32_t>();
        e.target = t[1].cast<std::uint32_t>();
        e.weight = t[2].cast<double>();
        list.push_back(std::move(e));
    }
    return std::make_shared<ArrayGraph>(num_nodes, std::move(list));
}

// Turns unordered edges into CSR with a counting sort: count the edges per source, sum the counts
// into offsets, then place each edge. The sort is stable, so edges of one source keep their input
// order. For 2 nodes and sources [1, 0, 1] the offsets become [0, 1, 3] and the edges go to slots
// 1, 0 and 2.
std::shared_ptr<ArrayGraph> graph_from_coo(std::uint32_t num_nodes, const in_array<std::uint32_t>& sources_in,
                                           const in_array<std::uint32_t>& targets_in,
                                           const in_array<double>& weights_in, const py::object& coords_in) {
    // unchecked<1>() verifies once that the array has one dimension; after that, element access
    // has no bounds check.
    const auto src = sources_in.unchecked<1>();
    const auto tgt = targets_in.unchecked<1>();
    const auto wgt = weights_in.unchecked<1>();
    // The loops below run to the length of sources and index all three arrays, so equal lengths
    // must be settled here.
    if (src.shape(0) != tgt.shape(0) || src.shape(0) != wgt.shape(0))
        throw std::runtime_error("sources, targets, weights must have equal length");
    if (num_nodes == INVALID_NODE) throw std::invalid_argument("from_coo: num_nodes 4294967295 is reserved");
    const std::size_t m = static_cast<std::size_t>(src.shape(0));
    // Offsets and slots are 32-bit, so a larger edge count would wrap them.
    if (m > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("from_coo: more than 4294967295 edges");
    // One entry more than there are nodes, so that node i owns the range from offsets[i] to
    // offsets[i + 1]. With zero nodes a single 0 remains.
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(num_nodes) + 1, 0);
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t s = src(j);
        // Both ids are tested before the source is used as an index. The placing loop further down
        // relies on this pass and does not test again.
        if (s >= num_nodes) throw std::runtime_error("source id >= num_nodes");
        const std::uint32_t t = tgt(j);
        if (t >= num_nodes)
            throw std::runtime_error("target id " + std::to_string(t) + " >= num_nodes");
        // Counted one place to the right, so that the running sum leaves the start of node s in
        // offsets[s]. In the example the counts are [0, 1, 2].
        ++offsets[static_cast<std::size_t>(s) + 1];
    }
    // Running sum: [0, 1, 2] becomes [0, 1, 3].
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    // Holds the next free slot of each node, starting as [0, 1] in the example. It is a separate
    // copy because the offsets go into the graph and must not move.
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    std::vector<std::uint32_t> targets(m);
    std::vector<double> weights(m);
    for (std::size_t j = 0; j < m; ++j) {
        // Takes the slot and advances the cursor, so a second edge of the same source lands right
        // behind the first.
        const std::uint32_t slot = cursor[src(j)]++;
        targets[slot] = tgt(j);
        weights[slot] = wgt(j);
    }
    // Stays empty when the caller passes None, which gives a graph without coordinates.
    std::vector<Coord> coords;
    if (!coords_in.is_none()) {
        auto arr = in_array<double>::ensure(coords_in);
        if (!arr) throw py::error_already_set();
        const auto c = arr.unchecked<2>();
        // Demands exactly one row per node, since rows are matched to nodes by position. For 5
        // nodes the shape must be (5, 2); a transposed (2, 5) is refused.
        if (c.shape(0) != static_cast<py::ssize_t>(num_nodes) || c.shape(1) != 2)
            throw std::runtime_error("coords must have shape (num_nodes, 2)");
        coords.resize(num_nodes);
        // Column 0 is the latitude and column 1 the longitude, the same order node_coordinates
        // writes.
        for (std::size_t i = 0; i < num_nodes; ++i) coords[i] = Coord{c(i, 0), c(i, 1)};
    }
    return std::make_shared<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                        std::move(coords));
}

// Fills a new array on each call, so writing to it does not move the graph's nodes.
py::array_t<double> node_coordinates(const ArrayGraph& g) {
    py::array_t<double> out({static_cast<py::ssize_t>(g.coords.size()), py::ssize_t{2}});
    auto w = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < g.coords.size(); ++i) {
        w(i, 0) = g.coords[i].lat;
        w(i, 1) = g.coords[i].lon;
    }
    return out;
}

// CSR stores no source per edge, so edge_sources supplies that column. Feeding the three arrays
// back to from_coo keeps the edge order, because its sort is stable. The node count and the
// coordinates are not part of the tuple and have to be passed separately.
py::tuple to_coo(const ArrayGraph& g) {
    return py::make_tuple(to_numpy(edge_sources(g)), to_numpy(g.targets), to_numpy(g.weights));
}

}  // namespace

void bind_block_03(py::module_& m) {
    // The holder is a shared_ptr to match the factories below, which return one. Python and C++
    // owners then share a single reference count.
    py::class_<ArrayGraph, std::shared_ptr<ArrayGraph>> cls(m, "Graph");
    cls.def(py::init(&graph_from_csr), py::arg("offsets"), py::arg("targets"), py::arg("weights"),
            "Create graph from CSR arrays (offsets, targets, weights)");
    cls.def_static(
        "from_csv",
        [](const std::string& path, const std::string& source_col, const std::string& target_col,
           const std::string& weight_col, bool bidirectional) {
            // Fields of CSVConfig that are not set here keep their C++ defaults.
            CSVConfig cfg;
            cfg.path = path;
            cfg.source_col = source_col;
            cfg.target_col = target_col;
            cfg.weight_col = weight_col;
            cfg.bidirectional = bidirectional;
            return std::shared_ptr<ArrayGraph>(load_csv_graph(cfg));
        },
        py::arg("path"), py::arg("source_col") = "source", py::arg("target_col") = "target",
        py::arg("weight_col") = "weight", py::arg("bidirectional") = false);
    cls.def_static("from_edges", &graph_from_edge_list, py::arg("num_nodes"), py::arg("edges"),
                   "Create from list of (source, target, weight) tuples");
    cls.def_static("from_coo", &graph_from_coo, py::arg("num_nodes"), py::arg("sources"), py::arg("targets"),
                   py::arg("weights"), py::arg("coords") = py::none(),
                   "Build a graph from COO arrays (sources, targets, weights) plus an optional (N, 2) [lat, lon] "
                   "coordinate array. The inverse of to_coo().");
    cls.def_static(
        "load", [](const std::string& path) { return std::shared_ptr<ArrayGraph>(load_graph(path)); },
        py::arg("path"));
    // The path is converted before the guard drops the lock, so other Python threads can run
    // during the write.
    cls.def("save", &save_graph, py::arg("path"), py::call_guard<release_lock>());
    cls.def_property_readonly("node_count", &ArrayGraph::node_count);
    cls.def_property_readonly("edge_count", &ArrayGraph::edge_count);
    cls.def_property_readonly("has_coordinates", &ArrayGraph::has_coordinates,
                              "True if per-node (lat, lon) coordinates are available (e.g. from OSM).");
    cls.def("node_coordinates", &node_coordinates,
            "Per-node coordinates as an (N, 2) array of [lat, lon]. Returns a (0, 2) array when the graph has no "
            "coordinates.");
    cls.def("to_coo", &to_coo,
            "Edges in coordinate (COO) form: (sources, targets, weights) as three parallel arrays in CSR edge "
            "order. Mirrors the order of metadata tags.");
    cls.def("__repr__", [](const ArrayGraph& g) {
        return "Graph(nodes=" + std::to_string(g.node_count()) + ", edges=" + std::to_string(g.edge_count()) + ")";
    });
}

void bind_block_10(py::module_& m) {
    // The vertices are copied in both directions. Appending to polygon.vertices changes a
    // temporary list, so a new list has to be assigned to alter the polygon. In return, a Coord
    // read earlier cannot be left pointing into storage that an assignment has replaced.
    py::class_<Polygon>(m, "Polygon")
        .def(py::init<>())
        .def_property(
            "vertices", [](const Polygon& p) { return p.vertices; },
            [](Polygon& p, std::vector<Coord> v) { p.vertices = std::move(v); });
    py::class_<Coord>(m, "Coord")
        .def(py::init<>())
        .def(py::init([](double lat, double lon) { return Coord{lat, lon}; }))
        .def_readwrite("lat", &Coord::lat)
        .def_readwrite("lon", &Coord::lon);
    // The getters return by value, so the two node mappings Python receives are independent of the
    // result object.
    py::class_<SubgraphResult>(m, "SubgraphResult")
        .def_property_readonly("graph", [](const SubgraphResult& r) { return r.graph; })
        .def_property_readonly("new_to_original", [](const SubgraphResult& r) { return r.new_to_original; })
        .def_property_readonly("original_to_new", [](const SubgraphResult& r) { return r.original_to_new; });
    m.def(
        "extract_subgraph",
        [](const ArrayGraph& graph, const Polygon& boundary) {
            return extract_subgraph(graph, boundary, "extract_subgraph");
        },
        py::arg("graph").none(false), py::arg("boundary").none(false), "Extract subgraph within polygon boundary");
}

void bind_block_36_core(py::module_& m) {
    m.def(
        "outgoing_edges",
        [](const ArrayGraph& g, std::uint32_t node) {
            // Valid nodes are 0 to node_count - 1: a graph of 5 nodes accepts 4 and raises an
            // IndexError for 5.
            if (node >= g.node_count())
                throw py::index_error("outgoing_edges: node " + std::to_string(node) + " out of range (graph has " +
                                      std::to_string(g.node_count()) + " nodes)");
            std::vector<std::pair<std::uint32_t, double>> out;
            const auto ts = g.outgoing_targets(node);
            const auto ws = g.outgoing_weights(node);
            out.reserve(ts.size());
            // Targets and weights are parallel, so entry i of both describes the same edge.
            // Copying them into pairs leaves the list independent of the graph.
            for (std::size_t i = 0; i < ts.size(); ++i) out.emplace_back(ts[i], ws[i]);
            return out;
        },
        py::arg("graph").none(false), py::arg("node"), "Get outgoing edges as (target, weight) pairs");
}

void bind_block_28(py::module_& m) {
    py::class_<EdgeCategoryLabels>(m, "EdgeCategoryLabels")
        .def(py::init<>())
        .def_readwrite("categories", &EdgeCategoryLabels::categories)
        .def_static("from_strings", &EdgeCategoryLabels::from_strings, py::arg("labels"), py::arg("rank_map"),
                    py::arg("default_rank") = std::uint8_t{255})
        .def_static("osm_road_ranks", &EdgeCategoryLabels::osm_road_ranks);
    // Opaque: Python only carries filters from make_category_filter to the functions that take one.
    py::class_<EdgeFilter>(m, "EdgeFilter");
    // Returns the opaque class registered just above; without that registration, converting the
    // returned filter would fail with a TypeError.
    m.def("make_category_filter", &make_category_filter, py::arg("labels"), py::arg("max_category"),
          "Create edge filter predicate from category labels");
}

}  // namespace tarvik::py_bind
