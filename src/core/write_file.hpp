#pragma once
// Saving whole files: every writer of the library (graph, hierarchy, edge index, elevation, region
// assignment, JSON Lines, GeoJSON) goes through io::write_file.
//     io::write_file(path, [&](std::ostream& out) {          // "Cannot open file for writing: <path>"
//         io::write_magic(out, "TRVK"); io::write_u32(out, 2); io::write_vec(out, offsets); ...
//     });                                                    // "Failed to write file: <path>"
//
// A save decides what it may write as open(path, O_WRONLY | O_CREAT | O_TRUNC) would decide it for
// the effective user and groups, and gives nobody access to the new contents that the replaced file
// did not give. Unlike that open(), it replaces the target only once every byte is written.
//
// Which file. The target is the file `path` names after its symbolic links are followed as open()
// follows them, dangling links included (relative ones read against the link's own folder): the
// link stays and the file it names is created or replaced. The writer follows the links of the last
// component itself (those of the folders on the way are the kernel's), and never one that lies in
// a sticky folder anyone may write in (/tmp) and belongs neither to the saver (effective uid) nor
// to the folder's owner, whatever fs.protected_symlinks says: the kernel's check would not run for
// it, and such a link may have been planted to turn someone else's save onto a file of theirs. Nor
// one on a mount with nosymfollow, where open() follows none. As in one lookup of the kernel, at
// most 40 links are passed in all: the last component's, and those of every folder on the way,
// the path's own and those of the links' texts (a link on procfs counting one).
//
// How. A body written into a temporary file in the target's folder, which is synced to the disk
// (fsync), closed and then renamed over the target, and the folder is synced after the rename. So
// the target holds either its old contents or all the new bytes, never a truncated mix (a full disk
// used to destroy the good file being replaced), even after a power cut at any moment; and a save
// that returned is on the disk, the file and its name both. The temporary file is removed on every
// failure before the rename, including an exception thrown by `body`; a process killed meanwhile
// leaves it behind. A new target is renamed into place only while no file has its name: a file
// another process creates there meanwhile is never replaced unchecked, but decided again as it then
// stands (`body` is then written anew). A file system that can be asked neither for such a rename
// nor for a hard link (some FUSE file systems) replaces whatever took the name. The folder is
// opened once, and the temporary file is created, written and renamed relative to it: it lies in
// that folder (rename cannot cross file systems), a folder renamed meanwhile cannot send the bytes
// elsewhere, and its short fixed-length name adds nothing to the length of a path, so any path
// open() takes can be saved.
//
// Who may read it. An existing target is opened for writing first (without truncating it, without
// following a link, and only if it is a regular file: its name is pinned, then its file reopened
// through /proc/self/fd, so that a FIFO swapped in is never waited for while a lease another
// process holds on the file is broken and waited for, as open() waits (non-blocking, and again
// every few milliseconds while the lease is broken, for at most the system's lease-break-time and a
// moment, after which the kernel has taken the lease away); where /proc cannot serve, not mounted,
// not searchable or mounted nosymfollow, the name is opened in the same way), and its owner, group,
// permission bits and access ACL are read from that descriptor. Before its first byte, the
// temporary file gets the replaced file's owner and group as far as the saver may set them (root
// both, a member of the file's group the group; another owner only while the saver holds
// CAP_FOWNER, without which it could no longer set the bits and ACL of a file not its own; each
// alone where both together cannot be set, as in a user namespace that maps the owner but not the
// group, whose group then counts as not kept; never an owner or group shown as the overflow id in
// a namespace that leaves any id unmapped, where it may stand for any of those: giving that id
// would give the file to the namespace's own overflow user or group, so it too counts as not kept),
// then
// the old file's access ACL (its read and write entries), or where the old file had none, no ACL
// (one inherited from the folder's default ACL is removed) and the old read and write bits less the
// umask (narrower where the umask cannot be read). From its creation until then, neither its group
// nor the others may do more than both the old file's group and its others might, nor more than the
// old owner might where that is not the saver; nobody but its owner may do anything where the old
// file has an ACL. So nobody can open it who could not open the file it replaces: not the members
// of the old group, nor those of the saver's, nor users named by a default ACL of the folder. Where
// the owner or the group cannot be kept, that narrowing stays for good: with another group, the
// group's and the others' bits (or ACL entries) are both cut to what the old group's and the
// others' both allowed, and named groups bound the new group's entry likewise; with another owner,
// the old owner, now counted by another entry, gets no more than it had. Execute, set-id and sticky
// bits wait until the contents are complete. Once the bytes are written, once more after the
// temporary file is synced, just before the rename, and a last time after the rename, the owner,
// group, permission bits and ACL are read again from the replaced file, so that a chmod, chgrp or
// setfacl made during the save, while it syncs or until its rename is kept (a change after the sync
// costs a second sync; none, the common case, costs none). The last look carries onto the new file
// (still open) only what changed on the replaced file since the look before the rename, and never
// undoes a change made to the new file itself once it has the name (a chmod 600 from a watcher that
// tightens files as they appear): its owner and group, or its bits and ACL, changed there since the
// rename are the later change and stay (bits that stay while the owner or group the replaced file
// got are carried over are cut to what its own bits give those hands, so that the two changes
// together let in nobody either file let in). So a change that lands on either file is kept, but for one
// that reaches the replaced file after that last look, when it has left the name, and one that
// reaches the new file in the instant between that look's reading it and writing to it, where both
// files changed at once. Where a look changes the temporary file's owner or group or takes its ACL
// away, its bits are first cut to what both the state it leaves and the one it enters allow, and
// widened only after, so that no moment is wider than either. The kernel's permission check reads
// the bits, the group and the ACL one after another without a lock, though: an open() that races the
// change may combine the bits from before the cut with the group or the lack of an ACL from after
// it, as it may on the old file while its owner makes that same change. A new file gets what
// open() gives: 0666 less the umask, or what the folder's default ACL gives.
//
// Written in place instead, as open(path, O_WRONLY | O_CREAT | O_TRUNC) writes, and not atomic there
// (a regular file or a block device is synced to the disk after its last byte, and the folder of
// one created there):
//   - what a descriptor link designates: a link on procfs such as /proc/self/fd/N, reached directly
//     or through other links (/dev/stdout, /dev/fd/N). A pipe or FIFO with a reader gets the bytes,
//     a regular file is truncated and written, and stays the same file (a lease on it is waited
//     for as above). The caller's own descriptor keeps its offset: what it writes later lands there, over the saved bytes (at the start of the
//     file for a `> file` redirection with nothing written before), unless it was opened for
//     appending (`>> file`), when it follows them;
//   - a file that is a mount point of its own (a single file bind-mounted over another), and any
//     target in a folder with the append-only attribute: no rename could replace them, and no
//     temporary file could be removed from such a folder. A new file there is created exclusively
//     and without following a link; a name that appears meanwhile is decided again as it now is, so
//     a link or file planted under it in a shared sticky folder is refused as above;
//   - any other target that is not a regular file, directory, FIFO or socket (a character device
//     such as /dev/null), since renaming over it would replace the device node. It is opened without
//     following a link or creating a file, and written only if it is still the device the lookup
//     found (its device and inode numbers), so that a link or file someone swapped in for it
//     meanwhile is neither followed nor written into.
//
// Waits. While a save waits for a lease holder to let go or for a pipe's reader to take more
// bytes, the interpreter's signal handlers run (the Python module sets that up through
// set_signal_check), as they run while os.open or os.write waits: those of a signal that
// interrupts the wait at once, and those of one that came just before it or was taken by another
// thread within a tenth of a second (the wait goes in turns: opens every few milliseconds, a
// pipe's room polled for). A handler that lets a lease go
// lets the save go on; one that raises (Ctrl-C) ends the save with that exception, the temporary
// file removed and the old file kept (a pipe keeps what it got). The wait holds no interpreter lock
// between its tries (set_wait_hooks), so the interpreter's other threads run meanwhile. Once the
// interpreter finalizes, a save still waiting in a daemon thread waits on without them until the
// process exits, as a thread blocked in os.write does.
//
// runtime_error "Cannot open file for writing: " + path, before anything is written, when:
//   - the path is empty or of PATH_MAX bytes or more, a name in it exceeds the file system's limit,
//     a folder on the way cannot be opened, or the links form a chain longer than the kernel follows;
//   - the target's name cannot be looked up for any reason but its absence (EIO, ESTALE, a security
//     module's EACCES): only a name that is not there is a new file;
//   - a link the writer would follow was planted in a shared sticky folder or lies on a mount with
//     nosymfollow (above), or the target
//     is an existing file in a sticky folder anyone may write in that belongs neither to the saver
//     nor to the folder's owner (for root too, and in a user namespace, where an id it does not map
//     belongs to nobody in particular), as fs.protected_regular refuses open(). An owner shown as
//     the overflow id (65534) is never taken for the saver or the folder's owner, even where the
//     namespace maps that id, since every user it does not map shows as that id too: a link or
//     file truly the overflow user's is refused there as well;
//   - the target is a directory, a FIFO or a socket (opening a FIFO would wait for a reader);
//   - a device found at the name is another file by the time it is opened;
//   - the existing target cannot be opened for writing by the effective user and groups: its mode
//     bits or ACL deny it, it is append-only or immutable, it lies on a read-only mount;
//   - the rename could not replace it: another user's file in a sticky folder that is not the
//     saver's either, unless the saver holds CAP_FOWNER for a file whose owner and group its user
//     namespace maps (surely so: neither shown as the overflow id);
//   - the folder is immutable, the temporary file cannot be created, or its ACL or bits cannot be
//     set as above (an ACL naming an id the user namespace does not map, say);
//   - the process is out of descriptors for what the save needs until its end (the folder's sync);
//   - a descriptor link cannot be opened: a pipe or FIFO without a reader (refused at once, never
//     waited for), a socket.
// "Failed to write file: " + path when a write, a sync to the disk (EROFS from a journal aborted
// under the file included; only what keeps no bytes, a pipe, socket or character device, is not
// synced), the close or the rename fails. A failed save that renames keeps the old file (one
// written in place keeps what was written before the failure), but for two cases no writer can
// avoid: where the folder's sync after the rename fails, the new file is in place but may not
// survive a power cut; and a folder made immutable or append-only during the save keeps the
// temporary file beside the old one, as it keeps every name in it.
#include <functional>
#include <ostream>
#include <string>

