#include "core/write_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <utility>
#include <vector>

#include "core/io.hpp"

namespace tarvik::io {

namespace {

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

// statfs's flag for a mount that follows no symbolic link (mount -o nosymfollow); the C library's
// headers do not all name it.
constexpr unsigned long kNoSymFollow = 0x2000;

// How a symbolic link found in `folder` may be taken, as the kernel takes it in open():
//  - not at all on a mount with nosymfollow (open() fails with ELOOP);
//  - on procfs, a link such as /proc/self/fd/1 does not hold a path to follow: it designates an
//    open file (a pipe, a socket, a file since renamed or deleted), which only opening the link
//    itself reaches. Its text ("pipe:[N]", or the file's old name) read as a path would name
//    something else.
enum class LinkKind { path, descriptor, refused };
LinkKind link_kind_in(int folder) {
    struct statfs fs {};
    if (::fstatfs(folder, &fs) != 0 || (static_cast<unsigned long>(fs.f_flags) & kNoSymFollow))
        return LinkKind::refused;
    return fs.f_type == PROC_SUPER_MAGIC ? LinkKind::descriptor : LinkKind::path;
}

// Type, mode, owner, group, size, inode and attributes (append-only, immutable, mount root) of
// `name` in `at`; of `at` itself for "" with AT_EMPTY_PATH. nullopt, with errno set, when it cannot
// be had.
std::optional<struct statx> stat_at(int at, const char* name, int flags) {
    struct statx sx {};
    constexpr unsigned wanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_INO;
    if (::statx(at, name, flags, wanted, &sx) != 0) return std::nullopt;
    return sx;
}
std::optional<struct statx> stat_of(int fd) { return stat_at(fd, "", AT_EMPTY_PATH); }

bool has_attribute(const struct statx& sx, std::uint64_t attribute) {
    return (sx.stx_attributes_mask & attribute) && (sx.stx_attributes & attribute);
}

// Whether two looks found the same file: its device and inode.
bool same_file(const struct statx& a, const struct statx& b) {
    return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor && a.stx_ino == b.stx_ino;
}

// A number from a file under /proc/sys, or `fallback` where it cannot be read (no /proc).
unsigned read_sysctl(const char* file, unsigned fallback) {
    unsigned value = fallback;
    if (std::FILE* f = std::fopen(file, "re")) {
        if (std::fscanf(f, "%u", &value) != 1) value = fallback;
        std::fclose(f);
    }
    return value;
}

// --- whose is it --------------------------------------------------------------------------------

// A user namespace shows every user or group it does not map as one overflow id (65534 unless the
// kernel.overflowuid / overflowgid sysctl says otherwise), so two files both shown as that id need
// not have one owner, and a capability held in the namespace does not reach them. The sysctls are
// global and set at boot if ever, so they are read once.
unsigned overflow_uid() {
    static const unsigned id = read_sysctl("/proc/sys/kernel/overflowuid", 65534);
    return id;
}
unsigned overflow_gid() {
    static const unsigned id = read_sysctl("/proc/sys/kernel/overflowgid", 65534);
    return id;
}

// Whether a uid_map or gid_map maps every id (its lines "inside outside count" cover all 2^32 - 1
// of them), as the initial namespace's does; false where the map cannot be read.
bool maps_every_id(const char* map_file) {
    std::FILE* f = std::fopen(map_file, "re");
    if (!f) return false;
    unsigned long long inside = 0, outside = 0, count = 0, covered = 0;
    while (std::fscanf(f, "%llu %llu %llu", &inside, &outside, &count) == 3) covered += count;
    std::fclose(f);
    return covered >= 0xFFFFFFFFull;
}

// Whether an owner or group shown as `id` is the user or group of that id: any id but the overflow
// id, and that one only where the namespace maps every id, so that no other shows as it. Elsewhere
// (a rootless container whose map covers 65534 as well) it may be any unmapped id: giving a file
// that id would hand it to the namespace's own overflow user, not to the old owner. The maps are
// read only for the overflow id itself.
bool user_mapped(uid_t id) { return id != overflow_uid() || maps_every_id("/proc/self/uid_map"); }
bool group_mapped(gid_t id) { return id != overflow_gid() || maps_every_id("/proc/self/gid_map"); }

bool same_user(uid_t a, uid_t b) { return a == b && user_mapped(a); }
bool same_group(gid_t a, gid_t b) { return a == b && group_mapped(a); }

// Whether an owner or group shown is surely one the namespace maps, for deciding whose a link or
// file is and whom a capability reaches: never the overflow id, even in a namespace that maps it,
// since every id the namespace does not map shows as that id too, and only the kernel can tell
// them apart. So is a user surely the same as another.
bool surely_mapped_user(uid_t id) { return id != overflow_uid(); }
bool surely_mapped_group(gid_t id) { return id != overflow_gid(); }
bool surely_same_user(uid_t a, uid_t b) { return a == b && surely_mapped_user(a); }

// Whether the capability is in the effective set; true when that cannot be told, so that a doubt
// leaves the decision to the call that needs it.
bool holds_capability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return true;
    return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

// Whether a link or file owned by `owner` in `folder` may have been left there by a third user to
// catch someone else's save: a sticky folder anyone may write in (/tmp), and the entry belongs
// neither to the saver nor to the folder's owner. The kernel refuses to follow such a link
// (fs.protected_symlinks) and to open(O_CREAT) such a file (fs.protected_regular), root included;
// the writer follows links itself and renames rather than opens, so it applies both rules itself,
// whatever the sysctls say.
bool planted(const struct statx& folder, uid_t owner) {
    constexpr mode_t shared_sticky = S_ISVTX | S_IWOTH;
    return (folder.stx_mode & shared_sticky) == shared_sticky && !surely_same_user(owner, ::geteuid()) &&
           !surely_same_user(owner, folder.stx_uid);
}

// Whether a rename over `target` must fail: in a sticky folder only the file's owner, the folder's
// owner or a holder of CAP_FOWNER may replace or remove a file, and the capability reaches only a
// file whose owner and group the process's user namespace maps (surely: not shown as the overflow
// ids).
bool sticky_folder_keeps(const struct statx& folder, const struct statx& target) {
    if (!(folder.stx_mode & S_ISVTX)) return false;
    const uid_t me = ::geteuid();
    if (surely_same_user(target.stx_uid, me) || surely_same_user(folder.stx_uid, me)) return false;
    return !(holds_capability(CAP_FOWNER) && surely_mapped_user(target.stx_uid) &&
             surely_mapped_group(target.stx_gid));
}

// The text of the symbolic link `name` in `folder`, about `size` bytes as its stat said; nullopt
// where it is gone or cannot be read.
std::optional<std::string> read_link(int folder, const char* name, std::size_t size) {
    std::string link(size + 1, '\0');
    ssize_t got = 0;
    // A link rewritten between the stat and the read may have grown: read until it fits.
    while ((got = ::readlinkat(folder, name, link.data(), link.size())) >= static_cast<ssize_t>(link.size()))
        link.resize(link.size() * 2);
    if (got < 0) return std::nullopt;
    link.resize(static_cast<std::size_t>(got));
    return link;
}

// Appends the names between the slashes of `path` to `ahead` last first, so that its first name
// is the next taken off the back.
void push_names(std::vector<std::string>& ahead, const std::string& path) {
    const std::size_t from = ahead.size();
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) ahead.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    std::reverse(ahead.begin() + static_cast<std::ptrdiff_t>(from), ahead.end());
}

// How many symbolic links the kernel passes on its way to the folder `folder` in `at`, which it
// has just opened: the kernel's limit of links holds for one lookup, and the links the writer
// follows itself continue the same lookup. Walked a name at a time, each link followed by its text (one on procfs, which leads straight to
// its file, by the kernel), until more than `limit` are counted. -1 where the walk cannot finish,
// the folders having changed since the open.
int links_passed(int at, const std::string& folder, int limit) {
    if (folder.empty()) return 0;
    std::vector<std::string> ahead;
    push_names(ahead, folder);
    Descriptor here = folder.front() == '/' ? open_folder(AT_FDCWD, "/") : open_folder(at, "");
    int links = 0;
    while (!ahead.empty() && links <= limit) {
        if (!here) return -1;
        const std::string name = std::move(ahead.back());
        ahead.pop_back();
        const std::optional<struct statx> found = stat_at(here.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!found) return -1;
        if (!S_ISLNK(found->stx_mode) || link_kind_in(here.get()) != LinkKind::path) {
            links += S_ISLNK(found->stx_mode) ? 1 : 0;
            here = open_folder(here.get(), name);
            continue;
        }
        ++links;
        const std::optional<std::string> link = read_link(here.get(), name.c_str(), found->stx_size);
        if (!link || link->empty()) return -1;
        if (link->front() == '/') here = open_folder(AT_FDCWD, "/");
        push_names(ahead, *link);
    }
    return links;
}

// open_folder for a lookup that may still pass `links` symbolic links, which it counts down; no
// descriptor where the folder passes more. Most folders pass none, which one openat2 that follows
// no link tells while it opens the folder as open_folder would.
Descriptor open_folder_within(int at, const std::string& folder, int& links) {
    if (!folder.empty()) {
        open_how no_links{};
        no_links.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        no_links.resolve = RESOLVE_NO_SYMLINKS;
        Descriptor direct(static_cast<int>(::syscall(SYS_openat2, at, folder.c_str(), &no_links, sizeof no_links)));
        if (direct) return direct;
    }
    Descriptor opened = open_folder(at, folder);
    if (!opened) return opened;
    const int passed = links_passed(at, folder, links);
    if (passed < 0 || passed > links) return {};
    links -= passed;
    return opened;
}

// Where a save lands: a name in an open folder. Everything after the lookup works relative to the
// folder, so the temporary file's name adds nothing to the length of a path, and a folder renamed
// during the save cannot send the bytes elsewhere.
struct Destination {
    Descriptor folder;
    std::string name;
    bool descriptor_link = false;  // a link on procfs, written through as open() writes it
    std::optional<struct statx> found;  // what `name` is (not followed), where the lookup found it
    int lookup_error = 0;               // otherwise, why not
};

// The name a write to `path` lands at, as open() would find it: the last component's symbolic
// links are followed one by one, a dangling one included (realpath gives up on those, and the
// save then replaced the link instead of creating the file it names). A relative link is read
// against the link's own folder; the folders on the way are left to the kernel. Following stops at
// a link on procfs (/dev/stdout leads to /proc/self/fd/1). nullopt for a folder on the way that
// cannot be opened, a link planted in a shared sticky folder or lying on a mount with nosymfollow,
// and more links in all, the folders' and the last name's, than the kernel passes in one lookup.
std::optional<Destination> resolve_links(const std::string& path) {
    int links = kMaxLinkHops;  // left to pass
    Destination at;
    at.folder = open_folder_within(AT_FDCWD, folder_of(path), links);
    at.name = name_of(path);
    if (!at.folder) return std::nullopt;
    for (;;) {
        at.found = stat_at(at.folder.get(), at.name.c_str(), AT_SYMLINK_NOFOLLOW);
        at.lookup_error = at.found ? 0 : errno;
        if (!at.found || !S_ISLNK(at.found->stx_mode)) return at;
        if (--links < 0) return std::nullopt;
        const std::optional<struct statx> folder = stat_of(at.folder.get());
        if (!folder || planted(*folder, at.found->stx_uid)) return std::nullopt;
        const LinkKind kind = link_kind_in(at.folder.get());
        if (kind == LinkKind::refused) return std::nullopt;
        if (kind == LinkKind::descriptor) {
            at.descriptor_link = true;
            return at;
        }
        const std::optional<std::string> link =
            read_link(at.folder.get(), at.name.c_str(), static_cast<std::size_t>(at.found->stx_size));
        if (!link) return at;  // gone or unreadable: refused below as the link it was
        const std::string folder_part = folder_of(*link);
        if (!folder_part.empty()) {
            // An absolute folder ignores the folder it is opened in.
            at.folder = open_folder_within(at.folder.get(), folder_part, links);
            if (!at.folder) return std::nullopt;
        }
        at.name = name_of(*link);
    }
}

// --- who may read it ----------------------------------------------------------------------------

// A file's access ACL as the kernel stores it in "system.posix_acl_access": entries in the order
// of their tags, then ids. Empty for a file without one, whose mode bits say everything.
constexpr const char* kAccessAcl = "system.posix_acl_access";
struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
};
static_assert(sizeof(AclEntry) == sizeof(posix_acl_xattr_entry), "an entry is copied as stored");
using Acl = std::vector<AclEntry>;

