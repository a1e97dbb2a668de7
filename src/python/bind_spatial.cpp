/*
 * Gives Python the spatial helpers: building a graph from endpoint arrays, summarising snap
 * results and sampling edges. Only the graph builder does work of its own here: it checks the
 * shapes of its NumPy inputs, copies them into native vectors and passes those on. The other
 * blocks register classes and bind native functions directly, with enums and config classes ahead
 * of the code that uses them.
 */
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "core/graph_from_endpoints.hpp"
#include "python/bindings.hpp"
#include "python/convert.hpp"
#include "spatial/edge_sampler.hpp"
#include "spatial/snap_quality.hpp"

namespace tarvik::py_bind {

namespace {

using c_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Row i becomes element i, with columns 0 and 1 filling Coord's first two members in that order.
// The element reads are unchecked, so the caller must have made sure that there are two columns,
// as endpoints_graph does.
std::vector<Coord> coord_rows(const py::detail::unchecked_reference<double, 2>& a) {
    std::vector<Coord> out(static_cast<std::size_t>(a.shape(0)));
    for (py::ssize_t i = 0; i < a.shape(0); ++i) out[static_cast<std::size_t>(i)] = Coord{a(i, 0), a(i, 1)};
    return out;
}

// Row i of both coordinate arrays and entry i of the weights describe the same edge, so all three
// lengths must agree. The c_array parameters let pybind11 convert other number types and layouts
// to contiguous doubles first. Each failed check reaches Python as ValueError.
std::shared_ptr<ArrayGraph> endpoints_graph(const c_array& src_in, const c_array& tgt_in, const c_array& w_in,
                                            std::int32_t precision, bool directed) {
    // Dimension checks come first, all three, before any shape is compared.
    const auto src = src_in.unchecked<2>();
    // An empty Python list becomes a one-dimensional array and fails here; an edgeless input needs
    // shape (0, 2).
    const auto tgt = tgt_in.unchecked<2>();
    const auto w = w_in.unchecked<1>();
    const py::ssize_t n = src.shape(0);
    if (src.shape(1) != 2) throw std::invalid_argument("graph_from_endpoints: src_coords must have 2 columns");
    if (tgt.shape(1) != 2) throw std::invalid_argument("graph_from_endpoints: tgt_coords must have 2 columns");
    // Three source rows against two target rows give "tgt_coords has 2 rows, src_coords has 3".
    if (tgt.shape(0) != n)
        throw std::invalid_argument("graph_from_endpoints: tgt_coords has " + std::to_string(tgt.shape(0)) +
                                    " rows, src_coords has " + std::to_string(n));
    if (w.shape(0) != n)
        throw std::invalid_argument("graph_from_endpoints: weights has " + std::to_string(w.shape(0)) +
                                    " entries, src_coords has " + std::to_string(n) + " rows");
    // Reads the weights as one plain pointer range, which is valid only because c_array guarantees
    // contiguous storage; a strided array would need element-wise reads. With n = 0 the range is
    // empty.
    std::vector<double> weights(w.data(0), w.data(0) + n);
    return graph_from_endpoints(coord_rows(src), coord_rows(tgt), weights, precision, directed);
}

}  // namespace

void bind_block_13(py::module_& m) {
    // simplify_edge_geometry (bind_block_13_geometry) is registered just before this.
    m.def("graph_from_endpoints", &endpoints_graph, py::arg("src_coords"), py::arg("tgt_coords"),
          py::arg("weights"), py::arg("precision"), py::arg("directed"),
          "Build a Graph from per-edge endpoint (lat, lon) arrays, snapping shared nodes.");
}

void bind_block_24(py::module_& m) {
    // There is no bound constructor, so Python gets a report from snap_quality only as a finished,
    // read-only object.
    py::class_<SnapQualityReport>(m, "SnapQualityReport")
        .def_readonly("total", &SnapQualityReport::total)
        .def_readonly("succeeded", &SnapQualityReport::succeeded)
        .def_readonly("failed", &SnapQualityReport::failed)
        .def_readonly("exact_node", &SnapQualityReport::exact_node)
        .def_readonly("warned", &SnapQualityReport::warned)
        .def_readonly("p50_distance_m", &SnapQualityReport::p50_distance_m)
        .def_readonly("p90_distance_m", &SnapQualityReport::p90_distance_m)
        .def_readonly("p95_distance_m", &SnapQualityReport::p95_distance_m)
        .def_readonly("p99_distance_m", &SnapQualityReport::p99_distance_m)
        .def_readonly("max_distance_m", &SnapQualityReport::max_distance_m);
    // SnapResult has no Python class: only an empty list converts.
    m.def("snap_quality", &snap_quality, py::arg("results"), py::arg("warn_threshold_m") = 200.0,
          "Generate snap quality report from batch results");
}

void bind_block_34(py::module_& m) {
    // The values are not exported to the module, so Python writes SamplingStrategy.UNIFORM_RANDOM.
    // It is registered ahead of SamplerConfig, which has a strategy field.
    py::enum_<SamplingStrategy>(m, "SamplingStrategy")
        .value("UNIFORM_RANDOM", SamplingStrategy::UNIFORM_RANDOM)
        .value("STRATIFIED_BY_CLASS", SamplingStrategy::STRATIFIED_BY_CLASS)
        .value("IMPORTANCE_WEIGHTED", SamplingStrategy::IMPORTANCE_WEIGHTED)
        .value("SPATIALLY_STRATIFIED", SamplingStrategy::SPATIALLY_STRATIFIED)
        .value("CLUSTER_DISPERSED", SamplingStrategy::CLUSTER_DISPERSED);
    // Containers converted by stl.h are copied on each read, so changing a list obtained from such
    // a field does not reach the config; assign a whole new list instead.
    py::class_<SamplerConfig>(m, "SamplerConfig")
        .def(py::init<>())
        .def_readwrite("strategy", &SamplerConfig::strategy)
        .def_readwrite("target_count", &SamplerConfig::target_count)
        .def_readwrite("weights", &SamplerConfig::weights)
        .def_readwrite("proportional", &SamplerConfig::proportional)
        .def_readwrite("grid_rows", &SamplerConfig::grid_rows)
        .def_readwrite("grid_cols", &SamplerConfig::grid_cols)
        .def_readwrite("min_spacing_m", &SamplerConfig::min_spacing_m)
        .def_readwrite("seed", &SamplerConfig::seed);
    // keep_alive<1, 2> ties the graph (argument 2) to the new sampler (argument 1): the
    // constructor takes the graph by reference, and Python could otherwise free it while the
    // sampler is still in use.
    py::class_<EdgeSampler>(m, "EdgeSampler")
        .def(py::init<const ArrayGraph&>(), py::arg("graph").none(false), py::keep_alive<1, 2>())
        .def("sample", &EdgeSampler::sample, py::arg("config").none(false))
        .def("sample_pairs", &EdgeSampler::sample_pairs, py::arg("config").none(false));
}

}  // namespace tarvik::py_bind