namespace tarvik::io {

void write_file(const std::string& path, const std::function<void(std::ostream&)>& body);
// The same, for formats whose own message for a target that cannot be opened differs.
void write_file(const std::string& path, const std::function<void(std::ostream&)>& body,
                const std::string& open_failure_message);

// Where a save waits (for a lease holder to let go, for a pipe's reader to take more bytes) and a
// signal interrupts the wait, or the wait goes on, `check` is called: the Python module runs the
// interpreter's signal handlers there. What it throws ends the save and is thrown on by write_file,
// the temporary file removed and the old file kept; a forced unwind (the thread ended by
// pthread_exit or pthread_cancel) goes on unwinding, never held.
void set_signal_check(void (*check)());
// Runs that check, where one is set: for the library's other waits that heed signals as saves do
// (a reader waiting for a lease holder, io::open_regular_file). What it throws is thrown on.
void run_signal_check();

// What the embedding interpreter does around such a wait: `let_go` is called where the wait begins,
// and gives up what the waiting thread holds that the interpreter's other threads need (the Python
// module: the interpreter lock, where the thread holds it), so that they run meanwhile and the
// check takes it only to run the handlers; `take_back` is called with what it returned where the
// wait ends. A forced unwind from take_back (the thread ended while it asks for the lock) goes on.
void set_wait_hooks(void* (*let_go)(), void (*take_back)(void*));

// One wait that heeds signals, from where it begins (begin(), once; calls after the first do
// nothing) until this goes out of scope (set_wait_hooks). Whoever holds the interpreter lock and
// waits thus lets other threads run meanwhile: nothing it reads after the wait may be theirs to
// change (a caller's object referred to, rather than copied while the lock was held).
class Waiting {
public:
    Waiting() = default;
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() noexcept(false);
    void begin();

private:
    void* held_ = nullptr;
    bool begun_ = false;
};

}  // namespace tarvik::io