// The access ACL of the file open in `fd`: empty where it has none or its file system keeps none,
// nullopt where it cannot be read.
std::optional<Acl> read_acl(int fd) {
    std::vector<char> raw(sizeof(posix_acl_xattr_header) + 16 * sizeof(AclEntry));
    ssize_t n = 0;
    while ((n = ::fgetxattr(fd, kAccessAcl, raw.data(), raw.size())) < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return Acl{};
        if (errno != ERANGE || raw.size() >= (std::size_t{1} << 20)) return std::nullopt;
        raw.resize(raw.size() * 4);  // grown meanwhile, or longer than most
    }
    posix_acl_xattr_header header{};
    const std::size_t bytes = static_cast<std::size_t>(n);
    if (bytes < sizeof header || (bytes - sizeof header) % sizeof(AclEntry) != 0) return std::nullopt;
    std::memcpy(&header, raw.data(), sizeof header);
    if (header.a_version != POSIX_ACL_XATTR_VERSION) return std::nullopt;
    Acl acl((bytes - sizeof header) / sizeof(AclEntry));
    if (!acl.empty()) std::memcpy(acl.data(), raw.data() + sizeof header, acl.size() * sizeof(AclEntry));
    return acl;
}

bool write_acl(int fd, const Acl& acl) {
    const posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
    std::vector<char> raw(sizeof header + acl.size() * sizeof(AclEntry));
    std::memcpy(raw.data(), &header, sizeof header);
    std::memcpy(raw.data() + sizeof header, acl.data(), acl.size() * sizeof(AclEntry));
    return ::fsetxattr(fd, kAccessAcl, raw.data(), raw.size(), 0) == 0;
}

