// Module _Mirtane: the definition steps of the module body, called by
// module.cpp in the order in which the module builds its names, the
// operations of the simulated device core spread over the sim_core*.cpp
// files, and the few helpers those files share.
#pragma once

#include "kit.hpp"

#include <unistd.h>

#include "core/codec.hpp"

namespace brevant::mirtane {

// ---------------------------------------------------------------------------
// Definition steps

void define_class_tree(py::module_ &m);  // class_tree.cpp: the eight classes
void define_sim_common(py::module_ &m);  // sim_common.cpp: SimCommon's static operations
void define_sim_core(py::module_ &m);    // sim_core.cpp: the operations of SimCore
void define_sim_data(py::module_ &m);    // sim_data.cpp: the operations of SimData

// ---------------------------------------------------------------------------
// Shared helpers

inline constexpr const char *module_name = "brevant.base._Mirtane";

// This module, reached by name when a method runs (module state lives in the
// module object, never in a C++ global).
inline py::module_ mirtane() { return import("brevant.base._Mirtane"_n); }

// A module-level name, looked up when a method runs, so a test can replace it
// (`time`, `zlib`, a class).
inline py::object global(const char *name) { return mirtane().attr(name); }
// The same for a name spelled in the source ("Ostrel"_n): an interned name
// hits the attribute caches.
inline py::object global(py::handle name) { return mirtane().attr(name); }

// An exception class of the utility module, as this module binds it.
inline py::object ostrel_exc(const char *name) { return global("Ostrel").attr(name); }

[[noreturn]] inline void raise_driver(const char *text) {
    raise(ostrel_exc("DriverException"), py::str(text));
}

// A refusal of the simulated device: an IO-Link error text or number, the
// code or text completed by the host object.
[[noreturn]] inline void raise_iolink(py::object message, py::handle iodd) {
    raise(ostrel_exc("IOLinkException"), message, iodd);
}
[[noreturn]] inline void raise_iolink(const char *text, py::handle iodd) {
    raise_iolink(py::str(text), iodd);
}
[[noreturn]] inline void raise_iolink(long code, py::handle iodd) {
    raise_iolink(py::int_(code), iodd);
}

// An integer argument (index, subindex, state): anything with __index__.
inline long long int_of(py::handle obj) { return int_arg(obj); }

// The octets of any bytes-like object.
inline core::octets octets_of(py::handle obj) {
    byte_view view(obj);
    return core::octets(view.span().begin(), view.span().end());
}

inline py::bytes bytes_of(const core::octets &o) { return to_bytes(o); }

// The octets of the host's encoding, the first element of what
// `_getWriteData` returns: its `bytes` when it is a bit array. Only a missing
// `bytes` means a byte string; whatever else its look-up raises (a Ctrl-C in
// the bit array's property) reaches the caller as it is.
inline py::bytes encoded_octets(py::handle writeData) {
    py::object first = writeData[py::int_(0)];
    return py::bytes(attr_or(first, "bytes"_n, first));
}

// A member of SimCore.ParamState by name.
inline py::object param_state(const char *member) {
    return global("SimCore").attr("ParamState"_n).attr(member);
}

inline py::object builtin(const char *name) { return import("builtins"_n).attr(name); }
inline py::object builtin(py::handle name) { return import("builtins"_n).attr(name); }

inline bool is_callable(py::handle obj) { return PyCallable_Check(obj.ptr()) != 0; }

// This module's clock: wall-clock seconds and waits through its `time`.
inline py::object now() { return now_in(mirtane()); }
inline void sleep_s(double seconds) { sleep_in(mirtane(), seconds); }

// ---------------------------------------------------------------------------
// Operations of SimCore, by the file that holds them; define_sim_core binds
// them in the class's order.

namespace sim_core {
using O = py::object;

// sim_core.cpp: construction, state, identification, info text, reset
void init(O self, O master, O port, O iodd, O baseDrv, O content);
O isValid(O self);
O pluggedin(O self);
O connected(O self);
O hasIolink(O self, O diag);
O getDeviceInfo(O self, O identIndexes, O data);
O isSimDevice(O self);
O matchIdentifier(O self, O text, O identIndexes);
void checkValid(O self);
void checkActiveConnection(O self, O force);
void checkPluggedIn(O self);
void reset(O self);
O getInfo(O self, O name);
O repr(O self);

// sim_core_params.cpp: parameter read and write
O read(O self, O index, O subIdx, O simAccessRightsCheck, O data);
O write(O self, O index, O subIdx, O data, O simAccessRightsCheck, O simWriteValueCheck);
void setWriteCallback(O self, O index, O subIdx, O callback);
// Select the process-data layout when `index` is the selector just stored.
void selectProcessDataBy(O self, O index, O subIdx, O stored);

// sim_core_commands.cpp: system commands, block parameterisation, data storage
void setBlockParamWriteCheckDataCallback(O self, O callback);
void execSysCmd(O self, O cmd);
void blockParamWriteCheckInactive(O self);
void blockParamWriteCheckData(O self);
void uploadRequest(O self);
void execDsCmd(O self, O cmd);
void updateDSchecksum(O self);

// sim_core_blob.cpp: BLOB channel
O isBlobCh(O self, O index, O subIdx);
O hasBlobCh(O self);
void setBlobRead(O self, O bid, O data);
O getBlobWritten(O self, O bid);
O getBlobRead(O self, O bid);
void setChunkDuration(O self, O duration);
void checkBlobStarted(O self);
O readBlobCh(O self);
O writeBlobCh(O self, O data);

// sim_core_pd.cpp: process data, digital and SIO inputs, events
O readProcessData(O self);
O writeProcessData(O self, O pdOut);
O transferProcessData(O self, O pdOut);
O setWriteProcessDataValid(O self, O pdValid);
O getWriteProcessData(O self);
O getStatusPdInvalid(O self);
void setReadProcessData(O self, O pdIn, O invalid);
void setPdLen(O self, O pdDef);
void resetPdValues(O self);
O readSioInput(O self);
O readDigitalInput(O self);
void setReadDigitalInput(O self, O value);
void setReadSioInput(O self, O value);
O setReadInput(O self, O value, O conv);
O readDigitalInputEx(O self, O stat, O sio);
void triggerEvent(O self, O event, O evtype, O mode, O source, O delay);
O getStatusEventAvailable(O self);
}  // namespace sim_core

// The stream sample queue of a simulated master core, as this process may use
// it. Its lock belongs to the process that made the queue: in a child made by
// fork a thread of the parent (the stream's generator, a reader) may have
// held it, and it would be held for ever there. The child forgets the
// parent's queue (its samples are the parent's) and gets an empty one of its
// own; the parent's stays as it is. None before the first stream start.
inline py::object stream_queue(py::object core) {
    py::object queue = core.attr("_pdStreamData"_n);
    if (queue.is_none()) return queue;
    py::int_ here(static_cast<long>(::getpid()));
    py::object made = attr_or(core, "_pdStreamPid"_n, py::none());
    if (made.is_none() || made.equal(here)) {
        if (made.is_none()) core.attr("_pdStreamPid"_n) = here;
        return queue;
    }
    queue = global("queue"_n).attr("Queue"_n)();
    core.attr("_pdStreamData"_n) = queue;
    core.attr("_pdStreamPid"_n) = here;
    return queue;
}

}  // namespace brevant::mirtane
