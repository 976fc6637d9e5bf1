// Iq2MasterDriver: data storage (the upload the device is asked for; no
// content of the master's own) and the streaming hooks (timed reading only).
#include "iq2_master.hpp"

namespace brevant::pelvane::iq2m {
namespace {

void dataStorageCommand(O self, O port, O cmd, O /*iodd*/) {
    if (!cmd.equal(global("IoddMasterDriver").attr("DataStorageCmd"_n).attr("UPLOAD"_n)))
        raise_ostrel("NotSupportedError", "Data Storage command not supported by Iq2 masters");
    // System command ParamDownloadStore: the device asks the master for an upload.
    self.attr("write"_n)(port, 2, 0, py::bytes("\x05", 1));
}

O getStreamingSpec(O /*self*/) {
    bool windows = py::str(global("platform").attr("system"_n)()).equal(py::str("Windows"));
    return py::make_tuple(2147483647 / 1, 1, -1, windows ? 50 : 1);
}

O streamProcessDataStartCmd(O self, O /*port*/, O sampleTimeMs, O timedSampling) {
    py::tuple spec(self.attr("getStreamingSpec"_n)());
    if (py::len(spec) != 4) driver_error("IQ2 streaming specification must hold four values");
    py::tuple r(self.attr("_checkStreamSetup"_n)(sampleTimeMs, spec[1], spec[0], spec[2], spec[3],
                                               timedSampling));
    if (py::len(r) != 3) driver_error("stream setup check must return three values");
    if (!is_true(r[2])) raise_ostrel("NotSupportedError", "IQ2: only SW streaming available");
    return py::make_tuple(-1, O(r[0]) * O(r[1]));
}

}  // namespace

void bind_iq2_ds(O cls) {
    using py::arg;
    O none = py::none();
    def(cls, "getDataStorage", &not_supported<O, O>, arg("port"), arg("iodd") = none);
    def(cls, "setDataStorage", &not_supported<O, O, O, O, O, O, O, O>, arg("port"), arg("vid"),
        arg("did"), arg("chksum"), arg("indexList"), arg("dsdata"), arg("ds0"),
        arg("iodd") = none);
    def(cls, "dataStorageCommand", &dataStorageCommand, arg("port"), arg("cmd"),
        arg("iodd") = none);
    def(cls, "getStreamingSpec", &getStreamingSpec);
    def(cls, "streamProcessDataStartCmd", &streamProcessDataStartCmd, arg("port"),
        arg("sampleTimeMs") = 100, arg("timedSampling") = none);
    def(cls, "parseStreamProcessDataCmd", &not_supported<O, O>, arg("data"), arg("finish"));
    def(cls, "streamProcessDataStopCmd", &not_supported<>);
}

}  // namespace brevant::pelvane::iq2m