bool remove_acl(int fd) { return ::fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA; }

// The three entries a file without an ACL has in its mode bits.
Acl acl_of_mode(mode_t mode) {
    const auto perm = [&](int shift) { return static_cast<std::uint16_t>((mode >> shift) & 7); };
    return {{ACL_USER_OBJ, perm(6)}, {ACL_GROUP_OBJ, perm(3)}, {ACL_OTHER, perm(0)}};
}

// The permission bits a file with `acl` shows: the mask stands for the group class where there is one.
mode_t mode_of(const Acl& acl) {
    mode_t owner = 0, group = 0, others = 0, mask = 0;
    bool masked = false;
    for (const AclEntry& e : acl) {
        if (e.tag == ACL_USER_OBJ) owner = e.perm;
        if (e.tag == ACL_GROUP_OBJ) group = e.perm;
        if (e.tag == ACL_OTHER) others = e.perm;
        if (e.tag == ACL_MASK) masked = true, mask = e.perm;
    }
    return (owner << 6) | ((masked ? mask : group) << 3) | others;
}

// Cuts the replaced file's `acl` for a new file that could not get its owner or its group, so that
// it gives nobody what the old one denied (the saver, its new owner, aside).
//  - Another owner: the old owner now counts by its named entry, a group entry or the others'
//    entry, none of which may give it more than the owner's entry did.
//  - Another group: the old group's members now count as others (or by named entries), and the new
//    group's members get the group entry where they had the others' entry or a named group's. So
//    the group entry gets no more than the old group's, the others' and every named group's
//    entries allowed, and the others' entry no more than the old group's (through the mask) and the
//    others' allowed. Without an ACL: both the group's and the others' bits become group AND others.
void narrow(Acl& acl, bool owner_kept, bool group_kept, uid_t old_owner) {
    std::uint16_t owner = 7;
    for (const AclEntry& e : acl)
        if (e.tag == ACL_USER_OBJ) owner = e.perm;
    if (!owner_kept)
        for (AclEntry& e : acl)
            if (e.tag == ACL_GROUP_OBJ || e.tag == ACL_GROUP || e.tag == ACL_OTHER ||
                (e.tag == ACL_USER && e.id == old_owner))
                e.perm &= owner;
    if (group_kept) return;
    std::uint16_t group = 7, others = 7, mask = 7, named_groups = 7;
    for (const AclEntry& e : acl) {
        if (e.tag == ACL_GROUP_OBJ) group = e.perm;
        if (e.tag == ACL_OTHER) others = e.perm;
        if (e.tag == ACL_MASK) mask = e.perm;
        if (e.tag == ACL_GROUP) named_groups &= e.perm;
    }
    for (AclEntry& e : acl) {
        if (e.tag == ACL_GROUP_OBJ) e.perm = group & others & named_groups;
        if (e.tag == ACL_OTHER) e.perm = group & others & mask;
    }
}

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

// The file a save replaces, read through a descriptor opened for writing: the kernel has decided
// that the effective user and groups may write it.
struct Replaced {
    Descriptor fd;
    struct statx st {};
    Acl acl;
};

// The read and write bits the temporary file is created with: until it has the old owner and
// group, neither its group nor the others may get more than both the old group and the others
// had (nor more than the old owner, who counts among them meanwhile). A default ACL of the folder,
// inherited at creation, gives its named entries no more than these group bits (the mask). Where
// the old file has an ACL, whose named entries may deny anyone, nobody but the owner gets anything.
mode_t creation_bits(const Replaced& old) {
    if (!old.acl.empty()) return old.st.stx_mode & 0600;
    Acl classes = acl_of_mode(old.st.stx_mode & 0666);
    narrow(classes, same_user(::geteuid(), old.st.stx_uid), false, old.st.stx_uid);
    return mode_of(classes);
}

struct Kept {
    bool owner = false;
    bool group = false;
};

