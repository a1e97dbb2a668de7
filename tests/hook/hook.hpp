#pragma once
// Test-only module _tarvik_testing: exposes native entry points that have no Python binding of
// their own, so that pytest can check them against Python oracles. Never installed.
// Each hook file registers itself with TARVIK_HOOK(name) { ... m.def(...) ... }.
// Hooks must not register classes that _tarvik registers; they return plain Python objects.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <vector>

namespace py = pybind11;

namespace tarvik::hook {
namespace py = pybind11;

using HookFn = void (*)(py::module_&);
inline std::vector<HookFn>& registry() {
    static std::vector<HookFn> fns;
    return fns;
}
struct Registrar {
    explicit Registrar(HookFn f) { registry().push_back(f); }
};

}  // namespace tarvik::hook

#define TARVIK_HOOK(name)                                                       \
    static void tarvik_hook_##name(pybind11::module_& m);                       \
    static ::tarvik::hook::Registrar tarvik_hook_reg_##name(&tarvik_hook_##name); \
    static void tarvik_hook_##name(pybind11::module_& m)
