// Text repair and the whole-file writer, checked against Python's own decoder and file system.
#include <stdexcept>
#include <string>

#include "core/io.hpp"
#include "core/write_file.hpp"
#include "core/utf8.hpp"
#include "hook.hpp"

using namespace tarvik;

TARVIK_HOOK(hardening) {
    m.def("valid_utf8", [](const py::bytes& b) { return py::bytes(valid_utf8(std::string(b))); });
    m.def("is_valid_utf8", [](const py::bytes& b) { return is_valid_utf8(std::string(b)); });
    // Writes `data` to `path` through io::write_file; with `fail_after` >= 0 the body throws after
    // writing that many bytes, as a writer that meets bad data half-way would. `during`, when given,
    // is called as the body begins, with the temporary file made: what others do meanwhile.
    m.def("write_file", [](const std::string& path, const py::bytes& data, long long fail_after,
                           const py::object& during) {
        const std::string bytes(data);
        io::write_file(path, [&](std::ostream& out) {
            if (!during.is_none()) during();
            if (fail_after < 0) {
                io::write_raw(out, bytes.data(), bytes.size());
                return;
            }
            io::write_raw(out, bytes.data(), std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(fail_after)));
            throw std::runtime_error("writer gave up");
        });
    }, py::arg("path"), py::arg("data"), py::arg("fail_after") = -1, py::arg("during") = py::none());
}
