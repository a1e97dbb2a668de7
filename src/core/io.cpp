#include "core/io.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <streambuf>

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

// Most symbolic links the kernel follows in one lookup (MAXSYMLINKS); open() fails a longer chain
// with ELOOP, as it does a loop.
constexpr int kMaxLinkHops = 40;

// The folder of `path` with its trailing '/', or "" for a name in the working directory.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether `folder` ("" for the working folder) lies on procfs, where a symbolic link such as
// /proc/self/fd/1 does not hold a path to follow: it designates an open file (a pipe, a socket, a
// file since renamed or deleted), which only opening the link itself reaches. Its text ("pipe:[N]",
// or the file's old name) read as a path would name something else.
bool on_procfs(const std::string& folder) {
    struct statfs fs {};
    return ::statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Where a save lands: a file named by `path` once its links are followed, or a descriptor link.
struct Destination {
    std::string path;
    bool descriptor_link = false;  // a link on procfs, written through as open() writes it
};

// The file a write to `path` lands in, as open() would find it: the last component's symbolic
// links are followed one by one, a dangling one included (realpath gives up on those, and the
// save then replaced the link instead of creating the file it names). A relative link is read
// against the link's own folder; the folders on the way are left to the kernel. Following stops at
// a link on procfs (/dev/stdout leads to /proc/self/fd/1). nullopt for a chain too long to be
// anything but a loop.
std::optional<Destination> resolve_links(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Destination{current, false};
        if (on_procfs(folder_of(current))) return Destination{current, true};
        if (hops == kMaxLinkHops) break;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
        ssize_t got = 0;
        // A link rewritten between lstat and readlink may have grown: read until it fits.
        while ((got = ::readlink(current.c_str(), link.data(), link.size())) >= static_cast<ssize_t>(link.size()))
            link.resize(link.size() * 2);
        if (got < 0) return Destination{current, false};  // gone or unreadable: the open below reports it
        link.resize(static_cast<std::size_t>(got));
        current = !link.empty() && link.front() == '/' ? link : folder_of(current) + link;
    }
    return std::nullopt;
}

