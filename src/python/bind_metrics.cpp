/*
 * Exposes graph metrics to Python through pybind11: algebraic, natural and Kirchhoff connectivity
 * measures, edge betweenness and a capacity-weighted edge importance. Settings come in as config
 * objects that Python builds and edits, and betweenness results go back as read-only records. The
 * functions that take a config object copy it under the interpreter lock and then release the lock
 * for the computation. Config classes are registered before the functions that use them as
 * defaults, because pybind11 converts a default argument to a Python object while the function is
 * being defined.
 */
#include <pybind11/stl.h>

#include "core/graph.hpp"
#include "metrics/betweenness.hpp"
#include "metrics/fiedler.hpp"
#include "metrics/spectral.hpp"
#include "python/bindings.hpp"

namespace tarvik::py_bind {

void bind_block_11(py::module_& m) {
    // The call guard spans only the C++ call: arguments are converted before it starts, and the
    // result after the lock is back.
    m.def("algebraic_connectivity", &algebraic_connectivity, py::arg("graph").none(false),
          py::call_guard<release_lock>(),
          "Compute Fiedler value (second smallest eigenvalue of Laplacian)");

    py::class_<BetweennessConfig>(m, "BetweennessConfig")
        .def(py::init<>())
        .def_readwrite("sample_sources", &BetweennessConfig::sample_sources)
        .def_readwrite("range_limit", &BetweennessConfig::range_limit)
        .def_readwrite("seed", &BetweennessConfig::seed)
        .def_readwrite("deterministic", &BetweennessConfig::deterministic)
        .def_readwrite("edge_capacity", &BetweennessConfig::edge_capacity,
                       "Optional per-edge capacity (CSR order); when set, the result's `criticality` = "
                       "betweenness / capacity is populated.");

    // No init is bound, so Python receives this record from C++ but cannot construct one or
    // reassign its fields.
    py::class_<BetweennessResult>(m, "BetweennessResult")
        .def_readonly("edge_scores", &BetweennessResult::edge_scores)
        .def_readonly("node_scores", &BetweennessResult::node_scores)
        .def_readonly("sources_used", &BetweennessResult::sources_used)
        .def_readonly("criticality", &BetweennessResult::criticality,
                      "Capacity-normalized betweenness (load/capacity); empty unless "
                      "BetweennessConfig.edge_capacity was supplied.");

    m.def(
        "edge_betweenness",
        [](const ArrayGraph& graph, const BetweennessConfig& config) {
            BetweennessConfig copy = config;  // taken while the interpreter lock is still held
            // Declared after the copy, so it is destroyed first: the lock is held again before the
            // copy is freed and the result is converted.
            release_lock release;
            // Moving from the private copy leaves intact the caller's config, or the single
            // default object shared by calls that omit it.
            return edge_betweenness(graph, std::move(copy));
        },
        py::arg("graph").none(false), py::arg("config").none(false) = BetweennessConfig{},
        "Compute edge betweenness centrality via Brandes' algorithm");
}

void bind_block_14(py::module_& m) {
    // No call guard is given, so the binding itself keeps the interpreter lock during this call.
    m.def("capacity_weighted_importance", &capacity_weighted_importance, py::arg("betweenness").none(false),
          py::arg("capacity"),
          "Capacity-weighted edge importance = betweenness x capacity (CSR edge order). Ranks high-throughput "
          "corridors above low-capacity streets of equal betweenness. Complements BetweennessResult.criticality "
          "(betweenness / capacity).");

    py::class_<KirchhoffConfig>(m, "KirchhoffConfig")
        .def(py::init<>())
        .def_readwrite("num_probes", &KirchhoffConfig::num_probes)
        .def_readwrite("seed", &KirchhoffConfig::seed);

    m.def(
        "kirchhoff_index",
        [](const ArrayGraph& graph, const KirchhoffConfig& config) {
            // The copy may be const here because it is passed on as it is, not moved from as in
            // edge_betweenness.
            const KirchhoffConfig copy = config;
            release_lock release;
            return kirchhoff_index(graph, copy);
        },
        py::arg("graph").none(false), py::arg("config").none(false) = KirchhoffConfig{},
        "Compute Kirchhoff index via stochastic trace estimation");

    m.def("natural_connectivity", &natural_connectivity, py::arg("graph").none(false), py::arg("num_probes") = 20u,
          py::arg("lanczos_steps") = 50u, py::arg("seed") = std::uint64_t{42}, py::call_guard<release_lock>(),
          "Compute natural connectivity via stochastic Lanczos quadrature");
}

}  // namespace tarvik::py_bind