// Gives the temporary file `fd` the owner and group `old` has, as far as the saver may: root both,
// a member of the file's group the group. Another owner only where the saver may still set the
// bits and the ACL of a file that is not its own (CAP_FOWNER): root with that capability dropped
// keeps the file, as a saver who cannot give it away does. What it has now.
Kept take_owner_and_group(int fd, const struct statx& old) {
    std::optional<struct statx> now = stat_of(fd);
    if (!now) return {};
    const bool owner_wanted = now->stx_uid != old.stx_uid && user_mapped(old.stx_uid);
    const bool group_wanted = now->stx_gid != old.stx_gid && group_mapped(old.stx_gid);
    if (owner_wanted || group_wanted) {
        const bool owner_may_go = !owner_wanted || holds_capability(CAP_FOWNER);
        const auto owner = owner_wanted ? old.stx_uid : static_cast<uid_t>(-1);
        const auto group = group_wanted ? old.stx_gid : static_cast<gid_t>(-1);
        if (!(owner_may_go && ::fchown(fd, owner, group) == 0)) {
            // Each alone: a user namespace that maps the owner but not the group (EINVAL for both
            // together) still lets the owner go, and a member of the group set the group.
            if (owner_wanted && owner_may_go) (void)::fchown(fd, old.stx_uid, static_cast<gid_t>(-1));
            if (group_wanted) (void)::fchown(fd, static_cast<uid_t>(-1), old.stx_gid);
        }
        now = stat_of(fd);
        if (!now) return {};
    }
    return {same_user(now->stx_uid, old.stx_uid), same_group(now->stx_gid, old.stx_gid)};
}

// Before the temporary file's first byte: the replaced file's owner and group, as far as they can
// be had, then its ACL or none (one inherited from the folder goes), then its read and write bits
// less the umask, each narrowed for what could not be kept. False where any of it cannot be set.
bool take_permissions(int fd, const Replaced& old, mode_t created, Kept& kept) {
    kept = take_owner_and_group(fd, old.st);
    if (!old.acl.empty()) {
        Acl acl = old.acl;
        narrow(acl, kept.owner, kept.group, old.st.stx_uid);
        for (AclEntry& e : acl) e.perm &= 06;  // execute waits until the contents are complete
        return write_acl(fd, acl);
    }
    const std::optional<Acl> inherited = read_acl(fd);
    if (!inherited || (!inherited->empty() && !remove_acl(fd))) return false;
    Acl classes = acl_of_mode(old.st.stx_mode & 0666);
    narrow(classes, kept.owner, kept.group, old.st.stx_uid);
    const mode_t bits = mode_of(classes);
    // Created with `created` less the umask: only wider bits, or an inherited ACL's, need a chmod.
    if (bits == created && inherited->empty()) return true;
    const std::optional<mode_t> mask = current_umask();
    return !mask || ::fchmod(fd, bits & ~*mask) == 0;  // where the umask cannot be read it stays narrower
}

bool operator==(const AclEntry& a, const AclEntry& b) { return a.tag == b.tag && a.perm == b.perm && a.id == b.id; }

// What a look found on a file, or left on it: its owner and group (the hands it is in), its
// permission bits and its ACL.
struct Permissions {
    struct statx st {};
    Acl acl;
};
bool same_hands(const struct statx& a, const struct statx& b) {
    return a.stx_uid == b.stx_uid && a.stx_gid == b.stx_gid;
}
bool same_bits(const struct statx& a, const Acl& a_acl, const struct statx& b, const Acl& b_acl) {
    return (a.stx_mode & 07777) == (b.stx_mode & 07777) && a_acl == b_acl;
}
// The owner, group, bits and ACL of the file open in `fd`; nullopt where they cannot be read.
std::optional<Permissions> permissions_of(int fd) {
    std::optional<struct statx> st = stat_of(fd);
    std::optional<Acl> acl = st ? read_acl(fd) : std::nullopt;
    if (!acl) return std::nullopt;
    return Permissions{*st, std::move(*acl)};
}

// The ACL (or, for a file without one, the three classes of its mode) and the permission bits that
// `now`, the replaced file's state, calls for on a file whose owner and group are as `kept` says.
struct Wanted {
    Acl classes;
    mode_t bits = 0;
};
Wanted wanted_for(const Permissions& now, const Kept& kept) {
    Wanted w{now.acl.empty() ? acl_of_mode(now.st.stx_mode) : now.acl};
    narrow(w.classes, kept.owner, kept.group, now.st.stx_uid);
    w.bits = (now.st.stx_mode & 07000) | mode_of(w.classes);
    return w;
}

// Gives `fd`, which has the ACL `mine`, the ACL and bits `now` (the replaced file's) calls for.
// False where they cannot be set.
bool set_wanted(int fd, const Acl& mine, const Permissions& now, const Wanted& w) {
    if (!now.acl.empty()) {
        if (!write_acl(fd, w.classes)) return false;
    } else if (!mine.empty() && !remove_acl(fd)) {
        return false;
    }
    // After the ACL: chmod sets the ACL's owner, mask and others entries, here to what they are.
    return ::fchmod(fd, w.bits) == 0;
}

// The bits a file whose owner and group are those of `mine` may keep while its owner, group or ACL
// change towards `now`: the owner's bits that both states allow, none where the owner changes.
mode_t cut_bits(const struct statx& mine, const struct statx& now) {
    return mine.stx_uid == now.stx_uid ? mine.stx_mode & now.stx_mode & 0700 : 0;
}

// Owner, group, permission bits and ACL as the replaced file has them now, so that a chmod, chgrp
// or setfacl made during the save is kept; narrowed as before the first byte for what cannot be
// kept, set-id, sticky and execute bits included. `old` and `kept` become what was taken, so that
// a later look takes only what changed since, and `left` what the temporary file now has;
// `changed` says whether the temporary file had to change (not where it already stands so, the
// common case, which then needs no second sync).
// No moment of the change is wider than the state the temporary file leaves or the one it enters:
// where its owner or group changes, or its ACL goes (which would give the owning group the old
// mask), its bits are first cut to the owner's bits that both states allow (none where the owner
// changes), and widened only once owner, group and ACL are set. Rewriting an ACL is a single step
// and needs no cut.
bool keep_permissions(int fd, Replaced& old, Kept& kept, Permissions& left, bool& changed) {
    const std::optional<Permissions> now = permissions_of(old.fd.get());
    const std::optional<Permissions> temp = permissions_of(fd);
    if (!now || !temp) return false;
    const bool hands_change = !same_hands(now->st, old.st);
    const bool acl_goes = now->acl.empty() && !temp->acl.empty();  // taken away during the save
    changed = hands_change || acl_goes;
    if (changed && ::fchmod(fd, cut_bits(temp->st, now->st)) != 0) return false;
    if (hands_change) kept = take_owner_and_group(fd, now->st);
    const Wanted wanted = wanted_for(*now, kept);
    changed = changed || (temp->st.stx_mode & 07777) != wanted.bits ||
              (!now->acl.empty() && wanted.classes != temp->acl);
    old.st = now->st;
    old.acl = now->acl;
    if (!changed) {
        left = *temp;
        return true;
    }
    if (!set_wanted(fd, temp->acl, *now, wanted)) return false;
    // Read back rather than foretold: the kernel may have dropped a set-group-id bit, say.
    const std::optional<Permissions> after = permissions_of(fd);
    if (!after) return false;
    left = *after;
    return true;
}

