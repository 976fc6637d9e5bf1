// RestMasterDriver, RestIpMasterDriver and RestIp: the common master-driver
// interface mapped onto the REST resources of a master, the Ethernet master
// and the device driver of a port.
#pragma once

#include "pelvane.hpp"

#include <initializer_list>

namespace brevant::pelvane::restm {

using O = py::object;

inline O master_class() { return global("RestMasterDriver"); }
inline O mode_enum() { return global("IoddMasterDriver").attr("Mode"_n); }
inline O text(py::handle value) { return py::str(value); }

// A caller's text as exactly one segment of a path: every character that is
// not unreserved is percent-encoded, so no "/", "?", "#" or "%" of it can
// start another segment, a query or a fragment. A segment of dots only would
// be taken for "." or ".." and removed by the HTTP client, together with the
// segment before it; its dots are percent-encoded too. Values that are no
// text are returned unchanged.
O path_segment(O segment);

// Replies of masters that follow the published JSON integration are read as
// well as those of the forms this family sends: the first member of `names`
// that `obj` (a map) holds, None when it holds none or is no map.
O member_of(O obj, std::initializer_list<const char *> names);
// The byte values of a parameter: {"value": [...]}, or the bare list that
// such masters answer "?format=byteArray" with. Anything else raises.
O param_values(O self, O reply, O adr);
// A reply in none of the accepted forms: the request failed.
[[noreturn]] void unexpected_reply(O self, O adr);

// rest_master.cpp: paths, request wrappers, construction, port modes and
// configuration, port count and activation hooks.
void define_rest_master_core(py::module_ &m);
// rest_master_io.cpp: parameters, identification, process data, digital I/O.
void define_rest_master_io(py::module_ &m);
// rest_master_events.cpp: events and the streaming hooks.
void define_rest_master_events(py::module_ &m);
// rest_master_ds.cpp: data storage.
void define_rest_master_ds(py::module_ &m);
// rest_master_multi.cpp: multi-data through block parameterisation.
void define_rest_master_multi(py::module_ &m);
// rest_master_ip.cpp: RestIpMasterDriver and RestIp.
void define_rest_master_ip(py::module_ &m);

// All of the above, in that order; the one call of the module body.
void define_rest_master(py::module_ &m);

}  // namespace brevant::pelvane::restm
