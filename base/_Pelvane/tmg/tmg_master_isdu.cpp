// TmgMasterDriver: device parameters by index and subindex (ISDU read 0x02,
// write 0x03) and the identification strings of the devices on the ports.
#include "tmg/tmg_master.hpp"

#include "master_life.hpp"

namespace brevant::tmg {
namespace {

O read(O self, O port, O index, O subIdx, O stat, O iodd, O noLock) {
    master_life::check_port(self, port);
    if (!is_true(stat)) stat = self.attr("_getStat"_n)(port);
    auto request = isdu_read_request(u8(port, "port"),
                                     static_cast<std::uint16_t>(field_value(index, 0xFFFF, "index")),
                                     u8(subIdx, "subIdx"));
    exchange_args a;
    a.stat = stat;
    a.confCode = py::int_(code::isdu_read_conf);
    a.iodd = iodd;
    a.retPort = py::bool_(true);
    a.noLock = noLock;
    auto triple = exchange(self, request, a);
    call_own<&check_port_ret>(self, "_checkPortRet"_n, port, triple[2]);
    py::bytes payload = payload_of(triple, "parameter read");
    auto data = decode_isdu_read_reply(bytes_span(payload));
    if (!data) driver_error("Invalid data length");
    return to_bytes(*data);
}

O write(O self, O port, O index, O subIdx, O data, O stat, O iodd) {
    master_life::check_port(self, port);
    if (!is_true(stat)) stat = self.attr("_getStat"_n)(port);
    if (py::isinstance<py::str>(data))
        raise(py::handle(PyExc_TypeError), "parameter data must be bytes, not str");
    byte_view v(data);
    if (v.span().size() > isdu_max_data) driver_error("Parameter length exceeded");
    auto request = isdu_write_request(
        u8(port, "port"), static_cast<std::uint16_t>(field_value(index, 0xFFFF, "index")),
        u8(subIdx, "subIdx"), v.span());
    exchange_args a;
    a.stat = stat;
    a.confCode = py::int_(code::isdu_write_conf);
    a.iodd = iodd;
    a.retPort = py::bool_(true);
    auto triple = exchange(self, *request, a);
    self.attr("_checkPortRet"_n)(port, triple[2]);
    return py::int_(0);
}

O getDeviceInfo(O self, O ports, O identIndexes, O logger) {
    py::list portList(self.attr("_parsePorts"_n)(ports));
    O host = brevant::host();
    if (host.is_none())
        driver_error("No host device object registered (CommonDriverManager.iodd)");
    if (!is_true(logger)) logger = host.attr("_logger"_n);
    if (!has_attr(identIndexes, "__iter__"_n)) {
        py::list one;
        one.append(identIndexes);
        identIndexes = one;
    }
    O getIdentName = master_driver_class().attr("getIdentName"_n);
    O address = self.attr("address"_n);

    py::list result;
    for (auto port : portList) {
        py::dict record;
        O mode = self.attr("getMode"_n)(port);
        if (py::int_(mode["DeviceID"]) > py::int_(0) &&
            !eq(mode["MasterCycleTime"], py::str("none"))) {
            bool gotData = false;
            for (auto index : identIndexes) {
                O var = host.attr("_getIndexVar"_n)(index);
                if (!is_true(var)) continue;
                O name = getIdentName(index, var);
                O text = py::none();
                try {
                    log_to(logger, "rw", "reading index %s", index);
                    py::bytes data(self.attr("read"_n)(port, index, 0, self.attr("_getStat"_n)(port),
                                                     host));
                    if (py::len(data) > 0) gotData = true;
                    text = data.attr("replace"_n)(py::bytes("\0", 1), py::bytes(""))
                               .attr("decode"_n)("utf-8");
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    log("debug", "%s, port %s: read device info index %s: %s", address, port,
                        index, e.value());
                }
                record[name] = text;
            }
            if (!gotData) record = py::dict();
        }
        result.append(record);
    }
    // Only a list asks for a list back; one port given any other way gets its record.
    if (py::len(result) == 1 && !py::isinstance<py::list>(ports)) return result[0];
    return result;
}

}  // namespace

void bind_tmg_isdu(py::handle cls) {
    using A = py::arg;
    def(cls, "getDeviceInfo", &getDeviceInfo, A("ports") = py::none(),
        A("identIndexes") = import("builtins"_n).attr("range"_n)(16, 25), A("logger") = py::none());
    def(cls, "read", &read, A("port"), A("index"), A("subIdx") = 0, A("stat") = py::none(),
        A("iodd") = py::none(), A("noLock") = false);
    def(cls, "write", &write, A("port"), A("index"), A("subIdx"), A("data"), A("stat"),
        A("iodd") = py::none());
}

}  // namespace brevant::tmg
