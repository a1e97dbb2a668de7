#include "core/io.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <streambuf>
#include <utility>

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

// The last component of `path`: "" when it ends in '/'.
std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An open file descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; false when the close reports an error (a delayed write failure on some file
    // systems). No retry on EINTR: Linux has released the descriptor by then, and a second close
    // could hit one another thread just opened.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// A folder to create, open and rename names in. O_PATH: a folder one may search and write but
// not list still opens.
Descriptor open_folder(int at, const std::string& folder) {
    return Descriptor(::openat(at, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Whether `folder` lies on procfs, where a symbolic link such as /proc/self/fd/1 does not hold a
// path to follow: it designates an open file (a pipe, a socket, a file since renamed or deleted),
// which only opening the link itself reaches. Its text ("pipe:[N]", or the file's old name) read
// as a path would name something else.
bool on_procfs(int folder) {
    struct statfs fs {};
    return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Where a save lands: a name in an open folder. Everything after the lookup works relative to the
// folder, so the temporary file's name adds nothing to the length of a path, and a folder renamed
// during the save cannot send the bytes elsewhere.
struct Destination {
    Descriptor folder;
    std::string name;
    bool descriptor_link = false;  // a link on procfs, written through as open() writes it
};

// The name a write to `path` lands at, as open() would find it: the last component's symbolic
// links are followed one by one, a dangling one included (realpath gives up on those, and the
// save then replaced the link instead of creating the file it names). A relative link is read
// against the link's own folder; the folders on the way are left to the kernel. Following stops at
// a link on procfs (/dev/stdout leads to /proc/self/fd/1). nullopt for a folder on the way that
// cannot be opened, and for a chain too long to be anything but a loop.
std::optional<Destination> resolve_links(const std::string& path) {
    Destination at{open_folder(AT_FDCWD, folder_of(path)), name_of(path)};
    if (!at.folder) return std::nullopt;
    for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
        struct stat st {};
        if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return at;
        if (on_procfs(at.folder.get())) {
            at.descriptor_link = true;
            return at;
        }
        if (hops == kMaxLinkHops) break;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
        ssize_t got = 0;
        // A link rewritten between the stat and the read may have grown: read until it fits.
        while ((got = ::readlinkat(at.folder.get(), at.name.c_str(), link.data(), link.size())) >=
               static_cast<ssize_t>(link.size()))
            link.resize(link.size() * 2);
        if (got < 0) return at;  // gone or unreadable: the open below reports it
        link.resize(static_cast<std::size_t>(got));
        const std::string folder = folder_of(link);
        if (!folder.empty()) {
            at.folder = open_folder(at.folder.get(), folder);  // an absolute one ignores the folder it is opened in
            if (!at.folder) return std::nullopt;
        }
        at.name = name_of(link);
    }
    return std::nullopt;
}

// Whether the capability is in the effective set; true when that cannot be told, so that a doubt
// leaves the decision to the call that needs it.
bool holds_capability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return true;
    return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

// Whether a rename over `target` in `folder` must fail: in a sticky folder (/tmp) only the file's
// owner, the folder's owner or a holder of CAP_FOWNER may replace or remove a file.
bool sticky_folder_keeps(int folder, const struct stat& target) {
    struct stat st {};
    if (::fstat(folder, &st) != 0 || !(st.st_mode & S_ISVTX)) return false;
    const uid_t me = ::geteuid();
    return target.st_uid != me && st.st_uid != me && !holds_capability(CAP_FOWNER);
}

// `mode` with the group's permission bits cut to those the others have. A file that must take
// another group than the one it replaces gets these: whoever the new group holds could read (or
// write) the old file as a member of its group or as one of the others, so it gives nobody access
// that the old file did not.
mode_t group_at_most_others(mode_t mode) { return (mode & ~mode_t{070}) | (mode & 070 & ((mode & 07) << 3)); }

// The process's file mode creation mask without setting it (umask() can only be read by changing
// it, which other threads creating files would see). nullopt where /proc does not tell.
std::optional<mode_t> current_umask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return std::nullopt;
    std::optional<mode_t> mask;
    char line[256];
    while (!mask && std::fgets(line, sizeof line, status)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) mask = static_cast<mode_t>(value & 0777);
    }
    std::fclose(status);
    return mask;
}

// A fresh file in `folder`, created exclusively and kept open for writing. `mode` goes to the
// creation, so the umask can only narrow it and the file is never readable by more people than
// `mode` allows, not even while it is written. Fixed-length name, so that a target whose name is
// already at the file system's limit still gets one. No descriptor when no such file can be made.
struct TempFile {
    std::string name;
    Descriptor fd;
};
TempFile create_temp_in(int folder, mode_t mode) {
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
        TempFile temp{name, Descriptor(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode))};
        if (temp.fd) return temp;
        if (errno != EEXIST) break;
    }
    return {};
}

