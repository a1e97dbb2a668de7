#include <omp.h>

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "core/team_size.hpp"
#include "core/utf8.hpp"
#include "python/bindings.hpp"

namespace tarvik::py_bind {

namespace {
// The runtime starts a team of the requested size or dies trying: 100000 threads crash inside it
// and 2^31 - 1 makes it abort on a huge allocation. Caps above the runtime's own thread limit, or
// beyond 256 threads (or 8 per processor, whichever is more), only oversubscribe, so they are
// lowered to that bound.
int bounded_thread_count(int n) {
    if (n < 1) return 1;
    const int limit = std::min(omp_get_thread_limit(), std::max(256, 8 * omp_get_num_procs()));
    return std::min(n, std::max(1, limit));
}

// The Python exception type the binding library gives a native error.
PyObject* python_type_of(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return PyExc_MemoryError;
    if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
    if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e) ||
        dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
        return PyExc_ValueError;
    return PyExc_RuntimeError;
}

// A message that quotes bytes of a damaged file may not be UTF-8; the binding library would then
// raise the exception with an empty message. Such messages arrive with the bad bytes replaced;
// every other exception goes on to the library's own translation unchanged.
void translate_ill_formed_message(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::exception& e) {
        if (is_valid_utf8(e.what())) throw;
        const std::string text = valid_utf8(e.what());
        py::detail::handle_nested_exception(e, p);
        py::detail::raise_err(python_type_of(e), text.c_str());
    }
}
}  // namespace

void bind_block_00(py::module_& m) {
    m.doc() = "Tarvik: Graph Routing and Vulnerability Analysis Library";
    py::register_local_exception_translator(translate_ill_formed_message);
}

void bind_block_39(py::module_& m) {
    m.attr("HAS_ARROW") = false;
    m.attr("HAS_OPENMP") = true;
    m.def("max_threads", &max_team_threads,
          "Maximum number of threads the parallel kernels may use.");
    m.def("set_max_threads", [](int n) { omp_set_num_threads(bounded_thread_count(n)); }, py::arg("n"),
          "Cap the threads used by the parallel kernels (>=1). Useful for reproducible runs and to avoid "
          "oversubscription under a process pool.");
}

}  // namespace tarvik::py_bind
