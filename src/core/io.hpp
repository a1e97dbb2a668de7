#pragma once
// Binary-file layer shared by every file format of the library (graph "TRVK", hierarchy "TACH",
// edge index "TATR", elevation "TELV").
//
// Layout of every format: 4 magic bytes, a u32 version, then the format's fields back to back:
// single u32 fields and arrays. An array is a u64 element count N followed by N raw records. All
// numbers are little-endian; there is no padding, checksum or trailer.
//
// Reading, in this order (stream readers):
//     io::InputFile in = io::open_for_reading(path);       // "Cannot open file for reading: <path>"
//     io::check_magic(in, "TRVK");                          // "Invalid magic: expected TRVK"
//     std::uint32_t version = io::read_u32(in);             // "Failed to read uint32"
//     ... the format's own version check and message ...
//     auto offsets = io::read_vec<std::uint32_t>(in);       // see read_vec below
//   then validate the CONTENTS (ids in range, offsets monotone ...) before anything indexes with them.
//
// Writing whole files, the target replaced only once every byte is written (but for the few
// targets written in place): io::write_file, in core/write_file.hpp, which also says who may then
// read them.
//
// Every reader, binary or text, opens its file through io::open_input_file (open_for_reading does),
// which refuses a device, FIFO, socket or directory without opening it for reading, and reads the
// very file whose type it looked at. A read the system fails raises io::ReadError in the stream's
// buffer (badbit for the stream's own operations): never the end of the file.
//
// Mapping readers use MappedFile + MappedCursor, whose every read is bounds-checked against the
// file size with the caller's own end-of-file message.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace tarvik {

static_assert(std::endian::native == std::endian::little,
              "binary files are little-endian and are read and written with raw copies");

// Edge record of graph-file version 1 and hierarchy-file versions 1 and 2. The four padding bytes
// carry whatever the old writer left there and must be ignored.
struct CompactEdge {
    std::uint32_t target = 0;
    std::uint32_t padding = 0;
    double weight = 0.0;
};
static_assert(sizeof(CompactEdge) == 16 && offsetof(CompactEdge, weight) == 8, "CompactEdge is a 16-byte record");

namespace io {

// Paths from callers reach the C library, which would cut them at an embedded NUL and open
// another file: invalid_argument "embedded null byte", as Python's own open() refuses them.
void check_path(const std::string& path);

// What the buffer of an InputFile throws where the system fails a read (EIO from a failing disk, a
// network file system that lost its server): what() is "read failed: " and the system's reason.
// The stream's own operations (getline, read, get) turn it into badbit, as they do with any error
// of their buffer; code that takes characters from the buffer itself (the JSON library, the GTFS
// record reader) sees it thrown. A failed read is never the end of the file: a reader that stopped
// there would build a partial graph. The text and JSON loaders raise their own message naming the
// path; the binary readers, their message for data cut short.
class ReadError : public std::system_error {
public:
    explicit ReadError(int error);
};

// Input stream over a file descriptor that it owns and closes, read in blocks of 64 KiB (a read
// interrupted by a signal is retried) and seekable where the descriptor is. Move-only; a
// default-constructed or moved-from object is not open and every read from it fails.
class InputFile : public std::istream {
public:
    InputFile();
    explicit InputFile(int fd);  // adopts fd, also when the stream cannot be set up over it
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    ~InputFile() override;

