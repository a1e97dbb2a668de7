// Calls of the whole-file writer that a test watches or fails: the test module is linked with
// --wrap for each (see CMakeLists.txt), so the writer's copy in this module calls the wrappers
// below, which ask the callback set by intercept(callback) first. callback(call, name) returns an
// errno to fail the call with, or None to let it go ahead; it may change files meanwhile, as
// another process would at that moment. `name` is the file name asked of a lookup or a rename
// (its new name), "" otherwise.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "hook.hpp"

namespace {

py::object& callback() {
    static py::object* held = new py::object();  // never destroyed: the interpreter may be gone by exit
    return *held;
}

// 0 where the call goes ahead, else the errno it fails with.
int ask(const char* call, const char* name) {
    if (!callback() || callback().is_none()) return 0;
    py::gil_scoped_acquire gil;
    const py::object answer = callback()(call, name ? name : "");
    return answer.is_none() ? 0 : answer.cast<int>();
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_renameat(int from_at, const char* from, int to_at, const char* to);
int __real_renameat2(int from_at, const char* from, int to_at, const char* to, unsigned flags);
int __real_statx(int at, const char* name, int flags, unsigned mask, struct statx* sx);

int __wrap_fsync(int fd) {
    if (const int error = ask("fsync", nullptr)) return errno = error, -1;
    return __real_fsync(fd);
}
int __wrap_renameat(int from_at, const char* from, int to_at, const char* to) {
    if (const int error = ask("rename", to)) return errno = error, -1;
    return __real_renameat(from_at, from, to_at, to);
}
int __wrap_renameat2(int from_at, const char* from, int to_at, const char* to, unsigned flags) {
    if (const int error = ask("rename", to)) return errno = error, -1;
    return __real_renameat2(from_at, from, to_at, to, flags);
}
int __wrap_statx(int at, const char* name, int flags, unsigned mask, struct statx* sx) {
    if (const int error = ask("statx", name)) return errno = error, -1;
    return __real_statx(at, name, flags, mask, sx);
}
}

TARVIK_HOOK(saves) {
    m.def("intercept", [](const py::object& f) { callback() = f; }, py::arg("callback"));
}
