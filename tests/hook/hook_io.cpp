// Binary-file primitives, exercised on files written by the tests.
#include <cstring>
#include <sstream>

#include "core/io.hpp"
#include "hook.hpp"

using namespace tarvik;

namespace {

template <class T>
py::tuple read_one(std::istream& in) {
    auto v = io::read_vec<T>(in);
    py::list out;
    for (const T& x : v) {
        if constexpr (std::is_same_v<T, CompactEdge>)
            out.append(py::make_tuple(x.target, x.weight));
        else
            out.append(x);
    }
    return py::make_tuple(out, static_cast<long long>(in.tellg()));
}

// Reads one array of the given kind at `offset`; returns (elements, read position after it).
// `seekable` false feeds the bytes through a stream that cannot report its size.
py::tuple read_vec_at(const std::string& path, const std::string& kind, std::size_t offset, bool seekable) {
    io::InputFile file = io::open_for_reading(path);
    file.seekg(static_cast<std::streamoff>(offset));
    // Stand-in for a pipe: data arrives byte by byte, the size is unknown.
    struct NoSeekBuf : std::streambuf {
        std::istream& src;
        char ch = 0;
        explicit NoSeekBuf(std::istream& s) : src(s) {}
        int_type underflow() override {
            if (!src.get(ch)) return traits_type::eof();
            setg(&ch, &ch, &ch + 1);
            return traits_type::to_int_type(ch);
        }
    };
    NoSeekBuf nsb(file);
    std::istream nonseek(&nsb);
    std::istream& in = seekable ? static_cast<std::istream&>(file) : nonseek;
    if (kind == "u32") return read_one<std::uint32_t>(in);
    if (kind == "u16") return read_one<std::uint16_t>(in);
    if (kind == "f64") return read_one<double>(in);
    if (kind == "compact") return read_one<CompactEdge>(in);
    throw std::invalid_argument("read_vec_at: unknown kind " + kind);
}

}  // namespace

TARVIK_HOOK(core_io) {
    m.def("read_vec_at", &read_vec_at, py::arg("path"), py::arg("kind"), py::arg("offset") = 0,
          py::arg("seekable") = true);
    m.def("read_u32_at", [](const std::string& path, std::size_t offset) {
        io::InputFile in = io::open_for_reading(path);
        in.seekg(static_cast<std::streamoff>(offset));
        return io::read_u32(in);
    });
    m.def("check_magic", [](const std::string& path, const std::string& magic) {
        io::InputFile in = io::open_for_reading(path);
        if (magic == "TRVK") io::check_magic(in, "TRVK");
        else if (magic == "TACH") io::check_magic(in, "TACH");
        else throw std::invalid_argument("check_magic: unknown magic");
    });
    m.def("write_u32_vec", [](const std::string& path, const std::vector<std::uint32_t>& v) {
        std::ofstream out = io::open_for_writing(path);
        io::write_magic(out, "TRVK");
        io::write_u32(out, 7);
        io::write_vec(out, v);
        io::finish_writing(out, path);
    });
    // Bytes of a mapped file, plus what moving the mapping does to the source and target.
    m.def("mapped_file", [](const std::string& path) {
        MappedFile f = MappedFile::open(path);
        const std::string bytes(reinterpret_cast<const char*>(f.data()), f.size());
        const unsigned char* data = f.data();
        MappedFile moved(std::move(f));
        const bool source_emptied = f.data() == nullptr && f.size() == 0;  // NOLINT(bugprone-use-after-move)
        const bool target_took = moved.data() == data;
        MappedFile assigned;
        assigned = std::move(moved);
        const bool assign_took = assigned.data() == data && moved.data() == nullptr && moved.size() == 0;
        MappedFile& self = assigned;
        assigned = std::move(self);
        const bool self_kept = assigned.data() == data && assigned.size() == bytes.size();
        // Assigning over a live mapping releases the old one and takes the new one.
        MappedFile other = MappedFile::open(path);
        assigned = std::move(other);
        const bool reassigned = assigned.size() == bytes.size() &&
                                std::memcmp(assigned.data(), bytes.data(), bytes.size()) == 0;
        py::dict d;
        d["content"] = py::bytes(bytes);
        d["source_emptied"] = source_emptied;
        d["target_took"] = target_took;
        d["assign_took"] = assign_took;
        d["self_kept"] = self_kept;
        d["reassigned"] = reassigned;
        return d;
    });
    m.def("mapped_cursor_read", [](const std::string& path, std::size_t skip) {
        MappedFile f = MappedFile::open(path);
        MappedCursor c(f, "test: unexpected EOF");
        c.take(skip);
        auto v = c.read_vec<std::uint32_t>();
        return py::make_tuple(v, c.position());
    });
}
