#include "hook.hpp"
#include "structure/bridges.hpp"

using namespace tarvik;

TARVIK_HOOK(structure_bridges) {
    m.def("find_bridges", [](const ArrayGraph& g) {
        BridgeResult r = find_bridges(g);
        return py::make_tuple(r.bridges, r.costs);
    });
}
