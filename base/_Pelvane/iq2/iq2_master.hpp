// The IQ2 master driver's operations, bound onto Iq2MasterDriver and its
// command set, and the small helpers its files share. The byte work lives in
// core/iq2_telegram.hpp.
#pragma once

#include "../pelvane.hpp"
#include "core/iq2_telegram.hpp"

namespace brevant::pelvane::iq2m {

using O = py::object;

// Raises the driver's DriverException with `text`.
[[noreturn]] void driver_error(const std::string &text);

// A value that must fit one octet of a telegram; anything else fails before
// anything is sent.
std::uint8_t octet(O value, const char *what);
// The octets of a bytes-like value or of an iterable of octet values.
iq2::Bytes octets(O value, const char *what);
// Calls `f` with the octets of `value`: a byte string's own, without a copy,
// or those `octets` makes of anything else.
template <typename F>
auto with_octets(O value, const char *what, F &&f) -> decltype(f(iq2::View{})) {
    if (PyBytes_CheckExact(value.ptr()))
        return f(iq2::View(reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(value.ptr())),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))));
    iq2::Bytes b = octets(value, what);
    return f(iq2::View(b));
}
// A byte string of `v`.
py::bytes to_bytes(iq2::View v);

// Runs a core call and turns its TelegramError into a DriverException.
template <typename F>
auto guarded(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (const iq2::TelegramError &e) {
        driver_error(e.what());
    }
}

// A turn at the master: the constructor waits until the threads that asked
// before have had theirs, the destructor hands it to the next. Every IQ2
// exchange or access that takes the master's lock itself takes a turn first,
// so a thread waits for at most the exchanges and accesses of the threads
// that asked before it, however often another thread asks again. A thread
// that already holds the master's lock takes no turn. Interrupted while it
// waits, a thread leaves its place in the line.
class Turn {
public:
    explicit Turn(py::object master);
    ~Turn();
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

private:
    py::object turns_;
};

// `_iolCmd` through the object, so subclasses and tests see every exchange.
O iol_cmd(O self, int cmd, O data, O stat, bool noLock);

// An operation an IQ2 master does not offer: it refuses whatever its arguments.
template <typename... Args>
O not_supported(O, Args...) {
    raise_ostrel("NotSupportedError");
}

void bind_iq2_exchange(O cls, O commands);  // framing, exchange, master info, command set
void bind_iq2_port(O cls);                  // port status, parameter access, identification
void bind_iq2_modes(O cls);                 // port modes, configuration, activation
void bind_iq2_pd(O cls);                    // process data, I/O, events
void bind_iq2_ds(O cls);                    // data storage, streaming hooks

}  // namespace brevant::pelvane::iq2m

namespace brevant::pelvane {
// Binds the IQ2 master driver's operations onto the classes of the class tree.
void define_iq2_master(py::module_ &m);
}
