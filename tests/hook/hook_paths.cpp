// Native-only parts of the shortest-path code: the heap.
#include "core/dijkstra.hpp"
#include "hook.hpp"

using namespace tarvik;

TARVIK_HOOK(core_paths) {
    // Runs a script of heap operations: ("push", node, key), ("pop",), ("clear",).
    // Returns the popped (node, key) pairs and the storage capacity after each operation.
    m.def("four_heap_run", [](const std::vector<std::tuple<std::string, std::uint32_t, double>>& ops) {
        FourHeap h;
        std::vector<std::pair<std::uint32_t, double>> popped;
        std::vector<std::size_t> capacity;
        for (const auto& [op, node, key] : ops) {
            if (op == "push") h.push(node, key);
            else if (op == "pop") {
                if (h.empty()) throw std::invalid_argument("four_heap_run: pop on empty heap");
                const auto e = h.pop();
                popped.emplace_back(e.node, e.key);
            } else if (op == "clear") h.clear();
            else if (op == "reserve") h.reserve(node);
            capacity.push_back(h.capacity());
        }
        return py::make_tuple(popped, capacity);
    });
}