    bool is_open() const;
    // The descriptor read from, still owned by the stream; -1 when not open.
    int fd() const;
    void close();

private:
    std::unique_ptr<std::streambuf> buf_;
};

enum class OpenStatus { opened, cannot_open, not_regular };

// Opens `path` read-only and close-on-exec as open() opens it, symbolic links followed, and returns
// the descriptor, or -1 when `status` is not `opened`. The path must hold no NUL.
//  - The type is looked at through a descriptor that reads nothing (O_PATH): a FIFO, socket,
//    device or directory is refused there (`not_regular`) without ever being opened for reading,
//    so a process waiting to write into a named pipe keeps waiting, and nothing that would never
//    end (/dev/zero) or block (a FIFO) is read. A descriptor whose type cannot be had is refused
//    the same way.
//  - Then that very file is opened, through /proc/self/fd, never the name again: another process
//    may put something else (a FIFO) under the name in between. Where /proc cannot serve (not
//    mounted, not searchable, mounted nosymfollow), the name is opened, non-blocking so that a FIFO
//    swapped in answers at once, and the descriptor is kept only while it is still the file looked
//    at (device and inode numbers); another file is looked at anew, a few times at most, after
//    which the path counts as one that cannot be opened (EAGAIN).
//  - A lease another process holds on the file (as Samba and NFS servers hold them for their
//    clients) is broken and waited for as open() waits: the open is non-blocking and tried again
//    every few milliseconds, for at most the system's lease-break-time and a second, after which
//    the kernel has taken the lease away. Meanwhile the check set by set_signal_check
//    (core/write_file.hpp) runs, as it runs while a save waits: what it throws (KeyboardInterrupt
//    from Ctrl-C) ends the wait and is thrown on, nothing left open. The interpreter lock is let go
//    for the wait (io::Waiting): `path` must not be a string another thread may change meanwhile.
//  - `cannot_open` leaves the failed open's errno (ENOENT, EACCES, ...).
// The descriptor returned reads blocking.
int open_regular_file(const std::string& path, OpenStatus& status);

// How long the kernel gives a lease holder to let go before it takes the lease away itself: what
// reads and saves wait for at most, and a second more.
std::chrono::seconds lease_break_time();

// The stream over open_regular_file's descriptor, not open when that refused the path or failed.
// check_path first.
InputFile open_input_file(const std::string& path);

// Binary-mode streams; runtime_error "Cannot open file for writing: " / "Cannot open file for
// reading: " followed by the path. open_for_reading opens through open_input_file, so a path that
// is no regular file cannot be opened for reading either.
std::ofstream open_for_writing(const std::string& path);
InputFile open_for_reading(const std::string& path);
// The same, for formats whose own message for a file that cannot be opened differs.
InputFile open_for_reading(const std::string& path, const std::string& open_failure_message);

// Reads 4 bytes; runtime_error "Invalid magic: expected " + magic on a short read or other bytes.
void check_magic(std::istream& in, const char (&magic)[5]);

// runtime_error "Failed to read uint32" on a short read.
std::uint32_t read_u32(std::istream& in);

// Reads exactly `bytes` bytes; false on a short read.
bool read_raw(std::istream& in, void* dst, std::size_t bytes);

// Bytes between the read position and the end of the stream, when the stream can tell (files can;
// pipes cannot). Leaves the read position where it was.
std::optional<std::uint64_t> bytes_left(std::istream& in);

// Reads the u64 count of an array of `elem_size`-byte records and checks it before anyone
// allocates: runtime_error "Failed to read vector size" on a short read; length_error when no
// array of such records can hold that many ((2^63 - 1) / elem_size); runtime_error
// "Failed to read vector data" when the rest of the stream is shorter than count * elem_size.
std::uint64_t read_count(std::istream& in, std::size_t elem_size);

// Reads one array: u64 count N, then N raw records. Errors as read_count, plus "Failed to read
// vector data" when the body is cut short. A forged count never causes an allocation larger than
// the file: the count is compared with the bytes left first, and on a stream that cannot tell its
// size the array grows in bounded chunks as data actually arrives.
template <class T>
std::vector<T> read_vec(std::istream& in);

// Appends the raw bytes of single fields.
void write_magic(std::ostream& out, const char (&magic)[5]);
void write_u32(std::ostream& out, std::uint32_t value);
void write_raw(std::ostream& out, const void* src, std::size_t bytes);

// u64 count, then all records in one write.
template <class T>
void write_vec(std::ostream& out, const std::vector<T>& v) {
    static_assert(std::is_trivially_copyable_v<T>, "arrays are written as raw records");
    const std::uint64_t n = v.size();
    write_raw(out, &n, sizeof n);
    if (n) write_raw(out, v.data(), v.size() * sizeof(T));
}

// Flushes and closes; runtime_error "Failed to write file: " + path when any write, the flush or
// the close failed (a full disk would otherwise leave a truncated file reported as saved).
void finish_writing(std::ofstream& out, const std::string& path);

// --- implementation of read_vec -------------------------------------------------------------

namespace detail {
// Largest chunk read at once from a stream that cannot report its size.
inline constexpr std::size_t kChunkBytes = std::size_t{1} << 24;
[[noreturn]] void throw_short_data();
// read_count that also tells whether the count could be checked against the stream's size.
std::uint64_t read_count(std::istream& in, std::size_t elem_size, bool& size_known);
}  // namespace detail

template <class T>
std::vector<T> read_vec(std::istream& in) {
    static_assert(std::is_trivially_copyable_v<T>, "arrays are read as raw records");
    bool size_known = false;
    const std::uint64_t n = detail::read_count(in, sizeof(T), size_known);
    std::vector<T> out;
    if (n == 0) return out;
    if (size_known) {  // the count was checked against the bytes left
        out.resize(static_cast<std::size_t>(n));
        if (!read_raw(in, out.data(), out.size() * sizeof(T))) detail::throw_short_data();
        return out;
    }
    const std::size_t chunk = std::max<std::size_t>(1, detail::kChunkBytes / sizeof(T));
    std::size_t done = 0;
    while (done < n) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, n - done));
        out.resize(done + take);
        if (!read_raw(in, out.data() + done, take * sizeof(T))) detail::throw_short_data();
        done += take;
    }
    return out;
}

}  // namespace io

