// RestMasterDriver: the data storage of a port, one JSON object with a
// Base64 content, and the data-storage upload command.
#include "rest_master.hpp"

#include "rest_comm.hpp"

namespace brevant::pelvane::restm {
namespace {

using A = py::arg;
const auto none = py::none();

O core() { return global("IoddMasterDriver"); }
O b64() { return import("base64"); }

// Event checking is paused around a transfer, and always resumed.
template <typename F>
O transfer(O self, F &&step) {
    LockHold hold(self.attr("_commThreadLock"));
    self.attr("disableEventChecking")();
    O r;
    try {
        r = step();
    } catch (...) {
        self.attr("enableEventChecking")();
        throw;
    }
    self.attr("enableEventChecking")();
    return r;
}

O readDataStorage(O self, O port, O /*iodd*/) {
    O reply = self.attr("_getTlg")(master_class().attr("_getDsAdr")(port), self.attr("_getStat")(port));
    O raw = self.attr("read")(port, 3, 4);
    O chksum = py::int_().attr("from_bytes")(raw, "big");
    return py::make_tuple(reply, chksum);
}

O writeDataStorage(O self, O port, O data, O /*iodd*/) {
    self.attr("_getTlg")(master_class().attr("_getDsAdr")(port), self.attr("_getStat")(port), data);
    return none;
}

// The Base64 content of a data-storage object. Characters outside the
// alphabet are an error, not skipped: a damaged content must not read as a
// shorter or empty parameter set.
O decode_content(O content) {
    if (!py::isinstance<py::str>(content))
        raise_ostrel("DriverException", py::str("Invalid data storage content: not a text"));
    try {
        O compact = py::str("").attr("join")(content.attr("split")());
        return b64().attr("b64decode")(compact, "validate"_a = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        restc::raise_in_context(ostrel().attr("DriverException"),
                                py::str("Invalid data storage content: not Base64"), e);
    }
}

O processDataStorageData(O data, O chksum) {
    if (data.is_none() || !is_true(data) || !is_true(data[py::str("header")]))
        return py::make_tuple(0, 0, 0, none, none, none);
    O header = data[py::str("header")];
    O content = decode_content(data[py::str("content")]);
    py::tuple split = core().attr("_decodeDS")(content, "little");
    return py::make_tuple(header[py::str("vendorId")], header[py::str("deviceId")], chksum,
                          split[0], split[1], none);
}

O genDataStorageData(O vid, O did, O /*chksum*/, O indexList, O dsdata, O /*ds0*/) {
    py::dict header;
    header["vendorId"] = vid;
    header["deviceId"] = did;
    header["iolinkRevision"] = "1.1";
    O content = core().attr("_encodeDS")(indexList, dsdata, "<H");
    py::dict obj;
    obj["header"] = header;
    obj["content"] = b64().attr("b64encode")(content).attr("decode")("ascii");
    return obj;
}

O getDataStorage(O self, O port, O iodd) {
    py::tuple r = transfer(self, [&] { return O(self.attr("_readDataStorage")(port, iodd)); });
    return master_class().attr("_processDataStorageData")(r[0], r[1]);
}

O setDataStorage(O self, O port, O vid, O did, O chksum, O indexList, O dsdata, O ds0, O iodd) {
    O data = master_class().attr("_genDataStorageData")(vid, did, chksum, indexList, dsdata, ds0);
    transfer(self, [&] { return O(self.attr("_writeDataStorage")(port, data, iodd)); });
    return none;
}

O dataStorageCommand(O self, O port, O cmd, O /*iodd*/) {
    if (!cmd.equal(core().attr("DataStorageCmd").attr("UPLOAD")))
        raise_ostrel("NotSupportedError",
                     py::str("Data Storage command not supported by REST masters"));
    O code = self.attr("write")(port, 2, 0, py::bytes("\x05", 1), none);
    // A command the master refused must not pass for one carried out.
    if (is_true(code))
        raise_ostrel("RequestException",
                     py::str("Data storage upload refused by ") + text(self.attr("address")) +
                         py::str(" (") + text(code) + py::str(")"),
                     code);
    return none;
}

O readDsChunkSize(O, O, O, O) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

}  // namespace

void define_rest_master_ds(py::module_ &m) {
    O cls = m.attr("RestMasterDriver");
    def(cls, "getDataStorage", &getDataStorage, A("port"), A("iodd") = none);
    def(cls, "setDataStorage", &setDataStorage, A("port"), A("vid"), A("did"), A("chksum"),
        A("indexList"), A("dsdata"), A("ds0"), A("iodd") = none);
    def(cls, "dataStorageCommand", &dataStorageCommand, A("port"), A("cmd"), A("iodd") = none);
    def(cls, "_readDataStorage", &readDataStorage, A("port"), A("iodd") = none);
    def(cls, "_writeDataStorage", &writeDataStorage, A("port"), A("data"), A("iodd") = none);
    def(cls, "_readDsChunkSize", &readDsChunkSize, A("port"), A("base"), A("stat"));
    def_static(cls, "_genDataStorageData", &genDataStorageData, A("vid"), A("did"), A("chksum"),
               A("indexList"), A("dsdata"), A("ds0"));
    def_static(cls, "_processDataStorageData", &processDataStorageData, A("data"), A("chksum"));
}

}  // namespace brevant::pelvane::restm
