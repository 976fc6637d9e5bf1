// The REST communication layer: the request operations and API description of
// RestCommDriver, the two mixin constructors, and the family's base driver
// with master identification and the reading of the gateway event log.
#pragma once

#include "pelvane.hpp"

namespace brevant::pelvane::restc {

using O = py::object;

// `type(message)` raised with the exception being handled as its context, as
// a raise inside an `except` block does.
[[noreturn]] void raise_in_context(py::handle type, O message,
                                   const py::error_already_set &context);

// RequestException "Request failed for <address>: unexpected reply to <adr>":
// a reply of no form the request accepts.
[[noreturn]] void unexpected_reply_to(O address, O adr);

// rest_comm.cpp: RestCommDriver, RestBaseDriver, RestIpCommDriver.
void define_rest_comm_requests(py::module_ &m);
// rest_comm_base.cpp: RestIpBaseDriver and the identification of masters.
void define_rest_comm_base(py::module_ &m);
// rest_comm_events.cpp: the gateway event log.
void define_rest_comm_events(py::module_ &m);

// All of the above, in that order; the one call of the module body.
void define_rest_comm(py::module_ &m);

}  // namespace brevant::pelvane::restc
