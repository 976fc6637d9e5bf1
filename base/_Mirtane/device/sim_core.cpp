// SimCore: one simulated IO-Link device built from the parsed IODD of its
// host object. This file holds its construction, state queries and guards,
// identification, info text and the device reset that builds the parameter
// image, and binds every operation of the class in the class's order.
#include "mirtane.hpp"

#include <cmath>

namespace brevant::mirtane::sim_core {

namespace {

// The maker's own IO-Link vendor ID ("brevant UG" in the vendor-ID table):
// the vendor ID of a simulated device whose IODD gives no identity.
constexpr long own_vendor_id = 65000;

// Identification texts of a device without an IODD file, indexes 16 to 24;
// the firmware revision (index 23) is the driver's version.
constexpr const char *no_iodd_texts[] = {"brevant UG",          "Varnel",
                                         "IODD-less Simulator", "simNoIODD",
                                         "Simulation without IODD", "12345678",
                                         "N001",                nullptr,
                                         "sim"};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

void init(O self, O master, O port, O iodd, O baseDrv, O /*content*/) {
    self.attr("core"_n) = py::none();
    self.attr("_valid"_n) = true;
    self.attr("_pluggedin"_n) = false;
    self.attr("_masterBak"_n) = py::none();
    self.attr("_blobId"_n) = 0;
    self.attr("_blobState"_n) = 0;
    self.attr("_blobData"_n) = py::dict();
    self.attr("_maxBlobSize"_n) = py::dict();
    self.attr("_maxIsduSize"_n) = 201;
    self.attr("_blobPointer"_n) = 0;
    self.attr("_blobChunkDuration"_n) = 0.001;

    global("Pelvane").attr("__init__"_n)(self, master, port, iodd, baseDrv);

    self.attr("_connectediodd"_n) = py::none();
    self.attr("readDefaultIfEmpty"_n) = true;
    self.attr("readZeroIfEmpty"_n) = true;
    self.attr("_dsState"_n) = py::none();
    self.attr("_blockparamState"_n) = py::none();
    self.attr("_blockWriteData"_n) = py::dict();
    self.attr("_blockParamWriteCheckDataCallback"_n) = py::none();
    self.attr("_writeCallback"_n) = py::dict();
    self.attr("vendorId"_n) = py::none();
    self.attr("deviceId"_n) = py::none();
    self.attr("data"_n) = py::dict();
    self.attr("pdInInvalid"_n) = py::list(py::make_tuple(true));
    self.attr("pdIn"_n) = py::list();
    self.attr("_digitalInput"_n) = py::list();
    self.attr("pdIndex"_n) = -1;
    self.attr("diIndex"_n) = -1;

    self.attr("_reset"_n)();
}

// ---------------------------------------------------------------------------
// State

O isValid(O self) {
    O valid = self.attr("_valid"_n);
    if (!is_true(valid)) return valid;
    return self.attr("baseDrv"_n).attr("isValid"_n)();
}

void checkValid(O self) {
    if (!is_true(self.attr("_valid"_n))) raise_driver("Simulation device is invalid");
    self.attr("baseDrv"_n).attr("checkValid"_n)();
}

O pluggedin(O self) { return self.attr("_pluggedin"_n); }

O connected(O self) { return self.attr("_connected"_n); }

// A simulated device always answers as a device in operate.
O hasIolink(O, O) { return py::int_(2); }

O isSimDevice(O self) { return self.attr("iodd"_n).attr("_isSimDevice"_n); }

void checkPluggedIn(O self) {
    if (is_true(self.attr("pluggedin"_n)())) {
        O master = self.attr("master"_n);
        if (is_true(master) && is_true(master.attr("pluggedin"_n)())) return;
    }
    raise(ostrel_exc("SimNotPluggedinException"));
}

void checkActiveConnection(O self, O force) {
    if (is_true(force) || !is_true(self.attr("_connected"_n))) return;
    O master = self.attr("master"_n);
    if (!is_true(master)) master = self.attr("_masterBak"_n);
    raise(ostrel_exc("TalvoxException"),
          py::str("Simulation device has active connection: ") + py::str(master.attr("address"_n)) +
              py::str(" port ") + py::str(self.attr("port"_n)) +
              py::str(". Use force to unplug from master anyway."));
}

// ---------------------------------------------------------------------------
// Identification

O getDeviceInfo(O self, O identIndexes, O data) {
    O iodd = self.attr("iodd"_n);
    py::dict result;
    bool found = false;
    if (!has_attr(identIndexes, "__iter__"_n)) identIndexes = py::list(py::make_tuple(identIndexes));

    // Values come from the host when the host belongs to a simulated device or
    // the image holds no identification; else straight from the image.
    bool viaHost = is_true(self.attr("isSimDevice"_n)());
    if (!viaHost) viaHost = self.attr("read"_n)(16).is_none();

    O getIdentName = global("IoddMasterDriver").attr("getIdentName"_n);
    for (auto idx : identIndexes) {
        O index = py::reinterpret_borrow<O>(idx);
        O var = iodd.attr("_getIndexVar"_n)(index);
        if (!is_true(var)) continue;
        O name = getIdentName(index, var);
        O value;
        try {
            if (viaHost) {
                value = iodd.attr("_readEx"_n)(index, "data"_a = data);
            } else {
                log_to(iodd.attr("_logger"_n), "rw", "reading index %s", index);
                value = self.attr("read"_n)(index, "data"_a = data);
            }
            if (is_true(value)) found = true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            iodd.attr("_errorHandler"_n).attr("handleError"_n)(e.value(), 0);
            value = py::none();
        }
        result[name] = value;
    }
    return found ? O(result) : O(py::none());
}

namespace {

bool is_octets(O value) { return PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()); }

// Identification octets read straight from the image, as the text they hold.
O octets_text(O value) {
    return py::bytes(value).attr("decode"_n)("utf-8", "replace").attr("rstrip"_n)(py::str("\0", 1));
}

}  // namespace

O matchIdentifier(O self, O text, O identIndexes) {
    O info = self.attr("getDeviceInfo"_n)(identIndexes);
    if (!is_true(info)) return py::bool_(false);
    O re = global("re");
    O pattern = re.attr("compile"_n)(text, re.attr("IGNORECASE"_n));
    const bool textPattern = py::isinstance<py::str>(pattern.attr("pattern"_n));
    for (auto item : info.attr("values"_n)()) {
        O value = py::reinterpret_borrow<O>(item);
        // A failed read has no value to match; octets read straight from the
        // image are matched as the text they hold.
        if (value.is_none()) continue;
        if (textPattern && !py::isinstance<py::str>(value))
            value = is_octets(value) ? octets_text(value) : O(py::str(value));
        if (!pattern.attr("fullmatch"_n)(value).is_none()) return py::bool_(true);
    }
    return py::bool_(false);
}

// ---------------------------------------------------------------------------
// Info text

O getInfo(O self, O name) {
    py::dict info;
    if (!is_true(self.attr("_valid"_n))) {
        info[name] = "invalid";
        return json_text(info);
    }
    O masterInfo, deviceInfo;
    try {
        masterInfo = self.attr("getMasterInfo"_n)();
        deviceInfo = self.attr("getDeviceInfo"_n)();
        // Identification read straight from the image is octets, which JSON
        // cannot hold: it shows as its text.
        if (PyDict_Check(deviceInfo.ptr())) {
            py::dict shown;
            for (auto kv : deviceInfo.cast<py::dict>()) {
                O v = py::reinterpret_borrow<O>(kv.second);
                shown[kv.first] = is_octets(v) ? octets_text(v) : v;
            }
            deviceInfo = shown;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        masterInfo = deviceInfo = py::str(e.value());
    }
    O undef = global("Ostrel").attr("undefIfNone"_n);
    O master = self.attr("master"_n);
    py::dict dev;
    dev["address"] = is_true(master) ? O(master.attr("address"_n)) : O(py::str("undefined"));
    dev["port"] = undef(self.attr("port"_n));
    dev["driverInfo"] = undef(self.attr("baseDrv"_n).attr("getDriverInfo"_n)());
    dev["masterInfo"] = undef(masterInfo);
    dev["mode"] = "Simulation";
    dev["connected"] = self.attr("_connected"_n);
    dev["pluggedin"] = self.attr("_pluggedin"_n);
    dev["deviceInfo"] = undef(deviceInfo);
    info[name] = dev;
    return json_text(info);
}

O repr(O self) { return self.attr("_getInfo"_n)("SimCore"); }

// ---------------------------------------------------------------------------
// Reset: the parameter image from the IODD

namespace {

// The data-storage index 3 and the continuation lists of its index list.
void build_ds_lists(O self, O iodd) {
    O data = self.attr("data"_n);
    O size = py::int_(0);
    std::vector<core::ds_param> params;
    for (auto pair : iodd.attr("_dsIndexes"_n)) {
        O index = pair[py::int_(0)], sub = pair[py::int_(1)];
        long long i = int_of(index), s = int_of(sub);
        if (i < 0 || i > 0xFFFF || s < 0 || s > 0xFF)
            raise(PyExc_ValueError, percent("Data storage parameter out of range: %s/%s",
                                            py::make_tuple(index, sub)));
        size = size + iodd.attr("_getSizeBytes"_n)(index, sub);
        params.push_back({static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(s)});
    }
    std::vector<long long> continuation;
    if (params.size() > core::ds_list_entries)
        for (auto idx : iodd.attr("_simDsListIndexes"_n)) continuation.push_back(int_of(idx));
    auto lists = core::ds_index_lists(params, continuation);
    if (!lists)
        raise(PyExc_IndexError, "No index left for a continued data storage index list");

    for (const auto &list : *lists) {
        O value = bytes_of(list.content);
        if (list.index == 3) {
            py::dict rec;
            rec["DS Command"] = 0;
            rec["State Property"] = 0;
            rec["Data Storage Size"] = size;
            rec["Parameter Checksum"] = 0;
            rec["Index List"] = value;
            value = rec;
        }
        py::int_ index(list.index);
        data[index] = encoded_octets(iodd.attr("_getWriteData"_n)(
            index, 0, value, "allowUndefinedValues"_a = true, "doLog"_a = false));
    }
}

}  // namespace

void reset(O self) {
    O iodd = self.attr("iodd"_n);
    O data = self.attr("data"_n);
    data.attr("clear"_n)();
    self.attr("_blockWriteData"_n).attr("clear"_n)();
    self.attr("_dsState"_n) = param_state("INACTIVE");
    self.attr("_blockparamState"_n) = param_state("INACTIVE");

    // Direct parameter page 1, octet k being the k-th item of index 0.
    O defaults = iodd.attr("_getDefaultValue"_n)(0, 0, true, false, false);
    O names = iodd.attr("getRecordFieldNames"_n)(0, "sort"_a = false);
    auto octet = [&](int k, O value) {
        O key = names[py::int_(k)];
        defaults[key] = value;
    };

    // "1.1" is 0x11: the revision's decimal digits read as hexadecimal.
    double revision = py::float_(iodd.attr("_revision"_n)).cast<double>();
    octet(4, builtin("int")(py::str(py::int_(static_cast<long long>(std::trunc(revision * 10)))),
                            16));

    std::optional<double> minCycleMs;
    bool sio, isdu;
    O identity = iodd.attr("_identity"_n);
    if (!is_true(identity)) {
        // No IODD identity: a 2.4 ms device with ISDU, SIO and 16 bits each way.
        minCycleMs = 2.4;
        sio = true;
        iodd.attr("_pdInLen"_n) = 16;
        iodd.attr("_pdOutLen"_n) = 16;
        iodd.attr("_msequencecap"_n) = 1;
        self.attr("vendorId"_n) = own_vendor_id;
        self.attr("deviceId"_n) = 3;
        isdu = true;
    } else {
        self.attr("vendorId"_n) = identity["vendorId"];
        self.attr("deviceId"_n) = identity["deviceId"];
        O msc = iodd.attr("_msequencecap"_n);
        isdu = is_true(msc) ? (int_of(msc) & 1) != 0 : py::len(iodd.attr("_variables"_n)) >= 3;
        sio = false;
        O profile = iodd.attr("_commnetprofile"_n);
        if (is_true(profile)) {
            O phys = profile["TransportLayers"]["PhysicalLayer"];
            O ms = py::reinterpret_steal<O>(
                PyNumber_TrueDivide(O(phys["minCycleTime"]).ptr(), py::int_(1000).ptr()));
            if (!ms) throw py::error_already_set();
            minCycleMs = py::float_(ms).cast<double>();
            sio = is_true(phys["sioSupported"]);
        }
    }
    self.attr("_isduSupport"_n) = isdu;

    long long vid = int_of(self.attr("vendorId"_n)), did = int_of(self.attr("deviceId"_n));
    octet(7, py::int_((vid >> 8) & 0xFF));
    octet(8, py::int_(vid & 0xFF));
    octet(9, py::int_((did >> 16) & 0xFF));
    octet(10, py::int_((did >> 8) & 0xFF));
    octet(11, py::int_(did & 0xFF));

    O msc = iodd.attr("_msequencecap"_n);
    octet(3, is_true(msc) ? msc : O(py::int_(isdu ? 1 : 0)));

    if (minCycleMs && *minCycleMs != 0) {
        py::int_ code(core::min_cycle_code(*minCycleMs));
        octet(2, code);
        octet(1, code);
    }

    octet(5, self.attr("encodePdLength"_n)(iodd.attr("_pdInLen"_n), py::bool_(sio)));
    octet(6, self.attr("encodePdLength"_n)(iodd.attr("_pdOutLen"_n)));

    data[py::int_(0)] =
        encoded_octets(iodd.attr("_getWriteData"_n)(0, 0, defaults, true, "doLog"_a = false));

    self.attr("_setPdLen"_n)();
    self.attr("_digitalInput"_n) = 0;

    if (!is_true(iodd.attr("ioddFile"_n))) {
        O version = self.attr("baseDrv"_n).attr("getDriverVersion"_n)();
        for (int k = 0; k < 9; ++k) {
            O text = no_iodd_texts[k] ? O(py::str(no_iodd_texts[k])) : version;
            data[py::int_(16 + k)] = encoded_octets(
                iodd.attr("_getWriteData"_n)(16 + k, 0, text, "doLog"_a = false));
        }
    }

    if (is_true(iodd.attr("_dsIndexes"_n))) build_ds_lists(self, iodd);
}

}  // namespace brevant::mirtane::sim_core

namespace brevant::mirtane {

void define_sim_core(py::module_ &m) {
    using namespace sim_core;
    py::object cls = m.attr("SimCore"_n);
    py::object identIndexes = builtin("range")(16, 25);  // one default object for every call

    def(cls, "__init__", &init, py::arg("master"), py::arg("port"), py::arg("iodd"),
        py::arg("baseDrv") = py::none(), py::arg("content") = false);
    def(cls, "isValid", &isValid);
    def(cls, "pluggedin", &pluggedin);
    def(cls, "connected", &connected);
    def(cls, "hasIolink", &hasIolink, py::arg("diag") = false);
    def(cls, "read", &read, py::arg("index"), py::arg("subIdx") = 0,
        py::arg("simAccessRightsCheck") = true, py::arg("data") = py::none());
    def(cls, "write", &write, py::arg("index"), py::arg("subIdx"), py::arg("data"),
        py::arg("simAccessRightsCheck") = true, py::arg("simWriteValueCheck") = true);
    def(cls, "setBlockParamWriteCheckDataCallback", &setBlockParamWriteCheckDataCallback,
        py::arg("callback"));
    def(cls, "setWriteCallback", &setWriteCallback, py::arg("index"), py::arg("subIdx"),
        py::arg("callback"));
    def(cls, "readProcessData", &readProcessData);
    def(cls, "writeProcessData", &writeProcessData, py::arg("pdOut"));
    def(cls, "transferProcessData", &transferProcessData, py::arg("pdOut"));
    def(cls, "setWriteProcessDataValid", &setWriteProcessDataValid, py::arg("pdValid"));
    def(cls, "readSioInput", &readSioInput);
    def(cls, "readDigitalInput", &readDigitalInput);
    def(cls, "setReadProcessData", &setReadProcessData, py::arg("pdIn"),
        py::arg("invalid") = false);
    def(cls, "setReadDigitalInput", &setReadDigitalInput, py::arg("value"));
    def(cls, "setReadSioInput", &setReadSioInput, py::arg("value"));
    def(cls, "setBlobRead", &setBlobRead, py::arg("bid"), py::arg("data"));
    def(cls, "getBlobWritten", &getBlobWritten, py::arg("bid"));
    def(cls, "setChunkDuration", &setChunkDuration, py::arg("duration"));
    def(cls, "getWriteProcessData", &getWriteProcessData);
    def(cls, "getStatusEventAvailable", &getStatusEventAvailable);
    def(cls, "getStatusPdInvalid", &getStatusPdInvalid);
    def(cls, "getDeviceInfo", &getDeviceInfo, py::arg("identIndexes") = identIndexes,
        py::arg("data") = py::none(), "Retrieve device information.");
    def(cls, "triggerEvent", &triggerEvent, py::arg("event"), py::arg("evtype"), py::arg("mode"),
        py::arg("source"), py::arg("delay") = 0);
    def(cls, "isSimDevice", &isSimDevice, "Driver belongs to sim device ?");
    def(cls, "matchIdentifier", &matchIdentifier, py::arg("text"),
        py::arg("identIndexes") = identIndexes);
    def(cls, "checkValid", &checkValid);
    def(cls, "_isBlobCh", &isBlobCh, py::arg("index"), py::arg("subIdx"));
    def(cls, "_hasBlobCh", &hasBlobCh);
    def(cls, "_getBlobRead", &getBlobRead, py::arg("bid"));
    def(cls, "_getBlobWritten", &getBlobWritten, py::arg("bid"));
    def(cls, "_readBlobCh", &readBlobCh);
    def(cls, "_writeBlobCh", &writeBlobCh, py::arg("data"));
    def(cls, "_checkBlobStarted", &checkBlobStarted);
    def(cls, "_checkActiveConnection", &checkActiveConnection, py::arg("force"));
    def(cls, "_checkPluggedIn", &checkPluggedIn);
    def(cls, "_updateDSchecksum", &updateDSchecksum);
    def(cls, "_execSysCmd", &execSysCmd, py::arg("cmd"));
    def(cls, "_reset", &reset);
    def(cls, "_resetPdValues", &resetPdValues);
    def(cls, "_setReadInput", &setReadInput, py::arg("value"), py::arg("conv"));
    def(cls, "_readDigitalInput", &readDigitalInputEx, py::arg("stat"), py::arg("sio") = false);
    def(cls, "_execDsCmd", &execDsCmd, py::arg("cmd"));
    def(cls, "_blockParamWriteCheckInactive", &blockParamWriteCheckInactive);
    def(cls, "_blockParamWriteCheckData", &blockParamWriteCheckData);
    def(cls, "_uploadRequest", &uploadRequest);
    def(cls, "_setPdLen", &setPdLen, py::arg("pdDef") = py::none());
    def(cls, "_getInfo", &getInfo, py::arg("name"));
    def(cls, "__repr__", &repr);
}

}  // namespace brevant::mirtane