// After the rename, onto `fd`, the new file now under the name: what changed on the replaced file
// since the last look before the rename (a chmod, chgrp or setfacl that landed between that look
// and the rename), and only that. The new file's own state is otherwise left alone: owner and group
// on one side, bits and ACL on the other, each changed on the new file itself since `left` (what
// the last look left on it) is the later change, and is kept as it stands. `changed` says whether
// the new file had to change, which costs it a second sync; where the replaced file is as the last
// look found it, the common case, the new file is not even read.
bool carry_late_changes(int fd, Replaced& old, const Permissions& left, Kept& kept, bool& changed) {
    changed = false;
    const std::optional<Permissions> now = permissions_of(old.fd.get());
    if (!now) return false;
    const bool hands_moved = !same_hands(now->st, old.st);
    if (!hands_moved && same_bits(now->st, now->acl, old.st, old.acl)) return true;
    const std::optional<Permissions> mine = permissions_of(fd);
    if (!mine) return false;
    const bool take_hands = hands_moved && same_hands(mine->st, left.st);
    // Bits and ACL follow the replaced file's where the new file's are still what was left on it:
    // those that changed there, and those that other hands narrow otherwise.
    const bool take_bits = same_bits(mine->st, mine->acl, left.st, left.acl) &&
                           (take_hands || !same_bits(now->st, now->acl, old.st, old.acl));
    if (!take_hands && !take_bits) return true;
    changed = true;
    const bool acl_goes = now->acl.empty() && !mine->acl.empty();
    if ((take_hands || (take_bits && acl_goes)) && ::fchmod(fd, cut_bits(mine->st, now->st)) != 0) return false;
    if (take_hands) {
        kept = take_owner_and_group(fd, now->st);
    } else {
        kept = {same_user(mine->st.stx_uid, now->st.stx_uid), same_group(mine->st.stx_gid, now->st.stx_gid)};
    }
    const Wanted wanted = wanted_for(*now, kept);
    if (take_bits) return set_wanted(fd, mine->acl, *now, wanted);
    // Only owner and group were taken: the new file's own bits stay as far as the replaced file's
    // allow them in those hands. Its bits were set for its old group and owner; kept whole, they
    // would let in a group that neither file let in, or make a set-id bit act for another id.
    return ::fchmod(fd, mine->st.stx_mode & wanted.bits & 07777) == 0;
}

// --- writing ------------------------------------------------------------------------------------

// A fresh file in `folder`, created exclusively and kept open for writing. `mode` goes to the
// creation, so the umask can only narrow it. Fixed-length name, so that a target whose name is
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

// What the embedding interpreter does with the signals that interrupt a save's wait (set_signal_check).
std::atomic<void (*)()> signal_check{nullptr};

// Called where a wait for a lease holder or a pipe's reader was interrupted, or goes on: the
// interpreter's handlers run, and whatever they throw ends the save. A handler that lets a lease
// go lets the wait end, as it would let open() return.
void heed_signals() {
    if (void (*check)() = signal_check.load()) check();
}

// What the embedding interpreter gives up while a wait goes on, and how it takes it back
// (set_wait_hooks).
std::atomic<void* (*)()> wait_lets_go{nullptr};
std::atomic<void (*)(void*)> wait_takes_back{nullptr};

// Buffered output to a file descriptor. File streams cannot take over a descriptor that is already
// open, and both the exclusively created temporary file and a file opened in place must be written
// through the descriptor they were opened with.
class DescriptorBuf : public std::streambuf {
public:
    // `regular`: whether `fd` is a regular file, whose writeback may be started early.
    DescriptorBuf(int fd, bool regular) : fd_(fd), regular_(regular), buffer_(std::size_t{1} << 16) { reset(); }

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

public:
    // Rethrows what a signal handler threw while a write waited: a stream keeps no exception of its
    // buffer, only a failed state, which would read as a failing disk.
    void rethrow_interruption() const {
        if (interruption_) std::rethrow_exception(interruption_);
    }

private:
    void reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
    // Writes out the buffered bytes; false when the descriptor takes no more (a full disk, a reader
    // that went away). A signal that interrupts a write to a slow reader is no failure, unless its
    // handler throws.
    bool drain() {
        const char* from = pbase();
        std::size_t left = static_cast<std::size_t>(pptr() - pbase());
        Waiting waiting;  // begun only where a write has to wait
        while (left > 0) {
            const ssize_t n = ::write(fd_, from, left);
            // A full pipe (left non-blocking, see write_in_place) is waited for a while at a time: a
            // signal taken just before the wait, or by another thread, interrupts nothing, and its
            // handler would otherwise not run until the reader takes more.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                waiting.begin();
                if (errno == EAGAIN && !wait_goes_on()) continue;
                try {
                    heed_signals();
                } catch (...) {
                    // No C++ exception (none to keep): the thread is being ended (pthread_exit,
                    // pthread_cancel: abi::__forced_unwind) where the check waited for the
                    // interpreter's lock. That unwind must go on; the C library aborts the whole
                    // process where it is held.
                    interruption_ = std::current_exception();
                    if (!interruption_) throw;
                    return false;
                }
                continue;
            }
            if (n <= 0) return false;
            from += n;
            left -= static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        }
        start_writeback();
        reset();
        return true;
    }
    // Waits until the pipe has room, or a tenth of a second: whether the wait goes on (or a signal
    // interrupted it).
    bool wait_goes_on() const {
        pollfd p{fd_, POLLOUT, 0};
        const int n = ::poll(&p, 1, 100);
        return n == 0 || (n < 0 && errno == EINTR);
    }
    // A regular file is synced to the disk once complete. Sending each few megabytes on its way as
    // soon as they are written lets the disk work while the rest is made, so that the final sync
    // has little left to wait for. A hint only: whatever it cannot do, the sync does.
    void start_writeback() {
        constexpr std::uint64_t kStride = std::uint64_t{2} << 20;
        if (!regular_ || written_ - sent_ < kStride) return;
        (void)::sync_file_range(fd_, static_cast<off64_t>(sent_), static_cast<off64_t>(written_ - sent_),
                                SYNC_FILE_RANGE_WRITE);
        sent_ = written_;
    }

    int fd_;
    bool regular_;
    std::uint64_t written_ = 0;  // bytes written through this buffer
    std::uint64_t sent_ = 0;     // of which handed to the disk's writeback
    std::vector<char> buffer_;
    std::exception_ptr interruption_;
};

