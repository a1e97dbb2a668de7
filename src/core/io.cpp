#include "core/io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace tarvik {

namespace io {

namespace {
// The largest element count any array of `elem_size`-byte records can hold.
std::uint64_t max_count(std::size_t elem_size) {
    return static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / elem_size;
}
[[noreturn]] void throw_too_long(std::uint64_t n) {
    throw std::length_error("Invalid vector size: " + std::to_string(n) + " elements exceed the largest possible array");
}

std::string open_write_message(const std::string& path) { return "Cannot open file for writing: " + path; }
std::string failed_write_message(const std::string& path) { return "Failed to write file: " + path; }

// Flushes and closes; false when any write, the flush or the close failed.
bool flush_and_close(std::ofstream& out) {
    out.flush();
    const bool written = static_cast<bool>(out);
    out.close();
    return written && !out.fail();
}
}  // namespace

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

namespace {
using FdBuf = __gnu_cxx::stdio_filebuf<char>;
}  // namespace

InputFile::InputFile() : std::istream(nullptr) {}

InputFile::InputFile(int fd) : std::istream(nullptr) {
    std::unique_ptr<FdBuf> buf;
    try {
        buf = std::make_unique<FdBuf>(fd, std::ios::in | std::ios::binary);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (!buf->is_open()) {
        ::close(fd);
        return;
    }
    buf_ = std::move(buf);
    rdbuf(buf_.get());
}

InputFile::InputFile(InputFile&& other) noexcept : std::istream(std::move(other)), buf_(std::move(other.buf_)) {
    set_rdbuf(buf_.get());
    other.set_rdbuf(nullptr);
    other.setstate(std::ios::badbit);
}

InputFile::~InputFile() = default;

bool InputFile::is_open() const { return buf_ && static_cast<FdBuf*>(buf_.get())->is_open(); }

void InputFile::close() {
    if (buf_) static_cast<FdBuf*>(buf_.get())->close();
}

int open_regular_file(const std::string& path, OpenStatus& status) {
    int fd;
    while ((fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        status = OpenStatus::cannot_open;
        return -1;
    }
    struct stat st {};
    const int flags = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fcntl(fd, F_GETFL) : -1;
    // Also a descriptor whose type or flags cannot be had is refused: nothing is known about it.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        status = OpenStatus::not_regular;
        return -1;
    }
    status = OpenStatus::opened;
    return fd;
}

InputFile open_input_file(const std::string& path) {
    check_path(path);
    OpenStatus status;
    const int fd = open_regular_file(path, status);
    return fd < 0 ? InputFile() : InputFile(fd);
}

std::ofstream open_for_writing(const std::string& path) {
    check_path(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(open_write_message(path));
    return out;
}

InputFile open_for_reading(const std::string& path) {
    return open_for_reading(path, "Cannot open file for reading: " + path);
}

InputFile open_for_reading(const std::string& path, const std::string& open_failure_message) {
    InputFile in = open_input_file(path);
    if (!in.is_open()) throw std::runtime_error(open_failure_message);
    return in;
}

void check_magic(std::istream& in, const char (&magic)[5]) {
    char got[4];
    if (!read_raw(in, got, 4) || std::memcmp(got, magic, 4) != 0)
        throw std::runtime_error(std::string("Invalid magic: expected ") + magic);
}

std::uint32_t read_u32(std::istream& in) {
    std::uint32_t v = 0;
    if (!read_raw(in, &v, sizeof v)) throw std::runtime_error("Failed to read uint32");
    return v;
}

bool read_raw(std::istream& in, void* dst, std::size_t bytes) {
    if (bytes == 0) return static_cast<bool>(in);
    in.read(static_cast<char*>(dst), static_cast<std::streamsize>(bytes));
    return in && static_cast<std::size_t>(in.gcount()) == bytes;
}

std::optional<std::uint64_t> bytes_left(std::istream& in) {
    if (!in) return std::nullopt;
    const std::streampos here = in.tellg();
    if (here == std::streampos(-1)) {
        in.clear();
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.clear();
    in.seekg(here);
    if (end == std::streampos(-1) || !in) {
        in.clear();
        in.seekg(here);
        return std::nullopt;
    }
    return end >= here ? static_cast<std::uint64_t>(end - here) : 0;
}

namespace detail {

void throw_short_data() { throw std::runtime_error("Failed to read vector data"); }

std::uint64_t read_count(std::istream& in, std::size_t elem_size, bool& size_known) {
    std::uint64_t n = 0;
    if (!read_raw(in, &n, sizeof n)) throw std::runtime_error("Failed to read vector size");
    if (n > max_count(elem_size)) throw_too_long(n);
    const std::optional<std::uint64_t> left = bytes_left(in);
    size_known = left.has_value();
    // n <= (2^63 - 1) / elem_size, so the product cannot overflow.
    if (left && n * elem_size > *left) throw_short_data();
    return n;
}

}  // namespace detail

std::uint64_t read_count(std::istream& in, std::size_t elem_size) {
    bool known = false;
    return detail::read_count(in, elem_size, known);
}

void write_magic(std::ostream& out, const char (&magic)[5]) { write_raw(out, magic, 4); }

void write_u32(std::ostream& out, std::uint32_t value) { write_raw(out, &value, sizeof value); }

void write_raw(std::ostream& out, const void* src, std::size_t bytes) {
    if (bytes) out.write(static_cast<const char*>(src), static_cast<std::streamsize>(bytes));
}

void finish_writing(std::ofstream& out, const std::string& path) {
    if (!flush_and_close(out)) throw std::runtime_error(failed_write_message(path));
}

}  // namespace io

// --- MappedFile ---------------------------------------------------------------------------------

MappedFile MappedFile::open(const std::string& path) {
    io::check_path(path);
    // Non-blocking, so that a FIFO opens at once (and is then refused as empty) instead of waiting
    // for a writer; regular files ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("MappedFile: cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("MappedFile: fstat failed: ") + std::strerror(err));
    }
    if (st.st_size == 0) {
        ::close(fd);
        throw std::runtime_error("MappedFile: file is empty: " + path);
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int err = errno;
    ::close(fd);  // the mapping keeps the file referenced
    if (p == MAP_FAILED) throw std::runtime_error(std::string("MappedFile: mmap failed: ") + std::strerror(err));
    (void)::madvise(p, size, MADV_SEQUENTIAL);  // the readers walk it once front to back
    return MappedFile(static_cast<const unsigned char*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this == &other) return *this;
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

void MappedCursor::check_count(std::uint64_t n, std::size_t elem_size) const {
    if (n > io::max_count(elem_size)) io::throw_too_long(n);
}

}  // namespace tarvik
