// RestMasterDriver: the data storage of a port, one JSON object with a
// Base64 content, and the data-storage upload command.
#include "rest_master.hpp"

#include "rest_comm.hpp"

namespace brevant::pelvane::restm {
namespace {

using A = py::arg;
const auto none = py::none();

O core() { return global("IoddMasterDriver"); }
O b64() { return import("base64"_n); }

// Event checking is paused around a transfer, and always resumed.
template <typename F>
O transfer(O self, F &&step) {
    LockHold hold(self.attr("_commThreadLock"_n));
    self.attr("disableEventChecking"_n)();
    O r;
    try {
        r = step();
    } catch (...) {
        self.attr("enableEventChecking"_n)();
        throw;
    }
    self.attr("enableEventChecking"_n)();
    return r;
}

// The forms a data-storage object is read in: empty (nothing stored), with
// an empty header, or a header with both IDs and a content.
bool accepted_object(O reply) {
    if (reply.is_none() || !is_true(reply)) return true;
    if (!py::isinstance<py::dict>(reply) || !is_true(reply.attr("__contains__"_n)("header")))
        return false;
    O header = reply[py::str("header")];
    if (!is_true(header)) return true;
    return py::isinstance<py::dict>(header) && !member_of(header, {"vendorId"}).is_none() &&
           !member_of(header, {"deviceId"}).is_none() &&
           is_true(reply.attr("__contains__"_n)("content"));
}

O readDataStorage(O self, O port, O /*iodd*/) {
    O adr = master_class().attr("_getDsAdr"_n)(port);
    O reply = self.attr("_getTlg"_n)(adr, self.attr("_getStat"_n)(port));
    if (!accepted_object(reply)) unexpected_reply(self, adr);
    O raw = self.attr("read"_n)(port, 3, 4);
    O chksum = py::int_().attr("from_bytes"_n)(raw, "big");
    return py::make_tuple(reply, chksum);
}

O writeDataStorage(O self, O port, O data, O /*iodd*/) {
    self.attr("_getTlg"_n)(master_class().attr("_getDsAdr"_n)(port), self.attr("_getStat"_n)(port), data);
    return none;
}

// The Base64 content of a data-storage object. Characters outside the
// alphabet are an error, not skipped: a damaged content must not read as a
// shorter or empty parameter set.
O decode_content(O content) {
    if (!py::isinstance<py::str>(content))
        raise_ostrel("DriverException", py::str("Invalid data storage content: not a text"));
    try {
        O compact = py::str("").attr("join"_n)(content.attr("split"_n)());
        return b64().attr("b64decode"_n)(compact, "validate"_a = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        restc::raise_in_context(ostrel().attr("DriverException"_n),
                                py::str("Invalid data storage content: not Base64"), e);
    }
}

O processDataStorageData(O data, O chksum) {
    if (data.is_none() || !is_true(data) || !is_true(data[py::str("header")]))
        return py::make_tuple(0, 0, 0, none, none, none);
    O header = data[py::str("header")];
    O content = decode_content(data[py::str("content")]);
    py::tuple split = core().attr("_decodeDS"_n)(content, "little");
    return py::make_tuple(header[py::str("vendorId")], header[py::str("deviceId")], chksum,
                          split[0], split[1], none);
}

O genDataStorageData(O vid, O did, O /*chksum*/, O indexList, O dsdata, O /*ds0*/) {
    py::dict header;
    header["vendorId"] = vid;
    header["deviceId"] = did;
    header["iolinkRevision"] = "1.1";
    O content = core().attr("_encodeDS"_n)(indexList, dsdata, "<H");
    py::dict obj;
    obj["header"] = header;
    obj["content"] = b64().attr("b64encode"_n)(content).attr("decode"_n)("ascii");
    return obj;
}

O getDataStorage(O self, O port, O iodd) {
    py::tuple r = transfer(self, [&] { return O(self.attr("_readDataStorage"_n)(port, iodd)); });
    return master_class().attr("_processDataStorageData"_n)(r[0], r[1]);
}

O setDataStorage(O self, O port, O vid, O did, O chksum, O indexList, O dsdata, O ds0, O iodd) {
    O data = master_class().attr("_genDataStorageData"_n)(vid, did, chksum, indexList, dsdata, ds0);
    transfer(self, [&] { return O(self.attr("_writeDataStorage"_n)(port, data, iodd)); });
    return none;
}

O dataStorageCommand(O self, O port, O cmd, O /*iodd*/) {
    if (!cmd.equal(core().attr("DataStorageCmd"_n).attr("UPLOAD"_n)))
        raise_ostrel("NotSupportedError",
                     py::str("Data Storage command not supported by REST masters"));
    O code = self.attr("write"_n)(port, 2, 0, py::bytes("\x05", 1), none);
    // A command the master refused must not pass for one carried out.
    if (is_true(code))
        raise_ostrel("RequestException",
                     py::str("Data storage upload refused by ") + text(self.attr("address"_n)) +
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
    O cls = m.attr("RestMasterDriver"_n);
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
