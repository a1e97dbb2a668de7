// Native-only parts of the shortest-path code: the heap.
#include "core/dijkstra.hpp"
#include "hook.hpp"

using namespace tarvik;

// The script runner reports failures the Python way: pybind11 turns the std::invalid_argument
// thrown below into a ValueError.
TARVIK_HOOK(core_paths) {
    // Runs a script of heap operations: ("push", node, key), ("pop",), ("clear",).
    // Returns the popped (node, key) pairs and the storage capacity after each operation.
    m.def("four_heap_run", [](const std::vector<std::tuple<std::string, std::uint32_t, double>>& ops) {
        // The heap is local to the call, so each script starts from an empty heap and its
        // capacities depend on that script alone.
        FourHeap h;
        std::vector<std::pair<std::uint32_t, double>> popped;
        std::vector<std::size_t> capacity;
        // Each op arrives as a full triple. A pop or clear ignores node and key, and a reserve
        // reads node as the number of entries to reserve.
        for (const auto& [op, node, key] : ops) {
            if (op == "push") h.push(node, key);
            else if (op == "pop") {
                // Checked before h.pop(), so a script that pops too often ends in an exception and
                // returns no partial results.
                if (h.empty()) throw std::invalid_argument("four_heap_run: pop on empty heap");
                const auto e = h.pop();
                popped.emplace_back(e.node, e.key);
            } else if (op == "clear") h.clear();
            else if (op == "reserve") h.reserve(node);
            // Recorded once per op whatever its kind, so capacity[i] belongs to ops[i], while
            // popped grows only on pops: push, push, pop gives three capacities and one pair.
            capacity.push_back(h.capacity());
        }
        return py::make_tuple(popped, capacity);
    });
}

#include "core/graph_file.hpp"
#include "core/lca.hpp"

namespace {

// Coordinates become plain pairs because Python receives lists of tuples here; a graph without
// coordinates gives an empty list.
py::tuple graph_arrays(const ArrayGraph& g) {
    std::vector<std::pair<double, double>> coords;
    for (const Coord& c : g.coords) coords.emplace_back(c.lat, c.lon);
    return py::make_tuple(g.offsets, g.targets, g.weights, coords);
}

}  // namespace

TARVIK_HOOK(core_graph_file) {
    // (offsets, targets, weights, [(lat, lon)]) of a graph file read through the mapping reader.
    m.def("load_graph_mmap", [](const std::string& path) { return graph_arrays(*load_graph_mmap(path)); });
}

TARVIK_HOOK(core_lca) {
    m.def("lca_build", [](const std::vector<std::uint32_t>& parents, const std::vector<std::uint32_t>& depths,
                          std::uint32_t root, std::uint32_t n) {
        // The four arrays are read out of one freshly built structure, so they belong together and
        // can be checked against each other.
        LCA lca(parents, depths, root, n);
        py::dict d;
        d["tour"] = lca.tour();
        d["first"] = lca.first_position();
        d["tour_depths"] = lca.tour_depths();
        d["table"] = lca.sparse_table();
        return d;
    });
    m.def("lca_query", [](const std::vector<std::uint32_t>& parents, const std::vector<std::uint32_t>& depths,
                          std::uint32_t root, std::uint32_t n,
                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
        LCA lca(parents, depths, root, n);
        std::vector<std::uint32_t> out;
        // One structure answers all the pairs, and the answers keep the order of the pairs.
        for (auto [u, v] : pairs) out.push_back(lca.query(u, v));
        return out;
    });
    m.def("lca_rmq", [](const std::vector<std::uint32_t>& parents, const std::vector<std::uint32_t>& depths,
                        std::uint32_t root, std::uint32_t n,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
        LCA lca(parents, depths, root, n);
        std::vector<std::uint32_t> out;
        for (auto [l, r] : ranges) {
            // l may equal r, and r must be an index into the tour; since l <= r, testing r bounds
            // both. With a tour of 5 entries, (2, 4) passes while (2, 5) and (3, 2) throw.
            if (l > r || r >= lca.tour().size()) throw std::invalid_argument("lca_rmq: bad range");
            out.push_back(lca.rmq(l, r));
        }
        return out;
    });
}
