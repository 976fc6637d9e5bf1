// SimMasterCore: the data paths of the simulated master. Parameter and
// process-data requests of a port go to the simulated device plugged into it;
// the master itself keeps each port's process-data output (which also carries
// the pin-4 output), the pin-2 output, the data-storage record and the status
// flags. Inputs are delivered by the devices.
//
// The interface's `stat` and `noLock` arguments are accepted and not used:
// the simulated master records no statistics and takes no lock here.
#include "master/sim_master_core.hpp"

namespace brevant::mirtane::sim_master_core {

namespace {

bool list_or_tuple(O obj) { return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()); }

// What a device lookup with raiseException False found: the host object, or
// an empty list for a port without a device.
bool found_host(O result) { return !PyList_Check(result.ptr()); }

O dev_at(O self, O port) { return self.attr("_getSimDev"_n)(port); }

void store(O list, O port, O value) { list[port] = value; }

// Process data out is octets: bytes and byte arrays are kept as given, any
// other buffer is copied into bytes. Anything else would be reported as
// written although no device could take it.
O pd_out_value(O value) {
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) return value;
    if (PyObject_CheckBuffer(value.ptr())) return builtin("bytes"_n)(value);
    raise_driver("Process data out requires bytes data");
}

O read_inputs(O self, O ports, const char *operation) {
    self.attr("checkValid"_n)();
    py::list results;
    for (auto p : parse_ports(self, ports)) {
        O port = py::reinterpret_borrow<O>(p);
        if (has_device(self, port))
            results.append(dev_at(self, port).attr(operation)());
        else
            results.append(py::int_(0));
    }
    return single_or_list(self, results, ports);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

O read(O self, O port, O index, O subIdx, O /*stat*/, O iodd, O /*noLock*/) {
    self.attr("checkValid"_n)();
    if (!(O(self.attr("hasIolink"_n)(port)) > py::int_(0))) raise_iolink(1, iodd);
    return dev_at(self, port).attr("read"_n)(index, subIdx);
}

O write(O self, O port, O index, O subIdx, O data, O /*stat*/, O iodd) {
    self.attr("checkValid"_n)();
    if (!(O(self.attr("hasIolink"_n)(port)) > py::int_(0))) raise_iolink(1, iodd);
    return dev_at(self, port).attr("write"_n)(index, subIdx, data);
}

// ---------------------------------------------------------------------------
// Process data

O readProcessData(O self, O ports, O /*stat*/, O /*noLock*/) {
    self.attr("checkValid"_n)();
    py::list results;
    for (auto p : parse_ports(self, ports)) {
        O port = py::reinterpret_borrow<O>(p);
        if (has_device(self, port))
            results.append(dev_at(self, port).attr("readProcessData"_n)());
        else
            results.append(one_zero_byte());
    }
    return single_or_list(self, results, ports);
}

O writeProcessData(O self, O ports, O pdOut, O /*stat*/) {
    self.attr("checkValid"_n)();
    const bool islist = list_or_tuple(pdOut);
    const size_t length = islist ? py::len(pdOut) : 0;
    O buffers = self.attr("pdOut"_n);
    py::list results;
    size_t k = 0;
    for (auto p : parse_ports(self, ports, pdOut)) {
        O value = pd_out_value(port_value(pdOut, k++, islist, length));
        store(buffers, py::reinterpret_borrow<O>(p), value);
        results.append(py::int_(0));
    }
    return single_or_list(self, results, ports);
}

O transferProcessData(O self, O ports, O pdOut, O /*stat*/) {
    self.attr("checkValid"_n)();
    const bool islist = list_or_tuple(pdOut);
    py::list results;
    size_t k = 0;
    for (auto p : parse_ports(self, ports, pdOut)) {
        O port = py::reinterpret_borrow<O>(p);
        const size_t at = k++;
        if (has_device(self, port)) {
            O value = islist ? O(pdOut[py::int_(at)]) : pdOut;
            results.append(dev_at(self, port).attr("transferProcessData"_n)(value));
        } else {
            results.append(one_zero_byte());
        }
    }
    return single_or_list(self, results, ports);
}

O getWriteProcessData(O self, O ports, O /*stat*/) {
    self.attr("checkValid"_n)();
    O modes = self.attr("_cfgPortMode"_n), lengths = self.attr("_cfgPdOutBytes"_n);
    O buffers = self.attr("pdOut"_n);
    O sioInput = mode_class().attr("SIO_INPUT"_n), sioOutput = mode_class().attr("SIO_OUTPUT"_n);
    py::list results;
    for (auto p : parse_ports(self, ports)) {
        O port = py::reinterpret_borrow<O>(p);
        O buffer = buffers[port];
        O mode = modes[port];
        PyObject *view = nullptr;
        if (mode.equal(sioInput)) {
            results.append(py::bytes("\0", 1));
            continue;
        }
        if (mode.equal(sioOutput)) {
            // The pin-4 output is one switching value: the low byte of what
            // the SIO write stored (most significant byte first).
            view = PySequence_GetSlice(buffer.ptr(), -1, PY_SSIZE_T_MAX);
        } else {
            O n = lengths[port];
            if (!is_true(n)) {
                results.append(py::bytes("\0", 1));
                continue;
            }
            Py_ssize_t count = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
            if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
            view = PySequence_GetSlice(buffer.ptr(), 0, count);
        }
        if (!view) throw py::error_already_set();
        results.append(py::reinterpret_steal<O>(view));
    }
    return single_or_list(self, results, ports);
}

void setReadProcessData(O self, O ports, O pdIn, O invalid) {
    self.attr("checkValid"_n)();
    const bool portList = ostrel_test("is_list_none"_n, ports);
    // A sequence of numbers is one sample, not one value per port.
    const bool valueList =
        portList && ostrel_test("is_list"_n, pdIn) && !ostrel_test("is_int_list"_n, pdIn);
    const bool invalidList = portList && ostrel_test("is_list"_n, invalid);
    const size_t valueLength = valueList ? py::len(pdIn) : 0;
    const size_t invalidLength = invalidList ? py::len(invalid) : 0;
    size_t k = 0;
    for (auto p : parse_ports(self, ports)) {
        const size_t at = k++;
        O host = self.attr("getSimDevices"_n)(p, "raiseException"_a = false);
        if (!found_host(host)) continue;
        host.attr("_dev"_n).attr("setReadProcessData"_n)(
            port_value(pdIn, at, valueList, valueLength),
            port_value(invalid, at, invalidList, invalidLength));
    }
}

O getStatusPdInvalid(O self, O port) {
    if (!has_device(self, port)) return py::bool_(true);
    return dev_at(self, port).attr("getStatusPdInvalid"_n)();
}

// ---------------------------------------------------------------------------
// Data storage and status flags

O getDataStorage(O self, O port, O /*iodd*/) {
    self.attr("checkValid"_n)();
    O record = O(self.attr("_dataStorage"_n))[port];
    if (is_true(record)) return record;
    return py::make_tuple(0, 0, 0, py::list(), py::dict(), 0);
}

void setDataStorage(O self, O port, O vid, O did, O chksum, O indexList, O dsdata, O ds0,
                    O /*iodd*/) {
    self.attr("checkValid"_n)();
    store(self.attr("_dataStorage"_n), port, py::make_tuple(vid, did, chksum, indexList, dsdata, ds0));
}

O getDsConfig(O self, O port) { return O(self.attr("_cfgDsMode"_n))[py::int_(port)]; }

O isDsEnabled(O self, O port) {
    return py::bool_(py::int_(self.attr("_getDsConfig"_n)(port)) > py::int_(0));
}

O isDsInvalid(O self, O dsCfg, O port) {
    O upOrDown = dsCfg.attr("hasUpOrDownload"_n)();
    if (!is_true(upOrDown)) return upOrDown;
    return py::bool_(O(self.attr("_dataStorage"_n))[port].is_none());
}

O getStatusEventAvailable(O self, O port) {
    if (port.is_none()) {
        py::list flags;
        for (auto p : builtin("range"_n)(self.attr("numPorts"_n)))
            flags.append(self.attr("getStatusEventAvailable"_n)(p));
        return flags;
    }
    return O(O(self.attr("evPdOutStatus"_n))[port])[py::int_(0)];
}

// Events of the simulated master are queued and read by its master driver.
O readEvent(O, O, O) { raise(ostrel_exc("NotSupportedBySimDeviceException")); }

// ---------------------------------------------------------------------------
// Digital (pin 2) and SIO (pin 4) inputs and outputs

O readSioInput(O self, O ports, O /*stat*/) { return read_inputs(self, ports, "readSioInput"); }

O readDigitalInput(O self, O ports, O /*stat*/) {
    return read_inputs(self, ports, "readDigitalInput");
}

O writeDigitalOutput(O self, O ports, O value, O stat) {
    return self.attr("_writeDigitalOutput"_n)(ports, value, stat);
}

O getWriteDigitalOutput(O self, O ports, O stat) {
    return self.attr("_getWriteDigitalOutput"_n)(ports, stat);
}

O writeSioOutput(O self, O ports, O value, O stat) {
    return self.attr("_writeDigitalOutput"_n)(ports, value, stat, true);
}

O getWriteSioOutput(O self, O ports, O stat) {
    return self.attr("_getWriteDigitalOutput"_n)(ports, stat, true);
}

void setReadDigitalInput(O self, O ports, O value) {
    self.attr("_setReadDigitalInput"_n)(ports, value, false);
}

void setReadSioInput(O self, O ports, O value) {
    self.attr("_setReadDigitalInput"_n)(ports, value, true);
}

void setReadDigitalInputEx(O self, O ports, O value, O sio) {
    self.attr("checkValid"_n)();
    // A sequence given for one plain port number is that port's sequence.
    const bool islist = ostrel_test("is_list_none"_n, ports) && ostrel_test("is_list"_n, value);
    const size_t length = islist ? py::len(value) : 0;
    const char *setter = is_true(sio) ? "setReadSioInput" : "setReadDigitalInput";
    size_t k = 0;
    for (auto p : parse_ports(self, ports)) {
        const size_t at = k++;
        O host = self.attr("getSimDevices"_n)(p, "raiseException"_a = false);
        if (!found_host(host)) continue;
        host.attr("_dev"_n).attr(setter)(port_value(value, at, islist, length));
    }
}

void setBlobRead(O self, O port, O bid, O data) {
    self.attr("checkValid"_n)();
    self.attr("getSimDevices"_n)(port).attr("setBlobRead"_n)(bid, data);
}

O getBlobWritten(O self, O port, O bid) {
    self.attr("checkValid"_n)();
    return self.attr("getSimDevices"_n)(port).attr("getBlobWritten"_n)(bid);
}

O intVal(O val) { return builtin("int"_n)(val); }

O intBytesVal(O val) { return intVal(val).attr("to_bytes"_n)(1, "big"); }

O writeDigitalOutputEx(O self, O ports, O value, O /*stat*/, O sio) {
    self.attr("checkValid"_n)();
    const bool islist = ostrel_test("is_list"_n, value);
    const size_t length = islist ? py::len(value) : 0;
    const bool toSio = is_true(sio);
    // The pin-4 output lives in the port's process-data output.
    O target = self.attr(toSio ? "pdOut" : "_digitalOutput");
    O toInt = self.attr("_intVal"_n);
    size_t k = 0;
    for (auto p : parse_ports(self, ports)) {
        O v = toInt(port_value(value, k++, islist, length));
        if (toSio) v = v.attr("to_bytes"_n)(2, "big");
        store(target, py::reinterpret_borrow<O>(p), v);
    }
    return py::int_(0);
}

O getWriteDigitalOutputEx(O self, O ports, O /*stat*/, O sio) {
    self.attr("checkValid"_n)();
    const bool fromSio = is_true(sio);
    O source = self.attr(fromSio ? "pdOut" : "_digitalOutput");
    O fromBytes = builtin("int"_n).attr("from_bytes"_n);
    py::list results;
    for (auto p : parse_ports(self, ports)) {
        O v = source[py::reinterpret_borrow<O>(p)];
        results.append(fromSio ? fromBytes(v, "big") : v);
    }
    return single_or_list(self, results, ports);
}

}  // namespace brevant::mirtane::sim_master_core
