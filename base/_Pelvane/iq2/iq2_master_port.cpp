// Iq2MasterDriver: the port status octet, ISDU parameter access by index and
// subindex, the device's identification texts and the wrong-device test.
#include "iq2_master.hpp"

#include "master_life.hpp"

namespace brevant::pelvane::iq2m {
namespace {

// A master that never clears its on-request-data bit must not keep a caller
// polling for ever; each poll is an exchange of a millisecond or more.
constexpr int kMaxOdPolls = 5000;

O getStatusPdIn(O self, O stat, O noLock) {
    return iol_cmd(self, 0x22, py::bytes(""), stat, is_true(noLock));
}

std::uint8_t status_octet(O self, O stat, O noLock) {
    return with_octets(getStatusPdIn(self, stat, noLock), "IQ2 status answer",
                       [&](iq2::View data) { return guarded([&] { return iq2::status_octet(data); }); });
}

O getStatusEx(O self, O stat, O noLock) { return py::int_(status_octet(self, stat, noLock)); }

// The port status octet as `_getStatusEx` gives it: looked up on the object,
// so that a subclass or a test can stand in for the master's port.
iq2::PortStatus fresh_status(O self, O stat, O noLock) {
    O octet = self.attr("_getStatusEx"_n)(stat, noLock);
    return iq2::decode_status(iq2m::octet(octet, "IQ2 port status"));
}

bool status_od(O self, O stat, O noLock) { return fresh_status(self, stat, noLock).od; }

O getStatusOd(O self, O stat, O noLock) { return py::bool_(status_od(self, stat, noLock)); }

O getStatusPdOutSet(O self, O stat, O noLock) {
    return py::bool_(fresh_status(self, stat, noLock).pdOutSet);
}

O getStatus(O self, O stat, O noLock) {
    iq2::PortStatus s = fresh_status(self, stat, noLock);
    py::dict d;
    d["state"] = s.state;
    d["pdOutInvalid"] = s.pdOutInvalid;
    d["pdInInvalid"] = s.pdInInvalid;
    d["event"] = s.event;
    d["od"] = s.od;
    d["pdOutSet"] = s.pdOutSet;
    return d;
}

py::bytes isdu_address(O index, O subIdx) {
    long long i = -1;
    try {
        i = py::int_(index).cast<long long>();
    } catch (py::error_already_set &e) {
        rethrow_unless_exception(e);
    } catch (py::cast_error &) {
    }
    if (i < 0 || i > 0xFFFF) driver_error("ISDU index does not fit two octets");
    iq2::Bytes d{std::uint8_t(i >> 8), std::uint8_t(i & 0xFF), octet(subIdx, "ISDU subindex")};
    return to_bytes(d);
}

// Waits while the master's on-request data access runs. The caller holds the
// master's lock.
void wait_od(O self, O stat) {
    // The wait ends with the exchange's own time-out settings (the transport's
    // time-out times its receive retries), and after a fixed number of polls.
    // The clock is read once the master first reports the access running.
    O held = py::bool_(true);
    double deadline = 0;
    int polls = 0;
    while (status_od(self, stat, held)) {
        if (polls == 0) {
            O timeout = attr_or(self, "tcpTimeout"_n, attr_or(self, "_timeout"_n, py::none()));
            O retries = attr_or(self, "_recvRetries"_n, py::int_(1));
            double limit = 5.0;
            if (!timeout.is_none() && !retries.is_none())
                limit = py::float_(timeout).cast<double>() *
                        std::max(1L, py::int_(retries).cast<long>());
            deadline = seconds_in(pelvane()) + limit;
        }
        if (++polls > kMaxOdPolls || seconds_in(pelvane()) > deadline)
            driver_error("IQ2 on-request data access did not finish after " +
                         std::to_string(polls - 1) + " status polls");
        sleep_s(0.001);
    }
}

// One on-request data access: start, wait, fetch; the fetch's answer data.
//
// The master runs one access at a time and its fetch returns the result of
// the access started last, so a whole access holds the master's lock from its
// start to its fetch: an access of another thread can never start between
// them. The access takes its turn first: other threads' exchanges (the event
// timer, process data) and accesses wait for at most the access in progress
// and those of the threads that asked before them, even when this thread
// asks again at once. A caller that already holds the lock (`noLock`) has it
// for the whole access too; the turn is always taken before the lock, so no
// two threads can wait for each other.
O isdu_access(O self, int start, py::bytes address, int fetch, O stat, bool noLock) {
    auto steps = [&] {
        iol_cmd(self, start, address, stat, true);
        wait_od(self, stat);
        return iol_cmd(self, fetch, py::bytes(""), stat, true);
    };
    if (noLock) return steps();
    Turn turn(self);
    ThreadLock hold(self);
    return steps();
}

// The checked result of a fetch. The host is asked for the error's text only
// after the lock is released.
O isdu_value(O answer, O iodd) {
    return with_octets(answer, "ISDU result", [&](iq2::View data) -> O {
        iq2::IsduResult r = guarded([&] { return iq2::isdu_result(data); });
        if (r.code != 0) raise_ostrel("IOLinkException", py::int_(r.code), iodd);
        return to_bytes(r.value);
    });
}

O read(O self, O port, O index, O subIdx, O stat, O iodd, O noLock) {
    master_life::check_port(self, port);
    py::bytes start = isdu_address(index, subIdx);
    if (!is_true(stat)) stat = self.attr("_getStat"_n)(port);
    return isdu_value(isdu_access(self, 0x26, start, 0x27, stat, is_true(noLock)), iodd);
}

O write(O self, O port, O index, O subIdx, O data, O stat, O iodd) {
    master_life::check_port(self, port);
    std::string start = isdu_address(index, subIdx);
    iq2::Bytes value = octets(data, "ISDU value");
    start.append(value.begin(), value.end());
    if (!is_true(stat)) stat = self.attr("_getStat"_n)(port);
    isdu_value(isdu_access(self, 0x24, py::bytes(start), 0x25, stat, false), iodd);
    return py::int_(0);
}

bool is_iterable(O value) {
    try {
        py::iter(value);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

O getDeviceInfo(O self, O ports, O identIndexes, O logger) {
    O portList = self.attr("_parsePorts"_n)(ports);
    O host = brevant::host();
    if (!is_true(logger)) logger = host.attr("_logger"_n);
    if (identIndexes.is_none()) {
        py::list def;
        for (int i = 16; i <= 24; ++i) def.append(i);
        identIndexes = def;
    } else if (!is_iterable(identIndexes)) {
        py::list one;
        one.append(identIndexes);
        identIndexes = one;
    }
    O identName = global("IoddMasterDriver").attr("getIdentName"_n);
    py::list result;
    for (auto port_h : portList) {
        O port = py::reinterpret_borrow<O>(port_h);
        py::dict info;
        O mode = self.attr("getPortMode"_n)(port);
        if (mode.is_none() || !has_attr(mode, "activated"_n) ||
            !is_true(mode.attr("activated"_n)())) {
            result.append(info);
            continue;
        }
        O gotData = py::bool_(false);
        for (auto index_h : identIndexes) {
            O index = py::reinterpret_borrow<O>(index_h);
            O var = host.attr("_getIndexVar"_n)(index);
            if (!is_true(var)) continue;
            O key = identName(index, var);
            O value = py::none();
            bool stop = false;
            try {
                logger.attr("rw"_n)("reading index %s", index);
                O raw = self.attr("read"_n)(port, index, 0, self.attr("_getStat"_n)(port), host);
                if (!is_true(gotData)) gotData = raw;
                value = raw.attr("replace"_n)(py::bytes("\0", 1), py::bytes(""))
                            .attr("decode"_n)("utf-8");
            } catch (py::error_already_set &e) {
                rethrow_unless_exception(e);
                host.attr("_logger"_n).attr("debug"_n)(
                    "%s, port %s: read device info index %s: %s", self.attr("address"_n), port,
                    index, e.value());
                O i = py::int_(index);
                if (i.equal(py::int_(16)) || i.equal(py::int_(18))) stop = true;
                value = py::none();
            }
            if (stop) break;
            info[key] = value;
        }
        if (!is_true(gotData)) info = py::dict();
        result.append(info);
    }
    if (result.size() == 1 && !py::isinstance<py::list>(ports)) return result[0];
    return result;
}

}  // namespace

void bind_iq2_port(O cls) {
    using py::arg;
    O none = py::none();
    def(cls, "_getStatusPdIn", &getStatusPdIn, arg("stat"), arg("noLock") = false);
    def(cls, "_getStatusEx", &getStatusEx, arg("stat"), arg("noLock") = false);
    def(cls, "_getStatusOd", &getStatusOd, arg("stat"), arg("noLock") = false);
    def(cls, "_getStatusPdOutSet", &getStatusPdOutSet, arg("stat"), arg("noLock") = false);
    def(cls, "_getStatus", &getStatus, arg("stat"), arg("noLock") = false);
    def(cls, "read", &read, arg("port"), arg("index"), arg("subIdx") = 0, arg("stat") = none,
        arg("iodd") = none, arg("noLock") = false);
    def(cls, "write", &write, arg("port"), arg("index"), arg("subIdx"), arg("data"),
        arg("stat") = none, arg("iodd") = none);
    def(cls, "getDeviceInfo", &getDeviceInfo, arg("ports") = none, arg("identIndexes") = none,
        arg("logger") = none);
    def(cls, "isWrongDevice", &pelvane::is_wrong_device, arg("iodd"));
    def(cls, "prepareMultiData", &not_supported<O, O, py::args>, arg("func"), arg("globalColl"));
    def(cls, "readMultiData", &not_supported<O, O>, arg("coll"), arg("globalColl"));
}

}  // namespace brevant::pelvane::iq2m
