// TmgMasterDriver: reading process data in, the process data out last
// written, pin-2 and SIO inputs, and the sensor status byte of each channel.
//
// One internal read serves every caller; a selection (pdSel) says which
// channel is asked for and how the decoded blocks are shaped.
#include "tmg/tmg_pd_ops.hpp"

namespace brevant::tmg_pd {
namespace {

// Stores a channel's sensor status; a channel without an entry (the port
// count is not known yet, or the master sent more blocks than it has ports)
// is not tracked.
void store_status(py::list statuses, long long channel, std::uint8_t status) {
    if (channel >= 0 && channel < static_cast<long long>(py::len(statuses)))
        statuses[static_cast<size_t>(channel)] = py::int_(status);
}

O first_byte(py::handle block, O empty) {
    if (py::len(block) == 0) return empty;
    return py::reinterpret_borrow<O>(block)[py::int_(0)];
}

O processPdIn(O self, O ret, O port, O code) {
    if (ret.is_none()) raise_driver("No process data received");
    pd::Bytes payload = bytes_of(ret, "process data reply");
    const long long channel = to_ll(port);
    const bool pd_in = to_ll(code) == pd::CMD_PD_IN;
    py::list statuses = self.attr("_status"_n);

    if (channel != pd::ALL_CHANNELS) {
        pd::Channel decoded = pd::single_channel(payload, pd_in);
        // Only a C/Q channel's status is kept; pin 2's is dropped.
        if (pd_in && channel >= 0 && channel < to_ll(self.attr("numPorts"_n))) {
            if (!decoded.status)
                raise_driver("Process data reply of port " + std::to_string(channel) +
                             " without sensor status");
            store_status(statuses, channel, *decoded.status);
        }
        return to_bytearray(decoded.data);
    }

    // The whole reply is decoded before any status is stored, so a reply
    // refused half-way changes nothing.
    auto blocks = core([&] { return pd::all_channels(payload, pd_in, pd_in && !statuses.empty()); });
    py::list result;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].status) store_status(statuses, static_cast<long long>(i), *blocks[i].status);
        result.append(to_bytearray(blocks[i].data));
    }
    return result;
}

O processPDret(O ports, O retPD, O pdSel) {
    const long long sel = to_ll(pdSel);
    if (ports.is_none()) {
        if (sel == 0) return retPD;
        const size_t half = py::len(retPD) / 2;
        py::list blocks(retPD);
        py::list result;
        if (sel & 1) {
            for (size_t i = 0; i < half; ++i) result.append(blocks[i]);
        } else {
            for (size_t i = half; i < py::len(blocks); ++i)
                result.append(first_byte(blocks[i], py::int_(0)));
        }
        return result;
    }
    if (is_number(ports)) return sel >= 2 ? first_byte(retPD, py::none()) : retPD;

    // A list of ports is picked out of the all-channels result: the C/Q block
    // of port p at index p, its pin-2 block at index (number of ports) + p.
    py::list blocks(retPD);
    const long long count = static_cast<long long>(py::len(blocks));
    const long long pin2 = count / 2;
    O from_bytes = import("builtins"_n).attr("int"_n).attr("from_bytes"_n);
    py::list result;
    // Raw data has a block for every channel; any other selection knows ports only.
    const long long limit = sel == 0 ? count : pin2;
    for (auto item : ports) {
        long long p = to_ll(item);
        long long index = sel == 2 ? pin2 + p : p;
        if (p < 0 || p >= limit)
            raise_driver("No process data for port " + std::to_string(p) + " in the reply");
        O block = blocks[static_cast<size_t>(index)];
        if (sel == 3)
            result.append(py::len(block) ? from_bytes(block, "little") : O(py::none()));
        else if (sel == 2)
            result.append(first_byte(block, py::int_(0)));
        else
            result.append(block);
    }
    return result;
}

O parsePdPorts(O self, O ports, O pdSel) {
    if (!is_number(ports)) return py::int_(pd::ALL_CHANNELS);
    O port = py::int_(ports);
    if (pdSel.equal(py::int_(2))) return self.attr("_getDioPort"_n)(port);
    return port;
}

O readProcessDataEx(O self, O ports, O stat, O code, O pdSel, O noLock) {
    O channel = self.attr("_parsePdPorts"_n)(ports, pdSel);
    const long long ch = to_ll(channel);
    if (!is_true(stat)) stat = self.attr("_getStat"_n)(ch < pd::ALL_CHANNELS ? ch : -1);
    pd::Bytes tel = core([&] {
        return pd::request(pd::to_byte(to_ll(code), "command code"), pd::to_byte(ch, "port"));
    });
    // A reply that does not answer the read raises the master's own error: there
    // is no process data to decode in it.
    O ret = self.attr("_processTMG"_n)(to_bytes(tel), stat, "raiseErr"_a = true, "retPort"_a = true,
                                     "noLock"_a = noLock);
    O data = self.attr("_processPdIn"_n)(ret[py::int_(0)], channel, code);
    return self.attr("_processPDret"_n)(ports, data, pdSel);
}

O readProcessData(O self, O ports, O stat, O noLock) {
    return self.attr("_readProcessData"_n)(ports, stat, pd::CMD_PD_IN, 1, noLock);
}

O getWriteProcessData(O self, O ports, O stat) {
    return self.attr("_readProcessData"_n)(ports, stat, pd::CMD_PD_OUT_READ, 1);
}

O getStatusPdInvalid(O self, O port) {
    O status = self.attr("_status"_n)[port];
    O valid = global("TmgUsbSerialMasterDriver").attr("SensorStatus"_n).attr("SS_PDVALID"_n);
    return py::bool_(is_true(status & valid));
}

}  // namespace

void define_pd_in(py::module_ &m) {
    O cls = m.attr("TmgMasterDriver"_n);
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "readProcessData", &readProcessData, A("ports"), A("stat"), A("noLock") = false);
    def(cls, "getWriteProcessData", &getWriteProcessData, A("ports"), A("stat"));
    def(cls, "getStatusPdInvalid", &getStatusPdInvalid, A("port"));
    def(cls, "_readProcessData", &readProcessDataEx, A("ports"), A("stat"), A("code"),
        A("pdSel") = 1, A("noLock") = false);
    def(cls, "_processPdIn", &processPdIn, A("ret"), A("port"), A("code"));
    def(cls, "_parsePdPorts", &parsePdPorts, A("ports"), A("pdSel") = 1);
    def_static(cls, "_processPDret", &processPDret, A("ports"), A("retPD"), A("pdSel"));
}

}  // namespace brevant::tmg_pd
