#include "core/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/write_file.hpp"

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

ReadError::ReadError(int error) : std::system_error(error, std::system_category(), "read failed") {}

namespace {

// Buffered reading from a descriptor it owns. Written here rather than taken from the C++ library
// (stdio_filebuf) so that every read of every reader goes through the one ::read call below, whose
// failure raises ReadError (and which the test module can fail on purpose).
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd), buffer_(kBlock) { drop_buffer(); }
    FdBuf(const FdBuf&) = delete;
    FdBuf& operator=(const FdBuf&) = delete;
    ~FdBuf() override { close(); }

    int fd() const { return fd_; }
    void close() {
        if (fd_ < 0) return;
        // No retry on EINTR: Linux has released the descriptor by then. A reader has its bytes.
        (void)::close(fd_);
        fd_ = -1;
        drop_buffer();
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const std::size_t got = read_some(buffer_.data(), buffer_.size());
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
    }

    // Large reads go straight into the caller's memory once the buffered bytes are taken.
    std::streamsize xsgetn(char* out, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            const std::streamsize buffered = egptr() - gptr();
            if (buffered > 0) {
                const std::streamsize take = std::min(buffered, count - done);
                std::memcpy(out + done, gptr(), static_cast<std::size_t>(take));
                gbump(static_cast<int>(take));
                done += take;
                continue;
            }
            const auto left = static_cast<std::size_t>(count - done);
            if (left < buffer_.size()) {
                if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
                continue;
            }
            const std::size_t got = read_some(out + done, left);
            if (got == 0) break;
            done += static_cast<std::streamsize>(got);
        }
        return done;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        if (fd_ < 0) return pos_type(off_type(-1));
        const off_type buffered = egptr() - gptr();
        if (dir == std::ios_base::cur && off == 0) {  // tellg: the buffered bytes stay
            const off_t at = ::lseek(fd_, 0, SEEK_CUR);
            return at < 0 ? pos_type(off_type(-1)) : pos_type(off_type(at) - buffered);
        }
        if (dir == std::ios_base::cur) off -= buffered;
        const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        const off_t at = ::lseek(fd_, static_cast<off_t>(off), whence);
        if (at < 0) return pos_type(off_type(-1));
        drop_buffer();
        return pos_type(off_type(at));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    static constexpr std::size_t kBlock = std::size_t{1} << 16;

    void drop_buffer() { setg(buffer_.data(), buffer_.data(), buffer_.data()); }

    // Up to `size` bytes; 0 at the end of the file. ReadError where the system fails the read.
    std::size_t read_some(char* into, std::size_t size) {
        if (fd_ < 0) return 0;
        for (;;) {
            const ssize_t n = ::read(fd_, into, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw ReadError(errno);
        }
    }

    int fd_;
    std::vector<char> buffer_;
};

// A descriptor closed when it goes out of scope, unless released.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int err = errno;  // what failed before is what the caller reports
            ::close(fd_);
            errno = err;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int open_retrying(const char* name, int flags) {
    int fd;
    while ((fd = ::open(name, flags)) < 0 && errno == EINTR) {
    }
    return fd;
}

}  // namespace

std::chrono::seconds lease_break_time() {
    long seconds = 45;  // the kernel's default, where /proc cannot tell
    if (std::FILE* f = std::fopen("/proc/sys/fs/lease-break-time", "re")) {
        long v = 0;
        if (std::fscanf(f, "%ld", &v) == 1 && v >= 0) seconds = v;
        std::fclose(f);
    }
    return std::chrono::seconds(seconds);
}

