// TmgMasterDriver: writing process data out, the transfer of PD out against
// PD in, and marking PD out valid or invalid.
//
// Two telegram forms: one telegram per port, or one all-ports telegram (port
// byte 255) with a length-prefixed entry for every port in a process-data and
// a digital-output section. A write that addresses several ports of a
// multi-port master costs one exchange.
#include "tmg/tmg_pd_ops.hpp"

#include <algorithm>

namespace brevant::tmg_pd {
namespace {

// The bytes of one port's value; with `int_as_byte` an integer (True and
// False included) is sent as one unsigned byte.
pd::Bytes value_bytes(py::handle value, bool int_as_byte, long long port) {
    if (int_as_byte && PyLong_Check(value.ptr())) {
        long long v = to_ll(value);
        return core([&] { return pd::Bytes{pd::to_byte(v, "output value")}; });
    }
    return bytes_of(value, ("process data of port " + std::to_string(port)).c_str());
}

bool is_all_ports(py::handle ports) {
    return is_number(ports) && to_ll(py::int_(py::reinterpret_borrow<O>(ports))) >= pd::ALL_CHANNELS;
}

std::vector<long long> port_list(O self, O ports) {
    std::vector<long long> result;
    for (auto p : self.attr("_parsePorts"_n)(ports)) result.push_back(to_ll(p));
    return result;
}

O writeProcessDataEx(O self, O ports, O pdOut, O stat, O code, O pdSel) {
    const bool ports_listed = is_list(ports);
    const bool values_listed = is_list(pdOut);
    O count = py::int_(values_listed ? py::len(pdOut) : 0);
    const long long sel = to_ll(pdSel);
    const long long cmd = to_ll(code);
    const bool all_ports = !ports_listed && is_all_ports(ports);

    py::list selected(self.attr("_parsePorts"_n)(ports));
    if (sel == 2 && !all_ports) {
        O dio = self.attr("_getDioPort"_n);
        for (size_t i = 0; i < py::len(selected); ++i) selected[i] = dio(selected[i]);
    }

    O extract = self.attr("extractData"_n);
    O processTMG = self.attr("_processTMG"_n);
    py::list results;
    for (size_t i = 0; i < py::len(selected); ++i) {
        O port = selected[i];
        const long long port_no = to_ll(port);
        O portStat = is_true(stat) ? stat : O(self.attr("_getStat"_n)(port));
        O value = extract(pdOut, py::int_(i), py::bool_(values_listed), count);
        pd::Bytes data = value_bytes(value, sel >= 2, port_no);
        // The all-ports telegram carries the whole payload; one port takes at
        // most 32 bytes.
        if (!all_ports && data.size() > pd::MAX_PORT_PD) raise_driver("Process data length exceeded");
        pd::Bytes tel = core([&] {
            return pd::request(pd::to_byte(cmd, "command code"), pd::to_byte(port_no, "port"), data);
        });
        // A reply that does not answer the write raises the master's own error
        // rather than leaving nothing to report.
        if (cmd == pd::CMD_PD_OUT_WRITE) {
            O ret = processTMG(to_bytes(tel), portStat, "raiseErr"_a = true, "retPort"_a = false);
            O payload = ret[py::int_(0)];
            results.append(py::len(payload) ? O(payload[py::int_(0)]) : O(py::none()));
        } else {
            O accepted = all_ports ? O(py::make_tuple(cmd, pd::CMD_PD_IN)) : O(py::none());
            O ret = processTMG(to_bytes(tel), portStat, "confCode"_a = accepted,
                               "raiseErr"_a = true, "retPort"_a = true);
            results.append(ret[py::int_(0)]);
        }
    }
    if (is_true(self.attr("isSinglePortRet"_n)(results, ports))) return results[0];
    return results;
}

O writeProcessDataAll(O self, O portsPd, O pdOut, O portsDo, O dOut, O stat, O code, O pdSel) {
    const long long sel = to_ll(pdSel);
    const long long num = to_ll(self.attr("numPorts"_n));
    pd::Bytes payload;
    const std::pair<O, O> passes[] = {{portsPd, pdOut}, {portsDo, dOut}};
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<long long> selected = port_list(self, passes[pass].first);
        O values = passes[pass].second;
        py::list items;
        if (is_list(values))
            items = py::list(import("builtins"_n).attr("list"_n)(values));
        else
            items.append(values);
        for (long long k = 0; k < num; ++k) {
            pd::Bytes data;
            auto at = std::find(selected.begin(), selected.end(), k);
            if (at != selected.end()) {
                if (items.empty())
                    raise_builtin(PyExc_IndexError,
                                  "no output value for port " + std::to_string(k));
                size_t index = std::min(static_cast<size_t>(at - selected.begin()),
                                        py::len(items) - 1);
                data = value_bytes(items[index], sel >= 2 || pass == 1, k);
            }
            core([&] { pd::append_entry(payload, data); });
        }
    }
    return self.attr("_writeProcessData"_n)(pd::ALL_CHANNELS, to_bytes(payload), stat, code, pdSel);
}

// Several ports of a multi-port master go in one all-ports telegram, with an
// empty digital-output section; otherwise one telegram per port.
O write_routed(O self, O &ports, O pdOut, O stat, long long code) {
    if (is_true(self.attr("_isMultiPorts"_n)(ports)))
        return self.attr("_writeProcessDataAll"_n)(ports, pdOut, py::list(), py::none(), stat, code);
    if (ports.is_none()) ports = py::list(import("builtins"_n).attr("range"_n)(self.attr("numPorts"_n)));
    return self.attr("_writeProcessData"_n)(ports, pdOut, stat, code);
}

O writeProcessData(O self, O ports, O pdOut, O stat) {
    return write_routed(self, ports, pdOut, stat, pd::CMD_PD_OUT_WRITE);
}

O transferProcessData(O self, O ports, O pdOut, O stat) {
    O ret = write_routed(self, ports, pdOut, stat, pd::CMD_PD_TRANSFER);
    O processPdIn = self.attr("_processPdIn"_n);
    if (py::isinstance<py::list>(ret)) {
        // Per-port telegrams: each reply is that port's PD in and status.
        py::list written(self.attr("_parsePorts"_n)(ports));
        py::list results;
        py::list replies(ret);
        for (size_t i = 0; i < py::len(replies); ++i)
            results.append(processPdIn(replies[i], written[i], pd::CMD_PD_IN));
        return results;
    }
    // One port given by number is the port that was written (a negative
    // number counts from the end); anything else was the all-ports telegram.
    O channel = is_number(ports) ? O(py::list(self.attr("_parsePorts"_n)(ports))[0])
                                 : O(self.attr("_parsePdPorts"_n)(ports));
    O data = processPdIn(ret, channel, pd::CMD_PD_IN);
    return self.attr("_processPDret"_n)(ports, data, 1);
}

O setWriteProcessDataValid(O self, O port, O pdValid) {
    O commands = self.attr("PortCommand"_n);
    O cmd = is_true(pdValid) ? commands.attr("PD_OUT_VALID"_n) : commands.attr("PD_OUT_INVALID"_n);
    return self.attr("_setCommand"_n)(port, cmd);
}

}  // namespace

void define_pd_out(py::module_ &m) {
    O cls = m.attr("TmgMasterDriver"_n);
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "writeProcessData", &writeProcessData, A("ports"), A("pdOut"), A("stat"));
    def(cls, "transferProcessData", &transferProcessData, A("ports"), A("pdOut"), A("stat"));
    def(cls, "setWriteProcessDataValid", &setWriteProcessDataValid, A("port"), A("pdValid"));
    def(cls, "_writeProcessDataAll", &writeProcessDataAll, A("portsPd"), A("pdOut"),
        A("portsDo"), A("dOut"), A("stat"), A("code") = pd::CMD_PD_OUT_WRITE, A("pdSel") = 1);
    def(cls, "_writeProcessData", &writeProcessDataEx, A("ports"), A("pdOut"), A("stat"),
        A("code") = pd::CMD_PD_OUT_WRITE, A("pdSel") = 1);
}

}  // namespace brevant::tmg_pd