// Gives the temporary file `fd` the owner and group of the file it replaces, as far as the saver
// may: root both, a member of the file's group the group. Whether the group is the old one now.
bool take_owner_and_group(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return true;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid)
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    return ::fstat(fd, &now) == 0 && now.st_gid == old.st_gid;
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

// Runs `body` into `fd` and flushes; false when any write or the flush failed.
bool write_through(int fd, const std::function<void(std::ostream&)>& body) {
    DescriptorBuf buf(fd);
    std::ostream out(&buf);
    body(out);
    out.flush();
    return static_cast<bool>(out);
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
void write_in_place(const Destination& where, const std::string& path, const std::function<void(std::ostream&)>& body,
                    const std::string& open_failure_message) {
    // Non-blocking, so that a FIFO without a reader fails at once (ENXIO) instead of waiting for
    // one; a socket fails either way.
    Descriptor fd(::openat(where.folder.get(), where.name.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) throw std::runtime_error(open_failure_message);
    // Blocking again, so that a slow reader is waited for instead of failing a write with EAGAIN.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || pipe_without_reader(fd.get()))
        throw std::runtime_error(open_failure_message);
    const bool written = write_through(fd.get(), body);
    if (!(fd.close() && written)) throw std::runtime_error(failed_write_message(path));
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
    // before the rename failed; open() refuses a path of PATH_MAX bytes or more, which the folder
    // descriptor below would no longer notice.
    if (path.empty() || path.size() >= PATH_MAX) throw std::runtime_error(open_failure_message);
    const std::optional<Destination> destination = resolve_links(path);
    // A name ending in '/' is a folder's, which open() would not create either.
    if (!destination || destination->name.empty()) throw std::runtime_error(open_failure_message);
    if (destination->descriptor_link) return write_in_place(*destination, path, body, open_failure_message);
    const int folder = destination->folder.get();
    const char* name = destination->name.c_str();
    struct stat st {};
    const bool exists = ::fstatat(folder, name, &st, 0) == 0;
    // A name beyond the file system's limit would only fail at the rename, after the whole body
    // was written, and read like a failing disk.
    if (!exists && errno == ENAMETOOLONG) throw std::runtime_error(open_failure_message);
    if (exists && S_ISDIR(st.st_mode)) throw std::runtime_error(open_failure_message);
    // Opening a FIFO for writing waits for a reader; a socket cannot be opened at all.
    if (exists && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) throw std::runtime_error(open_failure_message);
    if (exists && !S_ISREG(st.st_mode)) return write_in_place(*destination, path, body, open_failure_message);
    // Renaming would replace a file its owner made read-only, or another user's file in a sticky
    // folder; opening it in place would not, and the rename would fail only after every byte.
    if (exists && (::faccessat(folder, name, W_OK, 0) != 0 || sticky_folder_keeps(folder, st)))
        throw std::runtime_error(open_failure_message);

    // No wider than the file it replaces from its creation on: a private file's new contents must
    // not be readable by others while they are written. Until the file has the old group, the
    // group gets no more than the others (whoever the saver's group holds might not be in the old
    // one); execute, set-id and sticky bits wait for the end, until the contents are complete.
    const mode_t bits = st.st_mode & 0666;
    TempFile temp = create_temp_in(folder, exists ? group_at_most_others(bits) : 0666);
    if (!temp.fd) throw std::runtime_error(open_failure_message);
    const auto discard = [&] { ::unlinkat(folder, temp.name.c_str(), 0); };
    bool ok = true, group_kept = true;
    try {
        if (exists) {
            group_kept = take_owner_and_group(temp.fd.get(), st);
            if (group_kept && group_at_most_others(bits) != bits)
                if (const std::optional<mode_t> mask = current_umask())
                    ok = ::fchmod(temp.fd.get(), bits & ~*mask) == 0;
        }
        ok = ok && write_through(temp.fd.get(), body);
    } catch (...) {
        discard();
        throw;
    }
    if (ok && exists) {
        const mode_t mode = st.st_mode & 07777;
        ok = ::fchmod(temp.fd.get(), group_kept ? mode : group_at_most_others(mode)) == 0;
    }
    ok = temp.fd.close() && ok;
    if (ok) ok = ::renameat(folder, temp.name.c_str(), folder, name) == 0;
    if (!ok) {
        discard();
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