namespace {

// open(name, flags | O_NONBLOCK), which a FIFO cannot make wait for a writer, yet which waits for a
// lease on a regular file as a blocking open() would: the first attempt (EWOULDBLOCK) starts
// breaking the lease, and the next ones, a few milliseconds apart, find when the holder has let go,
// for at most the system's lease-break-time and a second. In turns rather than in one blocking
// open(), so that the signal check runs meanwhile (Ctrl-C; a handler of the process's own that lets
// its lease go), as it runs while a save waits for a lease (core/write_file.cpp); the interpreter's
// other threads run too (io::Waiting).
int open_waiting_for_lease(const char* name, int flags) {
    flags |= O_NONBLOCK;
    int fd = open_retrying(name, flags);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    const auto until = std::chrono::steady_clock::now() + lease_break_time() + std::chrono::seconds(1);
    Waiting waiting;
    waiting.begin();
    for (int pause = 1;; pause = std::min(2 * pause, 20)) {
        (void)::poll(nullptr, 0, pause);
        run_signal_check();
        fd = open_retrying(name, flags);
        if (fd >= 0 || errno != EWOULDBLOCK || std::chrono::steady_clock::now() > until) return fd;
    }
}

// What opening a looked-at file for reading came to.
enum class Reopen { opened, failed, changed };

// Opens for reading the file `pinned` designates (an O_PATH descriptor whose file `st` describes):
// through /proc/self/fd, which reaches that very file whatever its name now holds; where /proc
// cannot serve, through the name, kept only while it is still that file (`changed` otherwise).
Reopen reopen_for_reading(int pinned, const struct stat& st, const std::string& path, OwnedFd& out) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    char through[48];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d", pinned);
    struct stat got {};
    out.reset(open_waiting_for_lease(through, kFlags));
    if (out.get() >= 0) {
        if (::fstat(out.get(), &got) == 0 && same_file(got, st)) return Reopen::opened;
        out.reset();
    } else {
        // Where the link leads to the pinned file, the refusal (EACCES, ...) was the kernel's
        // decision on that file.
        const int error = errno;
        if (::stat(through, &got) == 0 && same_file(got, st)) {
            errno = error;
            return Reopen::failed;
        }
    }
    out.reset(open_waiting_for_lease(path.c_str(), kFlags));
    if (out.get() < 0) return Reopen::failed;
    if (::fstat(out.get(), &got) == 0 && same_file(got, st)) return Reopen::opened;
    out.reset();
    return Reopen::changed;
}

// How often a path whose file changes between the look and the open (where /proc cannot serve) is
// looked at again.
constexpr int kLooks = 4;

}  // namespace

InputFile::InputFile() : std::istream(nullptr) {}

InputFile::InputFile(int fd) : std::istream(nullptr) {
    std::unique_ptr<FdBuf> buf;
    try {
        buf = std::make_unique<FdBuf>(fd);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        throw;
    }
    if (fd < 0) return;
    buf_ = std::move(buf);
    rdbuf(buf_.get());
}

InputFile::InputFile(InputFile&& other) noexcept : std::istream(std::move(other)), buf_(std::move(other.buf_)) {
    set_rdbuf(buf_.get());
    other.set_rdbuf(nullptr);
    other.setstate(std::ios::badbit);
}

InputFile::~InputFile() = default;

bool InputFile::is_open() const { return fd() >= 0; }

int InputFile::fd() const { return buf_ ? static_cast<FdBuf*>(buf_.get())->fd() : -1; }

void InputFile::close() {
    if (buf_) static_cast<FdBuf*>(buf_.get())->close();
}

int open_regular_file(const std::string& path, OpenStatus& status) {
    for (int look = 1;; ++look) {
        OwnedFd pinned(open_retrying(path.c_str(), O_PATH | O_CLOEXEC));
        if (pinned.get() < 0) {
            status = OpenStatus::cannot_open;
            return -1;
        }
        struct stat st {};
        // Also a descriptor whose type cannot be had is refused: nothing is known about it.
        if (::fstat(pinned.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            status = OpenStatus::not_regular;
            return -1;
        }
        OwnedFd fd;
        const Reopen how = reopen_for_reading(pinned.get(), st, path, fd);
        if (how == Reopen::changed && look < kLooks) continue;
        if (how != Reopen::opened) {
            if (how == Reopen::changed) errno = EAGAIN;
            status = OpenStatus::cannot_open;
            return -1;
        }
        // Blocking reads again: a regular file never asks to be waited for, but a reader should
        // not have to handle EAGAIN.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            status = OpenStatus::not_regular;
            return -1;
        }
        status = OpenStatus::opened;
        return fd.release();
    }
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
    const auto cannot_open = [&](int error) {
        return std::runtime_error("MappedFile: cannot open " + path + ": " + std::strerror(error));
    };
    const auto fstat_failed = [](int error) {
        return std::runtime_error(std::string("MappedFile: fstat failed: ") + std::strerror(error));
    };
    io::OwnedFd pinned(io::open_retrying(path.c_str(), O_PATH | O_CLOEXEC));
    if (pinned.get() < 0) throw cannot_open(errno);
    struct stat st {};
    if (::fstat(pinned.get(), &st) != 0) throw fstat_failed(errno);
    // A FIFO or a device reports size 0 and is refused as empty before it is ever opened; a
    // directory is opened and refused by mmap.
    if (st.st_size == 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        throw std::runtime_error("MappedFile: file is empty: " + path);
    io::OwnedFd fd;
    const io::Reopen how = io::reopen_for_reading(pinned.get(), st, path, fd);
    if (how != io::Reopen::opened) throw cannot_open(how == io::Reopen::changed ? EAGAIN : errno);
    pinned.reset();
    if (::fstat(fd.get(), &st) != 0) throw fstat_failed(errno);
    if (st.st_size == 0) throw std::runtime_error("MappedFile: file is empty: " + path);
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    const int err = errno;
    fd.reset();  // the mapping keeps the file referenced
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
