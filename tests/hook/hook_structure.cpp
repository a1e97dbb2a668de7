#include "hook.hpp"
#include "structure/bridges.hpp"

using namespace tarvik;

TARVIK_HOOK(structure_bridges) {
    m.def("find_bridges", [](const ArrayGraph& g) {
        BridgeResult r = find_bridges(g);
        return py::make_tuple(r.bridges, r.costs);
    });
}

TARVIK_HOOK(structure_classify) {
    // Python can only make filters that hold a predicate; this one holds none.
    m.def("classify_with_empty_filter", [](const ArrayGraph& g) {
        return classify_bridges(g, EdgeFilter{}).bridges;
    });
}