// Runs `body` into `fd` (a regular file or not) and drains the buffer; false when any write failed.
// What a signal handler threw meanwhile is thrown on, instead of whatever the body made of the
// failed writes.
bool write_through(int fd, bool regular, const std::function<void(std::ostream&)>& body) {
    DescriptorBuf buf(fd, regular);
    std::ostream out(&buf);
    try {
        body(out);
        out.flush();
    } catch (...) {
        // A thread being ended (no C++ exception, see DescriptorBuf::drain) goes on unwinding:
        // nothing may take its place.
        if (std::current_exception()) buf.rethrow_interruption();
        throw;
    }
    buf.rethrow_interruption();
    return static_cast<bool>(out);
}

// Sends what the file system holds of `fd` to the disk, so that a power cut no longer loses it.
// Asked only of what keeps its bytes (a regular file, a block device, a folder): any error there,
// EROFS from a journal aborted under it included, means the bytes may not be on the disk.
bool sync_to_disk(int fd) { return ::fsync(fd) == 0; }

// Takes onto the temporary file `fd` what changed on the replaced file since it was last read, and
// syncs `fd` again where that changed it.
bool keep_changes(int fd, Replaced& old, Kept& kept, Permissions& left) {
    bool changed = false;
    return keep_permissions(fd, old, kept, left, changed) && (!changed || sync_to_disk(fd));
}

// The type bits (S_IFMT) of what `fd` designates; 0 where they cannot be had.
mode_t file_type(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// How a folder's new entry (a rename, a created file) reaches the disk: the folder itself, opened
// for reading; or where the saver may not list it (a folder one may only search and write), the
// whole file system, synced through the file. Made ready before anything is written, so that a
// process out of descriptors is refused while the old file is still there, not after the rename.
// `file` is the file's descriptor, or one that holds its place until the file is made (see
// create_in_place). nullopt where neither can be had.
struct FolderSync {
    Descriptor listing;
    Descriptor file;
};
std::optional<FolderSync> prepare_folder_sync(int folder, int file) {
    FolderSync sync;
    sync.listing = Descriptor(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sync.listing) sync.file = Descriptor(::fcntl(file, F_DUPFD_CLOEXEC, 0));
    if (!sync.listing && !sync.file) return std::nullopt;
    return sync;
}
// A folder on a file system that cannot sync a folder by itself (EINVAL: legacy 9p, say) has its
// entries sent with the whole file system.
bool sync_folder(const FolderSync& sync) {
    if (sync.listing)
        return sync_to_disk(sync.listing.get()) || (errno == EINVAL && ::syncfs(sync.listing.get()) == 0);
    return sync.file && ::syncfs(sync.file.get()) == 0;
}

// Writes `body` into `fd`, syncs it to the disk where it is a regular file or a block device
// (pipes, sockets and character devices keep nothing), and closes it; "Failed to write file" when
// a write, the sync or the close failed.
// Only a regular file has its writeback started early; a block device keeps its bytes as a regular
// file does, and is synced likewise.
void write_and_close(Descriptor& fd, const std::string& path, const std::function<void(std::ostream&)>& body) {
    const mode_t type = file_type(fd.get());
    const bool regular = type == S_IFREG;
    const bool keeps = regular || type == S_IFBLK;
    const bool written = write_through(fd.get(), regular, body) && (!keeps || sync_to_disk(fd.get()));
    if (!(fd.close() && written)) throw std::runtime_error(failed_write_message(path));
}

// openat(folder, name, flags | O_NONBLOCK), which a FIFO swapped in cannot make wait for a reader,
// yet which waits for a lease on a regular file as a blocking open() would: the first attempt
// (EWOULDBLOCK) starts breaking the lease, and the next ones, a few milliseconds apart, find when
// the holder has let go, for at most the system's lease-break-time and a moment, after which the
// kernel itself has taken the lease away.
Descriptor open_waiting_for_lease(int folder, const char* name, int flags) {
    flags |= O_NONBLOCK;
    Descriptor fd(::openat(folder, name, flags, 0666));
    if (fd || errno != EWOULDBLOCK) return fd;
    const std::optional<struct statx> st = stat_at(folder, name, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0);
    if (!st || !S_ISREG(st->stx_mode)) {
        errno = EWOULDBLOCK;
        return fd;
    }
    const auto until = std::chrono::steady_clock::now() + lease_break_time() + std::chrono::seconds(1);
    Waiting waiting;
    waiting.begin();
    for (int pause = 1;; pause = std::min(2 * pause, 20)) {
        (void)::poll(nullptr, 0, pause);
        heed_signals();
        fd = Descriptor(::openat(folder, name, flags, 0666));
        if (fd || errno != EWOULDBLOCK || std::chrono::steady_clock::now() > until) return fd;
    }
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

// Writes `body` into `where` as open(where, O_WRONLY | O_TRUNC) does, for targets that renaming
// over would not reach: a device (the rename would replace its node), and whatever a descriptor
// link designates (a pipe, or the file behind /dev/stdout, which the caller's own later output goes
// to as well). A device is opened as the lookup found it: without following a link or creating a
// file, and only while it is still the very device found, so that a name someone swapped for a
// link or a file meanwhile (in a shared folder) is refused, not written through or into.
void write_in_place(const Destination& where, const std::string& path, const std::function<void(std::ostream&)>& body,
                    const std::string& open_failure_message) {
    // Non-blocking (see open_waiting_for_lease), so that a FIFO without a reader fails at once
    // (ENXIO) instead of waiting for one; a socket fails either way.
    const int how = where.descriptor_link ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    Descriptor fd = open_waiting_for_lease(where.folder.get(), where.name.c_str(), how);
    if (!fd) throw std::runtime_error(open_failure_message);
    if (!where.descriptor_link) {
        const std::optional<struct statx> opened = stat_of(fd.get());
        if (!opened || !where.found || !same_file(*opened, *where.found)) throw std::runtime_error(open_failure_message);
    }
    // Blocking again, so that a slow device is waited for instead of failing a write with EAGAIN;
    // but a pipe, whose writes wait for room in turns (DescriptorBuf), keeps heeding signals.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    const int blocking = file_type(fd.get()) == S_IFIFO ? flags : flags & ~O_NONBLOCK;
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, blocking) != 0 || pipe_without_reader(fd.get()))
        throw std::runtime_error(open_failure_message);
    write_and_close(fd, path, body);
}