// Read-only private mapping of a whole file. Move-only; unmapped on destruction. A moved-from
// object is empty (data() == nullptr, size() == 0).
// A file truncated by another process while its mapping is read ends the process with SIGBUS:
// that is how memory mapping works, and no check made before the read can rule it out. Readers
// of files that others may rewrite use the stream readers (which the Python bindings do).
class MappedFile {
public:
    MappedFile() = default;
    // runtime_error "MappedFile: cannot open <path>: <reason>", "MappedFile: fstat failed: <reason>",
    // "MappedFile: file is empty: <path>", "MappedFile: mmap failed: <reason>". The file is opened
    // as open_regular_file opens it (type looked at first, lease waited for), but a directory is
    // opened too (and refused by mmap): anything else that is no regular file (a FIFO, a device)
    // reports the size 0 it has and is refused as empty without being opened.
    static MappedFile open(const std::string& path);

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    MappedFile(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Running position over a mapping. Every read checks that its bytes lie inside the mapping and
// otherwise raises runtime_error(eof_message), so a mapping reader never reads past the end.
class MappedCursor {
public:
    MappedCursor(const MappedFile& file, std::string eof_message)
        : data_(file.data()), size_(file.size()), eof_message_(std::move(eof_message)) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return size_ - pos_; }

    // Raises the end-of-file message unless `bytes` more bytes are available.
    void require(std::size_t bytes) const {
        if (bytes > remaining()) throw std::runtime_error(eof_message_);
    }
    // Pointer to the next `bytes` bytes, then advances past them.
    const unsigned char* take(std::size_t bytes) {
        require(bytes);
        const unsigned char* p = data_ + pos_;
        pos_ += bytes;
        return p;
    }
    template <class T>
    T read() {
        static_assert(std::is_trivially_copyable_v<T>);
        T v;
        std::memcpy(&v, take(sizeof(T)), sizeof(T));
        return v;
    }
    // u64 count (length_error when no array can hold it), then the records, all bounds-checked
    // before the copy is allocated.
    template <class T>
    std::vector<T> read_vec() {
        static_assert(std::is_trivially_copyable_v<T>);
        const std::uint64_t n = read<std::uint64_t>();
        check_count(n, sizeof(T));
        const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(T);
        const unsigned char* src = take(bytes);
        std::vector<T> out(static_cast<std::size_t>(n));
        if (bytes) std::memcpy(out.data(), src, bytes);
        return out;
    }

private:
    void check_count(std::uint64_t n, std::size_t elem_size) const;

    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::string eof_message_;
};

}  // namespace tarvik
