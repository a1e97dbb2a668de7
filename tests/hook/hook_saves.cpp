// Calls of the whole-file writer that a test watches or fails: the test module is linked with
// --wrap for each (see CMakeLists.txt), so the writer's copy in this module calls the wrappers
// below, which ask the callback set by intercept(callback) first. callback(call, name) returns an
// errno to fail the call with, or None to let it go ahead; it may change files meanwhile, as
// another process would at that moment. `call` is "fsync", "rename" (an exclusive rename asks
// "rename" too), "link" or "statx"; `name` is the file name asked of a lookup, a rename or a link
// (its new name), "" otherwise.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/write_file.hpp"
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

// A save of `bytes` bytes to `path`, in a thread of its own that is ended (pthread_exit) where the
// save first waits and asks the signal check, as the interpreter ends a thread that asks for its
// lock while it finalizes.
struct EndedSave {
    std::string path;
    std::size_t bytes = 0;
    bool returned = false;
};

void end_the_thread() { ::pthread_exit(nullptr); }

void* run_ended_save(void* arg) {
    auto* save = static_cast<EndedSave*>(arg);
    try {
        tarvik::io::write_file(save->path, [&](std::ostream& out) {
            const std::string chunk(65536, 'x');
            for (std::size_t done = 0; done < save->bytes; done += chunk.size()) out.write(chunk.data(), chunk.size());
        });
    } catch (const std::exception&) {
    }
    save->returned = true;
    return nullptr;
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_renameat(int from_at, const char* from, int to_at, const char* to);
int __real_renameat2(int from_at, const char* from, int to_at, const char* to, unsigned flags);
int __real_linkat(int from_at, const char* from, int to_at, const char* to, int flags);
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
int __wrap_linkat(int from_at, const char* from, int to_at, const char* to, int flags) {
    if (const int error = ask("link", to)) return errno = error, -1;
    return __real_linkat(from_at, from, to_at, to, flags);
}
int __wrap_statx(int at, const char* name, int flags, unsigned mask, struct statx* sx) {
    if (const int error = ask("statx", name)) return errno = error, -1;
    return __real_statx(at, name, flags, mask, sx);
}
}

TARVIK_HOOK(saves) {
    m.def("intercept", [](const py::object& f) { callback() = f; }, py::arg("callback"));
    // Whether a save to `path` in a thread ended where it waits returned (false: the thread was
    // ended inside it, and the process goes on).
    m.def("save_in_a_thread_ended_while_it_waits", [](const std::string& path, std::size_t bytes) {
        EndedSave save{path, bytes};
        tarvik::io::set_signal_check(&end_the_thread);
        {
            py::gil_scoped_release release;
            pthread_t thread;
            if (::pthread_create(&thread, nullptr, &run_ended_save, &save) != 0) throw std::runtime_error("no thread");
            ::pthread_join(thread, nullptr);
        }
        tarvik::io::set_signal_check(nullptr);
        return save.returned;
    }, py::arg("path"), py::arg("bytes"));
}
