// The Turck family's operations, bound onto the classes of turck_classes.cpp.
#pragma once

#include "pelvane.hpp"
#include "core/turck_frame.hpp"

namespace brevant::pelvane::turck_ip {

using O = py::object;

// The bytes of a bytes-like value or of an iterable of byte values (the
// interpreter's errors for anything else).
brevant::turck::Bytes to_octets(O value);
py::bytes to_bytes(brevant::turck::View v);
// An integer argument that must lie in 0..max: the interpreter's
// OverflowError otherwise, as for int.to_bytes.
unsigned uint_arg(O value, unsigned max);
// Runs a core call, turning FrameError into `exc` (CommException or
// RequestException) with the driver's message about `raw`, and the core's
// argument errors into the interpreter's OverflowError or DriverException.
template <typename F>
auto frame_guard(const char *exc, O raw, F &&f) -> decltype(f());
[[noreturn]] void frame_error(const char *exc, const brevant::turck::FrameError &e, O raw);

template <typename F>
auto frame_guard(const char *exc, O raw, F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (const brevant::turck::FrameError &e) {
        frame_error(exc, e, raw);
    } catch (const std::overflow_error &e) {
        raise(import("builtins"_n).attr("OverflowError"_n), e.what());
    } catch (const std::invalid_argument &e) {
        raise_ostrel("DriverException", e.what());
    }
}

void define_turck_frame(py::module_ &m);      // frame, CRC, texts, direct requests
void define_turck_base(py::module_ &m);       // base driver and discovery
void define_turck_device(py::module_ &m);     // device driver
void define_turck_master(py::module_ &m);     // master driver (turck_master*.cpp)

inline void define_turck_ip(py::module_ &m) {
    define_turck_frame(m);
    define_turck_base(m);
    define_turck_master(m);
    define_turck_device(m);
}

}  // namespace brevant::pelvane::turck_ip