// A fresh file in `folder`, created exclusively and kept open for writing. `mode` goes to the
// creation, so the umask can only narrow it and the file is never readable by more people than
// `mode` allows, not even while it is written. Fixed-length name, so that a target whose name is
// already at the file system's limit still gets one. fd -1 when no such file can be made.
struct TempFile {
    std::string name;
    int fd = -1;
};
TempFile create_temp_in(const std::string& folder, mode_t mode) {
    static std::atomic<std::uint64_t> counter{0};
    const auto pid = static_cast<std::uint64_t>(::getpid());
    for (int attempt = 0; attempt < 64; ++attempt) {
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // splitmix64 finaliser: neighbouring counters and clock ticks give unrelated names.
        std::uint64_t tag = now ^ (pid << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        tag = (tag ^ (tag >> 30)) * 0xBF58476D1CE4E5B9ull;
        tag = (tag ^ (tag >> 27)) * 0x94D049BB133111EBull;
        tag ^= tag >> 31;
        char name[32];
        std::snprintf(name, sizeof name, ".tarvik-%016llx.tmp", static_cast<unsigned long long>(tag));
        TempFile temp{folder + name};
        temp.fd = ::open(temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (temp.fd >= 0) return temp;
        if (errno != EEXIST) break;
    }
    return {};
}

// Buffered output to a file descriptor. File streams cannot take over a descriptor that is already
// open, and both the exclusively created temporary file and a file opened through a descriptor link
// must be written through the descriptor they were opened with.
class DescriptorBuf : public std::streambuf {
public:
    explicit DescriptorBuf(int fd) : fd_(fd), buffer_(std::size_t{1} << 16) { reset(); }

protected:
    int_type overflow(int_type ch) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    void reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
    // Writes out the buffered bytes; false when the descriptor takes no more (a full disk, a reader
    // that went away). A signal that interrupts a write to a slow reader is no failure.
    bool drain() {
        const char* from = pbase();
        std::size_t left = static_cast<std::size_t>(pptr() - pbase());
        while (left > 0) {
            const ssize_t n = ::write(fd_, from, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            from += n;
            left -= static_cast<std::size_t>(n);
        }
        reset();
        return true;
    }

    int fd_;
    std::vector<char> buffer_;
};

// Runs `body` into `fd`, flushes and closes it; false when any write, the flush or the close
// failed. `fd` is closed on every path, an exception from `body` included.
bool write_through(int fd, const std::function<void(std::ostream&)>& body) {
    DescriptorBuf buf(fd);
    std::ostream out(&buf);
    try {
        body(out);
    } catch (...) {
        ::close(fd);
        throw;
    }
    out.flush();
    const bool written = static_cast<bool>(out);
    // No retry on EINTR: Linux has released the descriptor by then, and a second close could hit
    // one another thread just opened.
    return ::close(fd) == 0 && written;
}

// Flushes and closes; false when any write, the flush or the close failed.
bool flush_and_close(std::ofstream& out) {
    out.flush();
    const bool written = static_cast<bool>(out);
    out.close();
    return written && !out.fail();
}

// Whether `fd` is the write end of a pipe that nobody reads. Only a named FIFO fails to open with
// ENXIO then; an anonymous pipe reached through /proc/self/fd opens all the same, and its first
// write would fail as if the disk had. poll reports POLLERR for such a write end.
bool pipe_without_reader(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = 0;
    while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return n > 0 && (p.revents & POLLERR);
}

// Writes `body` into `where` as open(where, O_WRONLY | O_CREAT | O_TRUNC) does, for targets that
// renaming over would not reach: a device (the rename would replace its node) and whatever a
// descriptor link designates (a pipe, or the file behind /dev/stdout, which the caller's own later
// output goes to as well).
void write_in_place(const std::string& where, const std::string& path, const std::function<void(std::ostream&)>& body,
                    const std::string& open_failure_message) {
    // Non-blocking, so that a FIFO without a reader fails at once (ENXIO) instead of waiting for
    // one with the interpreter lock held; a socket fails either way.
    const int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error(open_failure_message);
    // Blocking again, so that a slow reader is waited for instead of failing a write with EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || pipe_without_reader(fd)) {
        ::close(fd);
        throw std::runtime_error(open_failure_message);
    }
    if (!write_through(fd, body)) throw std::runtime_error(failed_write_message(path));
}
}  // namespace

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

void check_input_file(const std::string& path, const std::string& open_failure_message) {
    check_path(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw std::runtime_error(open_failure_message);
}

std::ofstream open_for_writing(const std::string& path) {
    check_path(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(open_write_message(path));
    return out;
}

std::ifstream open_for_reading(const std::string& path) {
    return open_for_reading(path, "Cannot open file for reading: " + path);
}

std::ifstream open_for_reading(const std::string& path, const std::string& open_failure_message) {
    check_input_file(path, open_failure_message);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(open_failure_message);
    return in;
}

void write_file(const std::string& path, const std::function<void(std::ostream&)>& body) {
    write_file(path, body, open_write_message(path));
}

void write_file(const std::string& path, const std::function<void(std::ostream&)>& body,
                const std::string& open_failure_message) {
    check_path(path);
    // An empty path names no file, yet the temporary file would be written into the working folder
    // before the rename failed.
    if (path.empty()) throw std::runtime_error(open_failure_message);
    const std::optional<Destination> destination = resolve_links(path);
    if (!destination) throw std::runtime_error(open_failure_message);
    const std::string& target = destination->path;
    if (destination->descriptor_link) return write_in_place(target, path, body, open_failure_message);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    // A name beyond the file system's limit, or a path beyond PATH_MAX, would only fail at the
    // rename, after the whole body was written, and read like a failing disk.
    if (!exists && errno == ENAMETOOLONG) throw std::runtime_error(open_failure_message);
    if (exists && S_ISDIR(st.st_mode)) throw std::runtime_error(open_failure_message);
    // Opening a FIFO for writing waits for a reader, with the interpreter lock held; a socket
    // cannot be opened at all.
    if (exists && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) throw std::runtime_error(open_failure_message);
    if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, path, body, open_failure_message);
    // Renaming would replace a file its owner made read-only; opening it in place would not.
    if (exists && ::access(target.c_str(), W_OK) != 0) throw std::runtime_error(open_failure_message);

    // No wider than the file it replaces from its creation on: a private file's new contents must
    // not be readable by others while they are written. Execute, set-id and sticky bits wait for
    // the chmod below, until the contents are complete.
    const TempFile temp = create_temp_in(folder_of(target), exists ? (st.st_mode & 0666) : 0666);
    if (temp.fd < 0) throw std::runtime_error(open_failure_message);
    bool ok = false;
    try {
        ok = write_through(temp.fd, body);
    } catch (...) {
        std::remove(temp.name.c_str());
        throw;
    }
    if (ok && exists) ok = ::chmod(temp.name.c_str(), st.st_mode & 07777) == 0;
    if (ok) ok = std::rename(temp.name.c_str(), target.c_str()) == 0;
    if (!ok) {
        std::remove(temp.name.c_str());
        throw std::runtime_error(failed_write_message(path));
    }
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
