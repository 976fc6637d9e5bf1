// TmgUsbSerialMasterDriver: the USB master's own rules for port configuration
// and data storage, and its stream buffer.
#include "tmg/tmg_usb.hpp"

#include <cctype>
#include <unistd.h>
#include <vector>

namespace brevant::tmg_usb {
namespace {

O name_of(O member) {
    if (has_attr(member, "name"_n)) return member.attr("name"_n);
    return py::str(member);
}

// Whether the firmware is 3.2.0 or newer. Its version text is made of
// hexadecimal components ("3.A.1" is 3.10.1); anything unreadable counts as
// older firmware.
bool firmware_32_or_newer(O info) {
    if (!is_true(info)) return false;
    try {
        O text = info[py::str("Firmware Version")];
        if (!py::isinstance<py::str>(text)) return false;
        std::string s = text.cast<std::string>();
        if (s.empty()) return false;
        std::vector<unsigned long long> parts;
        std::size_t start = 0;
        while (true) {
            std::size_t dot = s.find('.', start);
            std::string part = s.substr(start, dot == std::string::npos ? std::string::npos
                                                                        : dot - start);
            if (part.empty() || part.size() > 15) return false;
            unsigned long long v = 0;
            for (char c : part) {
                if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
                v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::tolower(c) - 'a' + 10);
            }
            parts.push_back(v);
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        const unsigned long long ref[] = {3, 2, 0};
        std::size_t n = std::max<std::size_t>(parts.size(), 3);
        for (std::size_t i = 0; i < n; ++i) {
            unsigned long long a = i < parts.size() ? parts[i] : 0, b = i < 3 ? ref[i] : 0;
            if (a != b) return a > b;
        }
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

[[noreturn]] void not_supported(O self, const char *what, O member) {
    raise_ostrel("NotSupportedError", py::str(what) + py::str(" \"") + py::str(name_of(member)) +
                                          py::str("\" not supported by this master: ") +
                                          py::str(self.attr("address"_n)));
}

O setPortConfig(O self, O port, O pinCQ, O pinDIO, O inBytes, O outBytes, O dsCfg, O iolVer,
                O inspLevel, O vid, O did, O lastPort, O noLock, O check) {
    O Mode = global("IoddMasterDriver").attr("Mode"_n);
    if (!pinCQ.is_none())
        for (const char *fallback : {"OPERATE_FALLBACK", "PREOPERATE_FALLBACK", "FALLBACK"})
            if (pinCQ.equal(Mode.attr(fallback))) not_supported(self, "Setting mode", pinCQ);

    if (!dsCfg.is_none()) {
        bool v32 = firmware_32_or_newer(self.attr("_masterInfo"_n));
        O Ds = global("IoddMasterDriver").attr("DataStorageCfg"_n);
        bool ok;
        if (dsCfg.equal(Ds.attr("DISABLED"_n)))
            ok = true;
        else if (dsCfg.equal(Ds.attr("ENABLED"_n)))
            ok = !v32;
        else if (dsCfg.equal(Ds.attr("DOWNLOAD"_n)) || dsCfg.equal(Ds.attr("UPLOAD_DOWNLOAD"_n)))
            ok = v32;
        else
            ok = false;
        if (!ok) not_supported(self, "Setting data storage config", dsCfg);
    }

    global("TmgMasterDriver")
        .attr("setPortConfig"_n)(self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer,
                               inspLevel, vid, did, lastPort, noLock, check);
    // The master takes a moment before the new mode reads back.
    global("time").attr("sleep"_n)(0.25);
    if (!pinCQ.is_none()) {
        O mode = self.attr("getPortMode"_n)(port, noLock);
        if (!mode.equal(pinCQ))
            raise_ostrel("DriverException", py::str("Could not set mode ") +
                                                py::str(name_of(mode)) + py::str(" to ") +
                                                py::str(name_of(pinCQ)));
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Data storage

bool is_v3(O self) {
    O info = self.attr("getMasterInfo"_n)();
    O fw = info[py::str("Firmware Version")];
    return is_true(py::str(fw).attr("startswith"_n)("3."));
}

// Event checking is off for the whole transfer and back on however it ends.
struct PollingOff {
    O self;
    explicit PollingOff(O s) : self(std::move(s)) { self.attr("disableEventChecking"_n)(); }
    ~PollingOff() {
        try {
            self.attr("enableEventChecking"_n)();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("enabling event checking");
        }
    }
};

O setDataStorage(O self, O port, O vid, O did, O chksum, O indexList, O dsdata, O ds0, O iodd) {
    bool v3 = is_v3(self);
    O image = global("TmgMasterDriver")
                  .attr("_genDataStorageData"_n)(vid, did, chksum, indexList, dsdata, ds0, v3);
    ThreadLock hold(self);
    PollingOff off(self);
    self.attr("_writeDataStorage"_n)(port, image, iodd);
    return py::none();
}

O getDataStorage(O self, O port, O iodd) {
    bool v3 = is_v3(self);
    O pair;
    {
        ThreadLock hold(self);
        PollingOff off(self);
        pair = self.attr("_readDataStorage"_n)(port, iodd);
    }
    py::tuple t(pair);
    return global("TmgMasterDriver").attr("_processDataStorageData"_n)(t[0], t[1], v3);
}

// Only the last chunk of a write is answered by the USB master.
O setDataStorageChunk(O self, O port, O cnt, O data, O stat, O iodd) {
    O tlg = global("TmgMasterDriver").attr("_genDataStorageChunk"_n)(port, cnt, data);
    if (py::int_(cnt).cast<long long>() & 0x80) {
        py::tuple t(self.attr("_processTMG"_n)(tlg, stat, "iodd"_a = iodd, "retPort"_a = true,
                                             "noLock"_a = true));
        return t[0];
    }
    self.attr("_sendTMGdata"_n)(tlg);
    return py::none();
}

// ---------------------------------------------------------------------------
// Stream stop and stream buffer

O streamProcessDataStopCmd(O self) {
    O port = self.attr("_pdPort"_n);
    if (port.is_none()) raise_ostrel("DriverException", "No process data stream running");
    std::string tlg("\x05\x00\x02\x1F", 4);
    tlg += static_cast<char>(tmg::u8(port, "port"));
    self.attr("_sendTMGdata"_n)(py::bytes(tlg));
    return py::none();
}

O clearStreamBuffer(O self) {
    self.attr("_pdStreamBuffer"_n) = import("queue"_n).attr("Queue"_n)();
    self.attr("_pdStreamBufferPid"_n) = py::int_(static_cast<long>(::getpid()));
    return py::none();
}

// A child made by fork gets a stream buffer of its own.
O getStreamBuffer(O self) { return queue_here(self, "_pdStreamBuffer"_n, "_pdStreamBufferPid"_n); }

}  // namespace

void bind_usb_rules(py::handle cls) {
    auto A = [](const char *name) { return py::arg(name); };
    O none = py::none();
    O MD = global("IoddMasterDriver");
    def(cls, "setPortConfig", &setPortConfig, A("port"), A("pinCQ") = none, A("pinDIO") = none,
        A("inBytes") = 32, A("outBytes") = 32, A("dsCfg") = MD.attr("DataStorageCfg"_n).attr("DISABLED"_n),
        A("iolVer") = MD.attr("IolVersion"_n).attr("IOL_11"_n),
        A("inspLevel") = MD.attr("InspectionLevel"_n).attr("NO_CHECK"_n), A("vid") = 0, A("did") = 0,
        A("lastPort") = true, A("noLock") = false, A("check") = true);
    def(cls, "setDataStorage", &setDataStorage, A("port"), A("vid"), A("did"), A("chksum"),
        A("indexList"), A("dsdata"), A("ds0"), A("iodd") = none);
    def(cls, "getDataStorage", &getDataStorage, A("port"), A("iodd") = none);
    def(cls, "_setDataStorageChunk", &setDataStorageChunk, A("port"), A("cnt"), A("data"),
        A("stat"), A("iodd") = none);
    def(cls, "streamProcessDataStopCmd", &streamProcessDataStopCmd);
    def(cls, "clearStreamBuffer", &clearStreamBuffer);
    def(cls, "getStreamBuffer", &getStreamBuffer);
}

}  // namespace brevant::tmg_usb
