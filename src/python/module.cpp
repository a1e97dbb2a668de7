// Module entry of _tarvik. PYBIND11_MODULE provides the interpreter-version check, the
// single-phase module creation and the translation of registration failures into ImportError.
#include <unistd.h>

#include <exception>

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

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A save that waits for a lease holder or a pipe's reader lets Python's signal handlers run, as
// os.open and os.write do: a handler that lets a lease go ends the wait, and Ctrl-C ends the save
// with KeyboardInterrupt. Some saves run with the interpreter lock released, others hold it.
// Once the interpreter finalizes, it ends any other thread that asks for its lock with pthread_exit,
// an unwind that would reach the binding's release of the lock, whose destructor asks for it again
// and so aborts the process. Such a thread (a daemon thread whose save still waits) waits instead,
// without the lock, until the process exits, as a thread blocked in os.write does; a thread ended
// for any other reason (pthread_cancel) unwinds, unless the interpreter finalizes meanwhile.
void run_signal_handlers() {
    try {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    } catch (...) {
        // No C++ exception: the unwind that ends the thread (abi::__forced_unwind). Never leaving
        // the handler keeps it from going on, and leaving it otherwise than by a rethrow would
        // abort the process.
        if (!std::current_exception() && interpreter_finalizing())
            for (;;) ::pause();
        throw;
    }
}

}  // namespace

}  // namespace tarvik::py_bind

PYBIND11_MODULE(_tarvik, m) {
    tarvik::io::set_signal_check(&tarvik::py_bind::run_signal_handlers);
    tarvik::py_bind::define_bindings(m);
}
