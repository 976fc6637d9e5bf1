// The IQ2 masters on USB: the base driver that finds them among the serial
// ports and Iq2UsbSerialMasterDriver, whose one transport step is the serial
// exchange of a telegram.
//
// Input that waits on the line before a request (an answer that came after
// its request gave up) is discarded before the send, so the first octet read
// after it is the new answer's length octet; an answer of which only a piece
// has come (before the request, or cut short by its own exchange's time-out)
// is read whole by the next exchange before its own. An answer still owed
// when the request goes out (to a request that gave up or was interrupted,
// its write included, or to a copy sent again) is told apart by its command
// and dropped when it comes, as is any whole answer of another command (a
// copy delivered twice) within the copy's wait; one of the request's own
// kind is waited for before the send, for a bounded time (core/iq2_late.hpp).
#include "iq2_ip.hpp"

#include "frames.hpp"
#include "master_life.hpp"

#include <string>

namespace brevant::pelvane::iq2ip {
namespace {


void Base_init(O self, O driverPaths, O options, O portNumbering) {
    start_serial_base(self, driverPaths, options, portNumbering, {"1.7.1", "0001", "2025/05/05"});
}

// Any USB serial port, except those of the TMG (0x2843) and ifm (0x2630)
// USB masters.
O Base_discover(O self, O address, O options, O match, O info, O noLock) {
    py::list vids;
    vids.append(0);
    vids.append(-0x2843);
    vids.append(-0x2630);
    return self.attr("_getSerialMasters"_n)(vids, 0, address, options, match, info, noLock);
}

O notSupported(O, O) { raise_ostrel("NotSupportedError"); }

void Master_init(O self, O baseDrv, O address, O options, O connect) {
    construct_usb_master(self, baseDrv, address, options, connect, "Iq2UsbCommDriver",
                         "Iq2MasterDriver", "Iq2MasterCommands");
}

iq2::View view_of(const std::string &s) {
    return iq2::View(reinterpret_cast<const std::uint8_t *>(s.data()), s.size());
}

// What waits on the line now, without waiting; empty for a line that cannot
// tell.
std::string waiting_input(O line) {
    if (!has_attr(line, "in_waiting"_n)) return {};
    long n = py::int_(line.attr("in_waiting"_n)).cast<long>();
    return n > 0 ? py::bytes(line.attr("read"_n)(n)).cast<std::string>() : std::string();
}

// Before a request of `key` goes out: what waits on the line is taken away,
// the late answers among it settled; an answer of it that is not yet whole
// is kept, so that its rest is read as its own after the send. Answers of
// the request's own kind still owed are waited for until their deadline
// (each read bounded by the line's time-out), since after the send they
// could not be told from its own answer; then they count as lost. True when
// the line told what waits: the send then leaves the line as it is, else it
// empties it.
bool take_away_waiting(O self, O line, int key) {
    iq2::LateAnswers &late = late_answers(self, frames::link_of(line));
    const double now = steady_seconds();
    late.expire(now);
    if (!has_attr(line, "in_waiting"_n)) return false;
    const double deadline = now + late_bound(self.attr("_timeout"_n));
    std::size_t dropped = 0;
    auto settle = [&](const std::string &got) {
        dropped += got.size();
        late.settle_waiting(got, deadline);
    };
    settle(waiting_input(line));
    if (late.owes(key)) {
        const double until = late.deadline_of(key);
        while (late.owes(key) && steady_seconds() < until) {
            std::string got = py::bytes(line.attr("read"_n)(1)).cast<std::string>();
            if (!got.empty()) settle(got + waiting_input(line));
        }
        late.give_up(key);
    }
    if (dropped)
        log("debug", "IQ2-USB %s: dropped %s stale bytes", self.attr("address"_n), dropped);
    return true;
}

// One request, sent again only while no answer comes (no length octet, or
// a length octet of 0 with nothing after it), at most `_recvRetries` sends.
// The answer is the length octet and one read of what it announces: a rest
// cut short by the time-out is returned as it came, for the checksum check
// to refuse. Sending again then could repeat a command the master has
// already carried out. An answer to an earlier copy that has come by the time
// of the next copy is the answer: no copy goes out.
O sendRcvNoLock(O self, O data, O stat, O wait) {
    O t0 = now();
    O serial = global("serial");
    O address = self.attr("address"_n);
    O line = self.attr("handle"_n);
    if (line.is_none()) raise_ostrel("MasterNotConnectedException");
    const int key = request_key_of(data);

    long retries = self.attr("_recvRetries"_n).cast<long>();
    long retry = 0;
    int copies = 0;
    bool answered = false;
    int n = 0;
    std::string rest;
    const bool taken = take_away_waiting(self, line, key);
    iq2::LateAnswers &late = late_answers(self, frames::link_of(line));
    auto drop = [&](const std::string &whole) {
        log("debug", "IQ2-USB %s: dropped a late answer %s", address, py::bytes(whole));
    };
    // Octets read that begin the next answer, then the line. What is read
    // of an answer (or of the rest of one begun earlier) is noted in
    // `reading` as it comes: an exchange cut short within it keeps it as a
    // partial answer, as a time-out does.
    std::string start, reading;
    auto read_line = [&](std::size_t n) {
        std::string got = start.substr(0, n);
        start.erase(0, got.size());
        reading += got;
        if (got.size() < n) {
            std::string more = py::bytes(line.attr("read"_n)(n - got.size())).cast<std::string>();
            reading += more;
            got += more;
        }
        return got;
    };
    // An answer begun before the request went out is an earlier request's:
    // its rest comes first. When nothing comes in time, the master is
    // silent, and the exchange ends as with no answer. When its rest never
    // came (the join fails its checksum, or an answer of this request stands
    // whole before the rest could), it is dropped and what came is read as
    // this exchange's own.
    iq2::Partial begun = late.take_partial();
    reading = begun.octets;
    auto finish_begun = [&] {
        if (begun.octets.empty()) return true;
        const std::size_t have = begun.octets.size();
        iq2::Resumed r;
        for (;;) {
            r = iq2::resume(begun.octets, reading.substr(have), key);
            if (r.kind != iq2::Resumed::More) break;
            std::string got = read_line(1);
            if (got.empty()) {
                late.keep_partial({reading, begun.deadline});
                reading.clear();
                return false;
            }
            reading += waiting_input(line);
        }
        std::string tail = reading.substr(have);
        if (r.kind == iq2::Resumed::Finished) {
            std::string whole = reading.substr(0, have + r.next);
            late.settle(view_of(whole));
            drop(whole);
        } else {
            log("debug", "IQ2-USB %s: dropped %s octets of an answer never finished", address,
                have + r.next);
        }
        start = tail.substr(r.next) + start;
        reading.clear();
        begun = {};
        return true;
    };
    // An answer of this request's kind waiting before a copy goes out again
    // answers an earlier copy; what else waits is dropped, and one not yet
    // whole is finished after the send.
    auto came_meanwhile = [&] {
        std::string got = waiting_input(line);
        for (std::size_t at = 0; at < got.size();) {
            std::size_t whole = 1 + static_cast<unsigned char>(got[at]);
            if (whole == 1) {
                ++at;
                continue;
            }
            if (got.size() - at < whole) {
                begun = {got.substr(at), steady_seconds() + late_bound(self.attr("_timeout"_n))};
                reading = begun.octets;
                break;
            }
            std::string one = got.substr(at, whole);
            at += whole;
            if (iq2::answer_key(view_of(one)) == key) {
                n = static_cast<unsigned char>(one[0]);
                rest = one.substr(1);
                return true;
            }
            late.settle(view_of(one));
            drop(one);
        }
        return false;
    };
    // Every copy sent and not answered may still be answered.
    auto owe = [&] {
        late.owe(key, copies - (answered ? 1 : 0),
                 steady_seconds() + late_bound(self.attr("_timeout"_n)));
    };
    try {
        for (;;) {
            if (copies > 0 && came_meanwhile()) {
                answered = true;
                break;
            }
            log("debugSendRecv", "IQ2-USB %s: send %s", address, data);
            // A copy counts as sent before it goes: a write interrupted after
            // its octets went leaves its answer owed. One that failed sent
            // nothing.
            ++copies;
            try {
                frames::serial_send(self, line, data, serial.attr("SerialException"_n), !taken);
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_Exception)) --copies;
                throw;
            }
            if (wait > py::float_(0.0)) sleep_s(py::float_(wait));
            const double budget = steady_seconds() + late_bound(self.attr("_timeout"_n));
            if (!finish_begun()) {
                n = 0;
                rest.clear();
                break;
            }
            for (;;) {
                reading.clear();
                std::string head = read_line(1);
                rest.clear();
                if (!head.empty()) {
                    n = static_cast<unsigned char>(head[0]);
                    if (n > 0) rest = read_line(static_cast<std::size_t>(n));
                }
                std::string whole = head + rest;
                if (rest.size() == static_cast<std::size_t>(n) && n > 0 &&
                    !late.own(view_of(whole), key)) {
                    drop(whole);
                    n = 0;
                    rest.clear();
                    // Answers that are not its own do not lengthen the
                    // copy's wait beyond one more read.
                    if (steady_seconds() >= budget) break;
                    continue;
                }
                break;
            }
            reading.clear();
            if (!rest.empty()) {
                answered = true;
                break;
            }
            if (++retry >= retries) break;
        }
    } catch (py::error_already_set &) {
        std::string partial = reading + start;
        if (!partial.empty() && partial[0] != 0)
            late.keep_partial({partial, steady_seconds() + late_bound(self.attr("_timeout"_n))});
        owe();
        throw;
    }
    // An answer cut short by the time-out may still get its rest: the next
    // exchange reads it as this answer's.
    if (n > 0 && !rest.empty() && rest.size() < static_cast<std::size_t>(n))
        late.keep_partial({std::string(1, static_cast<char>(n)) + rest,
                           steady_seconds() + late_bound(self.attr("_timeout"_n))});
    owe();
    if (n == 0) raise_ostrel("DriverException", "Invalid message size");
    if (rest.empty()) raise(serial.attr("SerialTimeoutException"_n), "timed out");
    py::bytes answer(static_cast<char>(n) + rest);
    log("debugSendRecv", "IQ2-USB %s: recv %s", address, answer);
    if (!stat.is_none()) {
        stat.attr("receiveDuration"_n).attr("add"_n)(now() - t0);
        stat.attr("receiveRepeats"_n).attr("add"_n)(retry);
    }
    return answer;
}

