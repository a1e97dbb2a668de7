#include "hook.hpp"

PYBIND11_MODULE(_tarvik_testing, m) {
    m.doc() = "Test-only access to native entry points of _tarvik";
    // Types such as Graph are registered by _tarvik; importing it first lets hooks take them.
    py::module_::import("_tarvik");
    for (auto fn : tarvik::hook::registry()) fn(m);
}
