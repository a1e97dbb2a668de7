/*
 * Opens the contraction hierarchy code to tests at several depths: whole builds, single witness
 * searches and node priorities, and queries over hand-made records. Hooks that return a hierarchy
 * go through one converter, so built and loaded records have the same dict layout and can be
 * compared key by key. The low-level hooks set up fresh builder state on each call, so no call
 * depends on an earlier one.
 */
#include "ch/builder.hpp"
#include "ch/ch_file.hpp"
#include "ch/landmarks.hpp"
#include "ch/contraction.hpp"
#include "ch/query.hpp"
#include "core/graph.hpp"
#include "hook.hpp"

using namespace tarvik;

namespace {

// Flattens a hierarchy into a dict whose keys repeat the field names, which lets a test compare
// two records field by field.
py::dict record_arrays(const ContractionResult& ch) {
    py::dict d;
    d["num_nodes"] = ch.num_nodes;
    d["up_offsets"] = ch.up_offsets;
    d["up_targets"] = ch.up_targets;
    d["up_weights"] = ch.up_weights;
    d["up_middle"] = ch.up_middle;
    d["down_offsets"] = ch.down_offsets;
    d["down_targets"] = ch.down_targets;
    d["down_weights"] = ch.down_weights;
    d["down_middle"] = ch.down_middle;
    d["level"] = ch.level;
    d["order"] = ch.order;
    py::dict middles;
    // The 64-bit arc key becomes a Python int as it stands, not split into its two nodes.
    for (const auto& [k, m] : ch.arc_middle) middles[py::int_(k)] = m;
    d["arc_middle"] = middles;
    return d;
}

}  // namespace

TARVIK_HOOK(ch) {
    m.def("ch_arrays", &record_arrays);
    // The loaded record is a temporary that lives until the end of this full expression, so the
    // conversion finishes before it is destroyed.
    m.def("ch_load_mmap", [](const std::string& path) { return record_arrays(load_ch_mmap(path)); });
    m.def("landmark_tables", [](const LandmarkData& lm) {
        return py::make_tuple(lm.dist_from_landmark, lm.dist_to_landmark);
    });
    m.def("ch_check", [](const ContractionResult& ch) { return check_contraction_result(ch); });
    // Builds with the native defaults and records every progress report.
    m.def("build_ch_progress", [](const ArrayGraph& g, bool parallel, std::uint32_t batch_size, unsigned workers) {
        CHBuildConfig cfg;
        cfg.parallel = parallel;
        cfg.batch_size = batch_size;
        std::vector<int> calls;
        auto report = [&](int p) { calls.push_back(p); };
        // The parallel builder is called directly because that call takes a worker count. In the
        // sequential case workers has no effect. Both paths append their progress values to the
        // same list, in the order reported.
        ContractionResult ch = parallel ? ch_detail::build_ch_parallel(g, cfg, report, workers) : build_ch(g, cfg, report);
        return py::make_tuple(record_arrays(ch), calls);
    });
    // A parallel build's phase times (seconds) and pass count.
    m.def("parallel_build_phases", [](const ArrayGraph& g) {
        ch_detail::ParallelBuildPhases p;
        // The hierarchy itself is dropped and no progress callback is given: the call is made only
        // for the timings it writes through the last pointer.
        ch_detail::build_ch_parallel(g, CHBuildConfig{}, {}, 0, &p);
        py::dict d;
        d["setup"] = p.setup;
        d["priorities_run"] = p.priorities_run;
        d["select"] = p.select;
        d["searches_run"] = p.searches_run;
        d["contract"] = p.contract;
        d["refresh_run"] = p.refresh_run;
        d["assembly"] = p.assembly;
        d["passes"] = p.passes;
        return d;
    });
    m.def("witness_search", [](const ArrayGraph& g, std::uint32_t s, std::uint32_t t, std::uint32_t avoid,
                               std::uint32_t limit, double bound) {
        ch_detail::ContractionBuilder b;
        // Must come before the workspace, which is sized from b.n.
        ch_detail::init_builder_state(b, g);
        ch_detail::WitnessWorkspace ws(b.n);
        const bool found = ch_detail::witness_search(b, ws, s, t, avoid, limit, bound);
        // Tells whether the search left its workspace ready for reuse: heap and touched list
        // empty, and every distance back at INF_DISTANCE. A single leftover value makes it false,
        // whether or not a witness was found.
        bool clean = ws.heap.empty() && ws.touched.empty();
        for (double d : ws.dist) clean = clean && d == INF_DISTANCE;
        return py::make_tuple(found, clean);
    });
    m.def("node_priority", [](const ArrayGraph& g, std::uint32_t v, std::uint32_t deleted, std::uint32_t level) {
        ch_detail::ContractionBuilder b;
        ch_detail::init_builder_state(b, g);
        ch_detail::WitnessWorkspace ws(b.n);
        // The deleted count and level come from the caller instead of a running contraction, so a
        // test can try values on an untouched graph.
        return ch_detail::node_priority(b, ws, v, deleted, level, CHBuildConfig{});
    });
    // Queries over a record given as arrays (for records no builder would make).
    m.def("unpack_edge_with_middles", [](std::uint32_t n, const std::vector<std::uint32_t>& level,
                                         const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>& middles,
                                         std::uint32_t u, std::uint32_t v) {
        ContractionResult ch;
        // All-zero offsets give every node an empty arc range, so the record holds only levels and
        // middles. For n = 3 both arrays are {0, 0, 0, 0}.
        ch.num_nodes = n;
        ch.up_offsets.assign(n + 1, 0);
        ch.down_offsets.assign(n + 1, 0);
        ch.level = level;
        for (auto [a, b, mid] : middles) ch.arc_middle.append(edge_key(a, b), mid);
        // Closes the list of middles after the last append and before the query is built on the
        // record.
        ch.arc_middle.finish();
        CHQuery q(ch);
        // The path already holds the start node u when it is passed in.
        std::vector<std::uint32_t> path{u};
        q.unpack_edge(u, v, path);
        return path;
    });
}
