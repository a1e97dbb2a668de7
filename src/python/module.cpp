// Module entry of _tarvik. PYBIND11_MODULE provides the interpreter-version check, the
// single-phase module creation and the translation of registration failures into ImportError.
#include <unistd.h>

#include "core/write_file.hpp"
#include "python/bindings.hpp"

namespace tarvik::py_bind {

// Every class, enum and function is registered here, in one fixed order: a registration may only
// depend on earlier ones (base classes, types used as default values, signature texts).
void define_bindings(py::module_& m) {
    using Block = void (*)(py::module_&);
    static const Block blocks[] = {
        bind_block_00,
        bind_block_01,
        bind_block_02,
        bind_block_03,
        bind_block_04,
        bind_block_05,
        bind_block_06,
        bind_block_07,
        bind_block_08,
        bind_block_09_head,
        bind_block_09,
        bind_block_09_alternatives,
        bind_block_09_validators,
        bind_block_10,
        bind_block_11,
        bind_block_12,
        bind_block_13_geometry,
        bind_block_13,
        bind_block_14,
        bind_block_15,
        bind_block_16,
        bind_block_17,
        bind_block_18,
        bind_block_19,
        bind_block_20,
        bind_block_21,
        bind_block_22,
        bind_block_23,
        bind_block_24,
        bind_block_25,
        bind_block_26,
        bind_block_27,
        bind_block_28,
        bind_block_29,
        bind_block_30_head,
        bind_block_30,
        bind_block_30_stochastic,
        bind_block_30_tail,
        bind_block_31,
        bind_block_32,
        bind_block_33,
        bind_block_34,
        bind_block_35,
        bind_block_35_coarsening,
        bind_block_36_ch,
        bind_block_36_scenario,
        bind_block_36_core,
        bind_block_37,
        bind_block_38,
        bind_block_39,
        bind_block_40,
        bind_block_40_reduced,
        bind_block_41,
        bind_block_42,
        bind_block_42_configs,
        bind_block_42_power,
        bind_block_42_tail,
    };
    for (Block b : blocks)
        if (b) b(m);
}

namespace {

// Readable without the lock. It stays set once Py_FinalizeEx has returned, while the C library's
// exit handlers run and daemon threads still do.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether this is the thread that finalizes the interpreter: the one thread that holds the lock
// once the interpreter finalizes (any other is ended where it asks for it). Its calls from a
// finalizer the exit runs (a __del__ that saves) take the lock back and end as before.
thread_local bool finalizes_here = false;

// Whether the finalizing interpreter no longer runs this thread: it must not ask for the lock.
bool ended_by_finalization() { return !finalizes_here && interpreter_finalizing(); }

// Whether this thread holds the interpreter lock, asked without it at any stage of the interpreter's
// life. Not PyGILState_Check, which says yes to every thread once Py_FinalizeEx has returned (its
// thread-state key is gone by then); the thread state that holds the lock is null by then.
bool holds_lock() {
    const PyThreadState* holder = py::detail::get_thread_state_unchecked();
    return holder != nullptr && holder == PyGILState_GetThisThreadState();
}

// Where a thread waits once the interpreter finalizes, as a thread blocked in os.write does: without
// the lock, until the process exits. Asking for the lock would end the thread (pthread_exit), and
// once Py_FinalizeEx has returned its thread state is freed memory. Nothing it holds there is needed
// by the exit: no call or wait of this library holds a mutex across its end or its pauses.
[[noreturn]] void wait_for_exit() {
    for (;;) ::pause();
}

// PyEval_RestoreThread(state), for a thread that may be one the interpreter no longer runs (above).
// The interpreter may also begin to finalize while the lock is asked for, and end the thread in
// there: that unwind would release the Python objects the call's frames hold without the lock
// (pybind11's argument holders), or abort the process where it leaves a destructor that runs for an
// exception; the thread waits instead, at the first cleanup the unwind reaches. Any other forced
// unwind (pthread_cancel) goes on.
void take_lock_back(PyThreadState* state) {
    if (state == nullptr || ended_by_finalization()) wait_for_exit();
    struct WaitIfEnded {
        bool taken = false;
        ~WaitIfEnded() {
            if (!taken && ended_by_finalization()) wait_for_exit();
        }
    } ended;
    PyEval_RestoreThread(state);
    ended.taken = true;
}

// A save or a read that waits (for a lease holder, for a pipe's reader) lets Python's signal
// handlers run, as os.open and os.write do: a handler that lets a lease go ends the wait, and Ctrl-C
// ends the save or the read with KeyboardInterrupt. The waiting thread holds no lock meanwhile (see
// wait_lets_go) and takes it only to run them; the interpreter's finalization is looked at first.
void run_signal_handlers() {
    if (holds_lock()) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        return;
    }
    if (ended_by_finalization()) wait_for_exit();
    // A thread the interpreter never ran has no handlers to run: only its main thread runs them.
    PyThreadState* state = PyGILState_GetThisThreadState();
    if (state == nullptr) return;
    take_lock_back(state);
    struct LetGo {
        ~LetGo() { (void)PyEval_SaveThread(); }
    } let_go;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Where a wait begins, a thread that holds the lock (a binding that keeps it) lets go of it, so that
// the interpreter's other threads run while it waits, up to 45 s for a lease holder. The thread that
// finalizes the interpreter keeps it: no other thread runs by then.
void* wait_lets_go() {
    if (interpreter_finalizing() || !holds_lock()) return nullptr;
    return PyEval_SaveThread();
}

void wait_takes_back(void* state) { take_lock_back(static_cast<PyThreadState*>(state)); }

}  // namespace

release_lock::release_lock() {
    if (interpreter_finalizing()) finalizes_here = true;
    state_ = PyEval_SaveThread();
}

release_lock::~release_lock() noexcept(false) { take_lock_back(state_); }

}  // namespace tarvik::py_bind

PYBIND11_MODULE(_tarvik, m) {
    tarvik::io::set_signal_check(&tarvik::py_bind::run_signal_handlers);
    tarvik::io::set_wait_hooks(&tarvik::py_bind::wait_lets_go, &tarvik::py_bind::wait_takes_back);
    tarvik::py_bind::define_bindings(m);
}
