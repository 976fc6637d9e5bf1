// SimMasterCommon and SimMasterCore: the simulated master hardware with its
// identity, port configuration, the simulated devices in its port slots, the
// per-port buffers and the process-data stream generator. The operations are
// spread over the sim_master_core*.cpp files; sim_master_core.cpp binds them
// all in the class's order.
#pragma once

#include "mirtane.hpp"

namespace brevant::mirtane {

void define_sim_master_core(py::module_ &m);  // SimMasterCommon and SimMasterCore

namespace sim_master_core {
using O = py::object;

// ---------------------------------------------------------------------------
// Helpers shared by the files of the core

inline O master_class() { return global("IoddMasterDriver"_n); }
inline O mode_class() { return master_class().attr("Mode"_n); }

inline bool ostrel_test(py::handle predicate, O obj) {
    return is_true(global("Ostrel"_n).attr(predicate)(obj));
}

// An info line through the registered host's logger; nothing without a host.
inline void log_host_info(const char *fmt, O arg) { log("info", fmt, arg); }

// The port numbers a port argument selects (None, a number or a sequence),
// negative numbers counted from the end.
inline py::list parse_ports(O self, O ports, O data = py::none()) {
    return py::list(self.attr("_parsePorts"_n)(ports, data));
}

// One result alone when the caller named one port by a plain number, else
// the list.
inline O single_or_list(O self, py::list results, O ports) {
    if (is_true(self.attr("isSinglePortRet"_n)(results, ports))) return results[0];
    return results;
}

// The value of one port out of a value for all ports or a per-port list.
inline O port_value(O data, size_t k, bool islist, size_t length) {
    return master_class().attr("extractData"_n)(data, py::int_(k), py::bool_(islist),
                                              py::int_(length));
}

// Whether a simulated device sits at `port` (the number as given).
inline bool has_device(O self, O port) {
    return py::list(self.attr("getSimDevicePorts"_n)()).contains(port);
}

inline O one_zero_byte() { return builtin("bytearray"_n)(1); }

// ---------------------------------------------------------------------------
// sim_master_core.cpp: construction, identity, validity, master info
void init(O self, O baseDrv, O address, O options, O connect, O numPorts, O masterEventMode);
O isValid(O self);
void checkValid(O self);
void checkMasterEventMode(O mode);
O useTmgEvents(O self);
O getMasterInfo(O self);
O getIoddMasterBridge(O self);
O getInfo(O self, O name);
O repr(O self);

// sim_master_core_ports.cpp: port configuration, device slots, device lists
O hasIolink(O self, O port);
O getPortMode(O self, O port, O noLock);
O getPortConfig(O self, O port);
O setPortConfig(O self, O port, O pinCQ, O pinDIO, O inBytes, O outBytes, O dsCfg, O iolVer,
                O inspLevel, O vid, O did, O lastPort, O noLock);
void plugin(O self);
O pluggedin(O self);
void unplug(O self, O force);
O hasConnectionError(O self);
void checkActiveConnection(O self, O force);
void unplugSimDevice(O self, O sim);
O getSimDev(O self, O port);
O getSimDrv(O self, O port);
O getSimNewPort(O self);
O getSimDevicePorts(O self, O onlyConnected);
O getSimDevices(O self, O ports, O onlyConnected, O onlyActive, O unlist, O raiseException);
O getDeviceInfo(O self, O ports, O identIndexes, O logger);
O getDevices(O self, O maxNum, O ports, O options);

// sim_master_core_data.cpp: parameters, process data, data storage, status
// flags, digital and SIO I/O, BLOB content
O read(O self, O port, O index, O subIdx, O stat, O iodd, O noLock);
O write(O self, O port, O index, O subIdx, O data, O stat, O iodd);
O readProcessData(O self, O ports, O stat, O noLock);
O writeProcessData(O self, O ports, O pdOut, O stat);
O transferProcessData(O self, O ports, O pdOut, O stat);
O getWriteProcessData(O self, O ports, O stat);
void setReadProcessData(O self, O ports, O pdIn, O invalid);
O getStatusPdInvalid(O self, O port);
O getDataStorage(O self, O port, O iodd);
void setDataStorage(O self, O port, O vid, O did, O chksum, O indexList, O dsdata, O ds0, O iodd);
O getDsConfig(O self, O port);
O isDsEnabled(O self, O port);
O isDsInvalid(O self, O dsCfg, O port);
O getStatusEventAvailable(O self, O port);
O readEvent(O self, O port, O timeout);
O readSioInput(O self, O ports, O stat);
O readDigitalInput(O self, O ports, O stat);
O writeDigitalOutput(O self, O ports, O value, O stat);
O getWriteDigitalOutput(O self, O ports, O stat);
O writeSioOutput(O self, O ports, O value, O stat);
O getWriteSioOutput(O self, O ports, O stat);
void setReadDigitalInput(O self, O ports, O value);
void setReadSioInput(O self, O ports, O value);
void setReadDigitalInputEx(O self, O ports, O value, O sio);
void setBlobRead(O self, O port, O bid, O data);
O getBlobWritten(O self, O port, O bid);
O intVal(O val);
O intBytesVal(O val);
O writeDigitalOutputEx(O self, O ports, O value, O stat, O sio);
O getWriteDigitalOutputEx(O self, O ports, O stat, O sio);

// sim_master_core_stream.cpp: the process-data stream generator
O getStreamingSpec(O self);
O streamProcessDataStartCmd(O self, O port, O sampleTimeMs, O timedSampling);
O parseStreamProcessDataCmd(O self, O data, O finish);
void streamProcessDataStopCmd(O self);
void pdGenStreamTimerCallback(O self);

}  // namespace sim_master_core
}  // namespace brevant::mirtane