// A new file in an append-only folder, where no temporary file could be renamed or removed: created
// in place, as open() creates it, but exclusively and without following a link, so that nothing
// planted under the name since the lookup is written through or into. False, with nothing written,
// where the name exists by then: it is decided again as an existing name.
bool create_in_place(int folder, const char* name, const std::string& path,
                     const std::function<void(std::ostream&)>& body, const std::string& open_failure_message) {
    // Ready before the file exists, which no later failure could remove from such a folder: the
    // folder's own descriptor holds the place of the file's until the file is made.
    const std::optional<FolderSync> sync = prepare_folder_sync(folder, folder);
    if (!sync) throw std::runtime_error(open_failure_message);
    Descriptor fd;
    while (!(fd = Descriptor(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                      0666))) &&
           errno == EINTR) {
    }
    if (!fd && errno == EEXIST) return false;
    if (!fd) throw std::runtime_error(open_failure_message);
    if (sync->file && ::dup3(fd.get(), sync->file.get(), O_CLOEXEC) < 0)
        throw std::runtime_error(failed_write_message(path));
    write_and_close(fd, path, body);
    if (!sync_folder(*sync)) throw std::runtime_error(failed_write_message(path));
    return true;
}

// Writes `body` over the replaced file itself, as open() with O_TRUNC would have: it stays the
// same file, with its owner, group, bits and ACL.
void overwrite(Replaced& old, const std::string& path, const std::function<void(std::ostream&)>& body,
               const std::string& open_failure_message) {
    if (::ftruncate(old.fd.get(), 0) != 0) throw std::runtime_error(open_failure_message);
    write_and_close(old.fd, path, body);
}

