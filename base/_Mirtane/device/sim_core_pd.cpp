// SimCore: process data, digital and SIO inputs and events of the simulated
// device. Input sources are a sequence handed out one sample per read (the
// last one repeated), a single value, or a callable called with the read
// position; the process-data output lives with the simulated master.
#include "mirtane.hpp"

namespace brevant::mirtane::sim_core {

namespace {

bool listlike(O obj) { return is_true(global("Ostrel"_n).attr("is_list"_n)(obj)); }

void check_pd_in(O self) {
    if (int_of(self.attr("pdInByteLength"_n)) <= 0) raise_driver("Process data in is not available");
}

void check_pd_out(O self) {
    if (int_of(self.attr("pdOutByteLength"_n)) <= 0) raise_driver("Process data out is not available");
}

// The pair a sample function returns, unpacked as `data, flag = result`.
std::pair<O, O> unpack_pair(O result) {
    py::tuple items(builtin("tuple"_n)(result));
    if (items.size() != 2) {
        if (items.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise(PyExc_ValueError, percent("not enough values to unpack (expected 2, got %d)",
                                        py::int_(items.size())));
    }
    return {items[0], items[1]};
}

O master_core(O self) { return self.attr("master"_n).attr("core"_n); }

}  // namespace

// ---------------------------------------------------------------------------
// Process data in

O readProcessData(O self) {
    self.attr("checkValid"_n)();
    check_pd_in(self);
    O source = self.attr("pdIn"_n);
    const long long index = int_of(self.attr("pdIndex"_n));
    long long position = index;
    O sample;
    if (is_callable(source)) {
        position = index + 1;
        auto [data, flag] = unpack_pair(source(position));
        self.attr("pdInInvalid"_n) = flag;
        sample = data;
    } else if (source.is_none()) {
        raise_driver("Process data in has no samples");
    } else if (PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr())) {
        // One SIO value set as the source: it is the one sample.
        sample = source;
    } else {
        const auto count = static_cast<long long>(py::len(source));
        if (index < count - 1) position = index + 1;
        sample = source[py::int_(position)];
    }
    self.attr("pdIndex"_n) = position;
    return builtin("bytearray"_n)(sample);
}

O getStatusPdInvalid(O self) {
    const long long index = int_of(self.attr("pdIndex"_n));
    if (index < 0) return py::bool_(true);
    O flags = self.attr("pdInInvalid"_n);
    // A sample function reports one flag with each sample.
    if (!listlike(flags)) return flags;
    try {
        const auto count = static_cast<long long>(py::len(flags));
        return flags[py::int_(index < count ? index : -1)];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

void setReadProcessData(O self, O pdIn, O invalid) {
    self.attr("checkValid"_n)();
    check_pd_in(self);
    O source = pdIn, flags;
    if (is_callable(pdIn)) {
        flags = py::bool_(false);
    } else {
        if (!pdIn.is_none()) {
            if (PyTuple_Check(pdIn.ptr())) pdIn = py::list(pdIn);
            source = self.attr("convertPdInRaw"_n)(pdIn);
        }
        flags = listlike(invalid) ? invalid : O(py::list(py::make_tuple(invalid)));
    }
    self.attr("pdIn"_n) = source;
    self.attr("pdInInvalid"_n) = flags;
    self.attr("pdIndex"_n) = -1;
}

// ---------------------------------------------------------------------------
// Process data out

O writeProcessData(O self, O pdOut) {
    self.attr("checkValid"_n)();
    check_pd_out(self);
    if (PyByteArray_Check(pdOut.ptr()) || PyMemoryView_Check(pdOut.ptr()))
        pdOut = builtin("bytes"_n)(pdOut);
    if (!PyBytes_Check(pdOut.ptr())) raise_driver("Process data out requires bytes data");
    const long long expected = int_of(self.attr("pdOutByteLength"_n));
    const auto given = static_cast<long long>(py::len(pdOut));
    if (given != expected)
        raise(ostrel_exc("DriverException"),
              py::str("Process data out expects ") + py::str(py::int_(8 * expected)) +
                  py::str(" bit, data is ") + py::str(py::int_(8 * given)) + py::str(" bit"));
    master_core(self).attr("pdOut"_n)[self.attr("port"_n)] = pdOut;
    return py::int_(0);
}

// Always this class's own write and read, whatever a subclass makes of them.
O transferProcessData(O self, O pdOut) {
    self.attr("checkValid"_n)();
    O cls = global("SimCore"_n);
    cls.attr("writeProcessData"_n)(self, pdOut);
    return cls.attr("readProcessData"_n)(self);
}

O getWriteProcessData(O self) {
    check_pd_out(self);
    return self.attr("master"_n).attr("getWriteProcessData"_n)(self.attr("port"_n), self.attr("stat"_n));
}

O setWriteProcessDataValid(O self, O pdValid) {
    self.attr("checkValid"_n)();
    master_core(self).attr("evPdOutStatus"_n)[self.attr("port"_n)][py::int_(1)] = pdValid;
    return py::int_(0);
}

// ---------------------------------------------------------------------------
// Process-data lengths and reset values

void setPdLen(O self, O pdDef) {
    O iodd = self.attr("iodd"_n);
    O inBits, outBits;
    if (is_true(pdDef)) {
        auto bits = [](O entry) { return is_true(entry) ? O(entry["bitLen"]) : O(py::int_(0)); };
        inBits = bits(pdDef["in"]);
        outBits = bits(pdDef["out"]);
    } else {
        inBits = iodd.attr("_pdInLen"_n);
        outBits = iodd.attr("_pdOutLen"_n);
    }
    self.attr("pdInByteLength"_n) = (int_of(inBits) + 7) / 8;
    self.attr("pdOutByteLength"_n) = (int_of(outBits) + 7) / 8;
    self.attr("_resetPdValues"_n)();
}

void resetPdValues(O self) {
    self.attr("pdIndex"_n) = -1;
    O bytearray = builtin("bytearray"_n);
    const long long inLen = int_of(self.attr("pdInByteLength"_n));
    self.attr("pdIn"_n) = inLen ? py::list(py::make_tuple(bytearray(inLen))) : py::list();
    if (is_true(self.attr("_pluggedin"_n))) {
        const long long outLen = int_of(self.attr("pdOutByteLength"_n));
        master_core(self).attr("pdOut"_n)[self.attr("port"_n)] =
            outLen ? O(bytearray(outLen)) : O(py::none());
    }
}

// ---------------------------------------------------------------------------
// Digital and SIO inputs

O setReadInput(O self, O value, O conv) {
    self.attr("checkValid"_n)();
    if (is_callable(value)) return py::make_tuple(value, -1);
    if (listlike(value)) {
        py::list converted;
        for (auto v : value) converted.append(conv(v));
        return py::make_tuple(py::tuple(converted), -1);
    }
    return py::make_tuple(conv(value), -1);
}

void setReadDigitalInput(O self, O value) {
    O pair = self.attr("_setReadInput"_n)(value, global("SimMasterCore"_n).attr("_intVal"_n));
    self.attr("_digitalInput"_n) = pair[py::int_(0)];
    self.attr("diIndex"_n) = pair[py::int_(1)];
}

void setReadSioInput(O self, O value) {
    O pair = self.attr("_setReadInput"_n)(value, global("SimMasterCore"_n).attr("_intBytesVal"_n));
    self.attr("pdIn"_n) = pair[py::int_(0)];
    self.attr("pdIndex"_n) = pair[py::int_(1)];
}

// The SIO input reads the process-data input source and shares its position.
O readDigitalInputEx(O self, O /*stat*/, O sio) {
    self.attr("checkValid"_n)();
    const bool isSio = is_true(sio);
    O source = self.attr(isSio ? "pdIn" : "_digitalInput");
    const long long index = int_of(self.attr(isSio ? "pdIndex" : "diIndex"));
    long long position = index;
    O value;
    if (is_callable(source)) {
        position = index + 1;
        value = source(position);
    } else if (PyList_Check(source.ptr()) || PyTuple_Check(source.ptr())) {
        const auto count = static_cast<long long>(py::len(source));
        if (index < count - 1) position = index + 1;
        value = source[py::int_(position)];
    } else {
        value = source;
    }
    if (isSio) {
        self.attr("pdIndex"_n) = position;
        if (!PyLong_Check(value.ptr()))
            value = builtin("int"_n).attr("from_bytes"_n)(value, "big");
    } else {
        self.attr("diIndex"_n) = position;
    }
    return value;
}

O readDigitalInput(O self) { return self.attr("_readDigitalInput"_n)(self.attr("stat"_n)); }

O readSioInput(O self) { return self.attr("_readDigitalInput"_n)(self.attr("stat"_n), true); }

// ---------------------------------------------------------------------------
// Events

void triggerEvent(O self, O event, O evtype, O mode, O source, O delay) {
    self.attr("checkValid"_n)();
    self.attr("_checkPluggedIn"_n)();
    self.attr("master"_n).attr("triggerEvent"_n)(self.attr("port"_n), event, evtype, mode, source, delay);
}

O getStatusEventAvailable(O self) {
    return self.attr("master"_n).attr("getStatusEventAvailable"_n)(self.attr("port"_n));
}

}  // namespace brevant::mirtane::sim_core
