// Text-record readers of the network loaders, for tests against Python re-implementations.
#include <sstream>
#include <string>

#include "hook.hpp"
#include "loaders/caida_itdk.hpp"
#include "loaders/gtfs.hpp"
#include "loaders/openflights.hpp"
#include "loaders/text_fields.hpp"

TARVIK_HOOK(loaders) {
    m.def("split_csv_line", [](const py::bytes& line) {
        py::list out;
        // Fields go back as bytes because pybind11 would decode a std::string as UTF-8 and raise
        // on input that is not valid UTF-8.
        for (const std::string& f : tarvik::split_csv_line(std::string(line))) out.append(py::bytes(f));
        return out;
    });
    // Every record of the text, as lists of bytes fields.
    m.def("read_csv_records", [](const py::bytes& text) {
        // The braces matter: with parentheses this line would declare a function instead of a
        // stream.
        std::istringstream in{std::string(text)};
        // Reused for every record, so each one is copied into its own list before the next read.
        std::vector<std::string> fields;
        py::list records;
        while (tarvik::read_csv_record(in, fields)) {
            py::list rec;
            for (const std::string& f : fields) rec.append(py::bytes(f));
            records.append(rec);
        }
        return records;
    });
    m.def("parse_gtfs_time", [](const std::string& text) -> py::object {
        std::int64_t s = -1;
        // Failure becomes None, which keeps it distinct from a parsed time of 0; the initial -1 is
        // not returned on that path.
        if (!tarvik::parse_gtfs_time(text, s)) return py::none();
        return py::int_(s);
    });
    m.def("gtfs_path", &tarvik::gtfs_path);
    m.def("itdk_node_token", [](const std::string& token) { return std::string(tarvik::itdk_node_token(token)); });
    m.def("parse_double_prefix", [](const std::string& text) -> py::object {
        double v = 0.0;
        if (!tarvik::parse_double_prefix(text, v)) return py::none();
        return py::float_(v);
    });
}