O getLostDeviceInfo(O self, O port) {
    return self.attr("_lostDevice"_n).attr("get"_n)(port, false);
}

O processEvent(O self, O port, O ret, O address, O parseRawEvent, O store) {
    return global("UsbCommDriver")
        .attr("_processEvent"_n)(self, port, ret, address, parseRawEvent,
                               self.attr("_processUsbMasterStdEventsState"_n), store);
}

}  // namespace

void bind_usb(py::module_ &m) {
    using py::arg;
    O none = py::none();
    O base = m.attr("Iq2UsbSerialBaseDriver"_n);
    def(base, "__init__", &Base_init, arg("driverPaths") = none, arg("options") = none,
        arg("portNumbering") = 0);
    def(base, "discover", &Base_discover, arg("address") = none, arg("options") = none,
        arg("match") = none, arg("info") = none, arg("noLock") = false);
    def(base, "discoveryBlink", &notSupported, arg("target"));

    O cls = m.attr("Iq2UsbSerialMasterDriver"_n);
    def(cls, "__init__", &Master_init, arg("baseDrv"), arg("address"), arg("options") = none,
        arg("connect") = false);
    def(cls, "_iq2sendRcvNoLock", &sendRcvNoLock, arg("data"), arg("stat"),
        arg("wait") = 0.0001);
    def(cls, "getLostDeviceInfo", &getLostDeviceInfo, arg("port"));
    def(cls, "_iq2processEvent", &processEvent, arg("port"), arg("ret"), arg("address"),
        arg("parseRawEvent"), arg("store") = true);
}

}  // namespace brevant::pelvane::iq2ip