// Renames `from` to `to` in `folder`; where `replace` is false, only while no file has that name
// (false with EEXIST otherwise). A file system that cannot be asked that of a rename (EINVAL: NFS,
// CIFS) still makes a hard link only under a free name; one without hard links (EPERM, EOPNOTSUPP,
// or ENOSYS from a FUSE server that offers no link operation) renames as asked.
bool rename_in(int folder, const char* from, const char* to, bool replace) {
    if (replace) return ::renameat(folder, from, folder, to) == 0;
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    if (::linkat(folder, from, folder, to, 0) == 0) {
        (void)::unlinkat(folder, from, 0);
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
    return ::renameat2(folder, from, folder, to, 0) == 0;
}

// The body into a temporary file in `folder`, synced to the disk and renamed over `name` once
// complete, and the folder synced after the rename: a power cut at any moment leaves the old file
// or the new one, and the new one once this has returned. `old` is the file replaced, or null for
// a new one, which replaces nothing: false, with the temporary file removed, where a file took the
// name meanwhile, to be decided again as it now stands.
bool write_and_rename(int folder, const char* name, Replaced* old, const std::string& path,
                      const std::function<void(std::ostream&)>& body, const std::string& open_failure_message) {
    const mode_t created = old ? creation_bits(*old) : 0666;
    TempFile temp = create_temp_in(folder, created);
    if (!temp.fd) throw std::runtime_error(open_failure_message);
    const auto discard = [&] { ::unlinkat(folder, temp.name.c_str(), 0); };
    // Whatever needs a descriptor after the rename is had first: the folder's sync, and a second
    // hold on the new file, through which a change made to the old one until the rename is taken.
    std::optional<FolderSync> sync = prepare_folder_sync(folder, temp.fd.get());
    Descriptor held(old ? ::fcntl(temp.fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
    bool prepared = sync && (!old || held), ok = false;
    Kept kept;
    Permissions left;  // what the last look before the rename left on the temporary file
    try {
        prepared = prepared && (!old || take_permissions(temp.fd.get(), *old, created, kept));
        // Owner, group, bits and ACL are taken again before the sync, so that it covers what
        // changed while the bytes were written, and once more after it, so that a change made
        // while the file was synced is kept too: only such a change, which is rare, costs a
        // second sync.
        bool changed = false;
        if (prepared)
            ok = write_through(temp.fd.get(), true, body) &&
                 (!old || keep_permissions(temp.fd.get(), *old, kept, left, changed)) &&
                 sync_to_disk(temp.fd.get()) && (!old || keep_changes(temp.fd.get(), *old, kept, left));
    } catch (...) {
        discard();
        throw;
    }
    if (!prepared) {
        discard();
        throw std::runtime_error(open_failure_message);
    }
    ok = temp.fd.close() && ok;
    if (!(ok && rename_in(folder, temp.name.c_str(), name, old != nullptr))) {
        const bool name_taken = ok && !old && errno == EEXIST;
        discard();
        if (name_taken) return false;
        throw std::runtime_error(failed_write_message(path));
    }
    // A change that landed on the old file between the last look and the rename: the name now
    // leads to the new file, and what the old one got goes there too, over nothing the new file
    // got itself since (a chmod that lands on it once it has the name).
    bool late = false;
    if (old) (void)carry_late_changes(held.get(), *old, left, kept, late);
    if (late) (void)sync_to_disk(held.get());
    if (!sync_folder(*sync)) throw std::runtime_error(failed_write_message(path));
    return true;
}

// The existing regular file `name` in `folder`, opened for writing as open() would open it for the
// effective user and groups, without truncating it, without following a link and without opening
// anything but a regular file (a FIFO swapped in meanwhile would make open() wait for a reader).
// The name is pinned first by an O_PATH descriptor, whose very file is then reopened through
// /proc/self/fd: a lease another process holds on it (as file servers do for their clients) is
// broken and waited for, as open() waits. Where /proc cannot serve (none mounted, one the saver
// may not search, one mounted nosymfollow), the name is opened as open() opens it, non-blocking
// but waiting for a lease all the same.
Descriptor open_existing(int folder, const char* name) {
    Descriptor pinned(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned) return {};
    const std::optional<struct statx> st = stat_of(pinned.get());
    if (!st || !S_ISREG(st->stx_mode)) return {};
    char reopen[48];
    std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", pinned.get());
    // Waiting in turns rather than in one blocking open(): a signal taken just before the wait, or
    // by another thread, interrupts nothing, and its handler (one that lets the process's own
    // lease go, Ctrl-C) would otherwise not run until the kernel took the lease away.
    Descriptor fd = open_waiting_for_lease(AT_FDCWD, reopen, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd) return fd;
    // Where the link leads to the pinned file, the refusal was the kernel's decision on that file.
    const int error = errno;
    const std::optional<struct statx> through_proc = stat_at(AT_FDCWD, reopen, 0);
    if (through_proc && same_file(*through_proc, *st)) {
        errno = error;
        return fd;
    }
    return open_waiting_for_lease(folder, name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

// One decision and the save it leads to. False only where a new name appeared between the lookup
// and its creation in an append-only folder, or the rename elsewhere: nothing was written to it,
// and the path is looked up again.
bool save_once(const std::string& path, const std::function<void(std::ostream&)>& body,
               const std::string& open_failure_message) {
    const auto refuse = [&] { return std::runtime_error(open_failure_message); };
    const std::optional<Destination> destination = resolve_links(path);
    // A name ending in '/' is a folder's, which open() would not create either.
    if (!destination || destination->name.empty()) throw refuse();
    if (destination->descriptor_link) {
        write_in_place(*destination, path, body, open_failure_message);
        return true;
    }
    const int folder = destination->folder.get();
    const char* name = destination->name.c_str();
    const std::optional<struct statx> where = stat_of(folder);
    if (!where || has_attribute(*where, STATX_ATTR_IMMUTABLE)) throw refuse();
    // Neither the temporary file nor the target could be renamed or removed there.
    const bool append_only = has_attribute(*where, STATX_ATTR_APPEND);

    const std::optional<struct statx>& found = destination->found;
    if (!found) {
        // Only a name that is not there is a new file: a lookup that failed otherwise (EIO,
        // ESTALE, a security module's EACCES) may hide a file open() would have judged, and a name
        // beyond the file system's limit would only fail at the rename, after the whole body was
        // written, and read like a failing disk.
        if (destination->lookup_error != ENOENT) throw refuse();
        if (append_only) return create_in_place(folder, name, path, body, open_failure_message);
        return write_and_rename(folder, name, nullptr, path, body, open_failure_message);
    }
    const mode_t type = found->stx_mode & S_IFMT;
    // Opening a FIFO for writing waits for a reader; a socket cannot be opened at all; a link here
    // was not there a moment ago.
    if (type == S_IFDIR || type == S_IFIFO || type == S_IFSOCK || type == S_IFLNK) throw refuse();
    if (type != S_IFREG) {
        write_in_place(*destination, path, body, open_failure_message);
        return true;
    }
    if (planted(*where, found->stx_uid)) throw refuse();

    // Whether the effective user and groups may write the file is the kernel's to say (mode bits,
    // ACL, append-only and immutable files, read-only mounts): open it, without truncating it.
    Replaced old{open_existing(folder, name), {}, {}};
    if (!old.fd) throw refuse();
    const std::optional<struct statx> st = stat_of(old.fd.get());
    const std::optional<Acl> acl = read_acl(old.fd.get());
    if (!st || !acl || !S_ISREG(st->stx_mode) || planted(*where, st->stx_uid)) throw refuse();
    old.st = *st;
    old.acl = *acl;
    // A file mounted over another cannot be renamed over.
    if (append_only || has_attribute(old.st, STATX_ATTR_MOUNT_ROOT)) {
        overwrite(old, path, body, open_failure_message);
        return true;
    }
    if (sticky_folder_keeps(*where, old.st)) throw refuse();
    return write_and_rename(folder, name, &old, path, body, open_failure_message);
}

// How often a path is looked up again when its new name keeps appearing just before its creation
// or rename. A name that stays (in an append-only folder, never removed) is found by the second
// look; one removed each time again has the body written anew each time.
constexpr int kLookups = 4;

}  // namespace

void write_file(const std::string& path, const std::function<void(std::ostream&)>& body) {
    write_file(path, body, "Cannot open file for writing: " + path);
}

void write_file(const std::string& path, const std::function<void(std::ostream&)>& body,
                const std::string& open_failure_message) {
    check_path(path);
    // An empty path names no file, yet the temporary file would be written into the working folder
    // before the rename failed; open() refuses a path of PATH_MAX bytes or more, which the folder
    // descriptor below would no longer notice.
    if (path.empty() || path.size() >= PATH_MAX) throw std::runtime_error(open_failure_message);
    for (int lookup = 0; lookup < kLookups; ++lookup)
        if (save_once(path, body, open_failure_message)) return;
    throw std::runtime_error(open_failure_message);
}

void set_signal_check(void (*check)()) { signal_check.store(check); }

void run_signal_check() { heed_signals(); }

void set_wait_hooks(void* (*let_go)(), void (*take_back)(void*)) {
    wait_takes_back.store(take_back);
    wait_lets_go.store(let_go);
}

void Waiting::begin() {
    if (begun_) return;
    begun_ = true;
    const int error = errno;  // what the wait is about, for the caller to read after this
    if (void* (*let_go)() = wait_lets_go.load()) held_ = let_go();
    errno = error;
}

Waiting::~Waiting() noexcept(false) {
    if (!held_) return;
    const int error = errno;
    wait_takes_back.load()(std::exchange(held_, nullptr));
    errno = error;
}

}  // namespace tarvik::io
