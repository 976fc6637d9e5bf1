// Process-data streaming of the ifm masters. Every ifm master can be read by
// timer (software sampling); an ifm master on Ethernet can also be told to
// push the streamed port's process data, through one of its timers or its
// SMOB service, into the master's stream buffer, which the stream timer
// drains. When no push method fits, or the master refuses the one chosen,
// the stream falls back to timed reading.
#include "ifm.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

constexpr long kNever = 2147483647;

bool on_windows() {
    return import("platform"_n).attr("system"_n)().equal(py::str("Windows"));
}

O getStreamingSpec(O self) {
    long minDt = kNever;
    long timedMs = on_windows() ? 50 : 1;
    if (py::isinstance(self, global("IfmIpMasterDriver"))) {
        O base = self.attr("baseDrv"_n);
        if (is_true(base.attr("_timersEnabled"_n)))
            minDt = 50;
        else if (is_true(base.attr("_smobEnabled"_n)))
            minDt = 500;
        timedMs = on_windows() ? 50 : 10;
    }
    return py::make_tuple(minDt, 1, kNever, timedMs);
}

O check_setup(O self, O sampleTimeMs, O scale, O spec, O timed) {
    return self.attr("_checkStreamSetup"_n)(sampleTimeMs, scale, spec[py::int_(0)], spec[py::int_(2)],
                                          spec[py::int_(3)], timed);
}

O startCmd(O self, O /*port*/, O sampleTimeMs, O timedSampling) {
    O spec = self.attr("getStreamingSpec"_n)();
    O r = check_setup(self, sampleTimeMs, spec[py::int_(1)], spec, timedSampling);
    if (is_true(r[py::int_(2)]))
        return py::make_tuple(-1, O(r[py::int_(0)]) * O(r[py::int_(1)]));
    raise_ostrel("NotImplementedYet", "ifm USB: HW streaming not implemented");
}

O notYet(O, O, O) { raise_ostrel("NotImplementedYet"); }
O notYetStop(O) { raise_ostrel("NotImplementedYet"); }

// ---------------------------------------------------------------------------
// Ethernet master

// The master's stream buffer is only read while a pushed stream runs. Once
// a start has given the push up, or a stop could not be sure the master took
// it down, the buffer goes: what the master may still push is then dropped
// by the listener, with its warning, instead of piling up for nobody.
void drop_stream_buffer(O self) {
    self.attr("baseDrv"_n).attr("_pdStreamBuffer"_n).attr("pop"_n)(self.attr("address"_n), py::none());
}

O ipStartCmd(O self, O port, O sampleTimeMs, O timedSampling) {
    O spec = self.attr("getStreamingSpec"_n)();
    O first = check_setup(self, sampleTimeMs, spec[py::int_(1)], spec, timedSampling);
    O scale = first[py::int_(1)];
    if (is_true(first[py::int_(2)])) return py::make_tuple(-1, O(first[py::int_(0)]) * scale);
    self.attr("clearStreamBuffer"_n)();
    // From here on the master may be told to push: a start cut short is
    // undone by the stop the streaming core sends while the flag is clear.
    self.attr("_pdStreamEnd"_n) = false;
    py::list ports;
    ports.append(port);
    O result;
    try {
        result = self.attr("_startPdListener"_n)(ports, sampleTimeMs);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A start that failed on its own counts as no stream for the
        // streaming core, which then sends no stop: what the set-up may have
        // made is taken down here, best effort, and the start's own error
        // goes on.
        try {
            self.attr("_stopPdListener"_n)(ports);
        } catch (py::error_already_set &undo) {
            drop_stream_buffer(self);
            if (!undo.matches(PyExc_Exception)) throw;
            host_log("debug", "%s: taking down the push of a failed stream start: %s",
                     self.attr("address"_n), text(undo.value()));
        }
        drop_stream_buffer(self);
        throw;
    }
    O code = result[py::int_(0)];
    if (!code.equal(py::int_(0))) drop_stream_buffer(self);
    if (timedSampling.is_none() && !code.equal(py::int_(0))) {
        O second = check_setup(self, sampleTimeMs, scale, spec, py::bool_(true));
        if (code.equal(py::int_(-1)))
            host_log("info", "%s: PD streaming not possible, switch to timed sampling",
                     self.attr("address"_n));
        else
            host_log("info", "%s: PD streaming failed (%s), switch to timed sampling",
                     self.attr("address"_n), code);
        return py::make_tuple(-1, O(second[py::int_(0)]) * O(second[py::int_(1)]));
    }
    O dt = py::len(result) > 1 ? O(result[py::int_(1)]) : O(first[py::int_(0)]);
    return py::make_tuple(code, dt * scale);
}

O startPdListener(O self, O ports, O dtMs_) {
    long dtMs = import("builtins"_n).attr("int"_n)(dtMs_).cast<long>();
    O netAddr = self.attr("_getEventCallbackAddr"_n)();
    O base = self.attr("baseDrv"_n);
    O address = self.attr("address"_n);
    O stat = self.attr("_getStat"_n)(-1);
    O adrs = self.attr("_getPdInAdrs"_n)(ports);
    long smobDt = base.attr("_getSmobListenerDtMs"_n)(address).cast<long>();
    if (is_true(base.attr("_smobEnabled"_n)) && dtMs >= 500 && (smobDt == 0 || smobDt == dtMs)) {
        if (smobDt == 0) {
            self.attr("_setSmobAddr"_n)(self.attr("_netip"_n), stat);
            self.attr("_setSmobInterval"_n)(dtMs, stat);
            if (is_true(base.attr("_smobUseTimer0"_n))) {
                self.attr("_disableSmobAll"_n)(stat);
                // A refused timer subscription is no stream: timed reading.
                if (!is_true(self.attr("_addTimerListener"_n)(0, adrs, dtMs, netAddr)))
                    return py::make_tuple(-1, dtMs);
            } else {
                base.attr("_startSmobListener"_n)(address, ports, dtMs, netAddr);
                for (auto p : ports) self.attr("_enableSmobPort"_n)(p, stat);
            }
        }
        return py::make_tuple(0, dtMs);
    }
    if (dtMs >= 50) {
        O timers = self.attr("_timerWithIntervals"_n);
        for (auto t : base.attr("_timersEnabled"_n)) {
            O idx = py::reinterpret_borrow<O>(t);
            if (!is_true(timers.attr("__contains__"_n)(idx))) continue;
            long dt = base.attr("_getTimerListenerDtMs"_n)(idx, address).cast<long>();
            if (dt != 0 && dt != dtMs) continue;
            if (dt == 0) self.attr("_setTimerInterval"_n)(idx, dtMs, stat);
            if (!is_true(self.attr("_addTimerListener"_n)(idx, adrs, dtMs, netAddr)))
                return py::make_tuple(-1, dtMs);
            return py::make_tuple(0, dtMs);
        }
    }
    return py::make_tuple(-1, dtMs);
}

O stopPdListener(O self, O ports) {
    O netAddr = self.attr("_getEventCallbackAddr"_n)();
    O base = self.attr("baseDrv"_n);
    O address = self.attr("address"_n);
    O smob = base.attr("_getSmobListenerAddrPorts"_n)(netAddr);
    if (!smob.is_none() && is_true(smob)) {
        py::list smobPorts;
        for (auto p : ports)
            if (is_true(smob.attr("__contains__"_n)(py::make_tuple(address, p)))) smobPorts.append(p);
        if (is_true(smobPorts)) {
            base.attr("_stopSmobListener"_n)(address, smobPorts, netAddr);
            for (auto p : ports) self.attr("_disableSmobPort"_n)(p, self.attr("_getStat"_n)(p));
        }
    }
    O entries = base.attr("_getTimerListenerAddrAdrs"_n)(netAddr);
    O candidates = self.attr("_getPdInAdrs"_n)(ports);
    for (auto t : base.attr("_getTimerActiveIndexes"_n)(address)) {
        py::list remove;
        if (!entries.is_none())
            for (auto adr : candidates)
                if (is_true(entries.attr("__contains__"_n)(py::make_tuple(address, t, adr))))
                    remove.append(adr);
        if (is_true(remove)) self.attr("_removeTimerListener"_n)(t, remove, netAddr);
    }
    return py::none();
}

O ipStopCmd(O self) {
    py::list ports;
    ports.append(self.attr("_pdPort"_n));
    try {
        self.attr("_stopPdListener"_n)(ports);
    } catch (py::error_already_set &) {
        // The master may go on pushing; the stream reads no more.
        drop_stream_buffer(self);
        throw;
    }
    return py::none();
}

O ipParse(O self, O data, O /*finish*/) {
    if (data.is_none() || !is_true(data)) return py::none();
    if (py::len(data) != 3) raise(PyExc_ValueError, py::str("stream entry of other than 3 members"));
    return O(data[py::int_(2)])[self.attr("_pdPort"_n)];
}

O getStreamBuffer(O self) { return self.attr("baseDrv"_n).attr("_pdStreamBuffer"_n)[self.attr("address"_n)]; }

O hasData(O self) {
    O q;
    try {
        q = self.attr("getStreamBuffer"_n)();
    } catch (py::error_already_set &e) {
        // Given up by a stop that failed while the stream timer still ran.
        if (!e.matches(PyExc_KeyError)) throw;
        return py::make_tuple(0, py::str(""));
    }
    if (is_true(q.attr("empty"_n)())) return py::make_tuple(0, py::str(""));
    O entry = q.attr("get_nowait"_n)();
    return py::make_tuple(py::len(entry), entry);
}

O clearStreamBuffer(O self) {
    self.attr("baseDrv"_n).attr("_pdStreamBuffer"_n)[self.attr("address"_n)] =
        import("queue"_n).attr("Queue"_n)();
    return py::none();
}

}  // namespace

void define_ifm_streaming(py::module_ &m) {
    O none = py::none();
    O master = m.attr("IfmMasterDriver"_n);
    def(master, "getStreamingSpec", &getStreamingSpec);
    def(master, "streamProcessDataStartCmd", &startCmd, A("port"), A("sampleTimeMs") = 100,
        A("timedSampling") = none);
    def(master, "parseStreamProcessDataCmd", &notYet, A("data"), A("finish"));
    def(master, "streamProcessDataStopCmd", &notYetStop);

    O ip = m.attr("IfmIpMasterDriver"_n);
    def(ip, "streamProcessDataStartCmd", &ipStartCmd, A("port"), A("sampleTimeMs") = 100,
        A("timedSampling") = none);
    def(ip, "parseStreamProcessDataCmd", &ipParse, A("data"), A("finish"));
    def(ip, "streamProcessDataStopCmd", &ipStopCmd);
    def(ip, "_hasData", &hasData);
    def(ip, "clearStreamBuffer", &clearStreamBuffer);
    def(ip, "getStreamBuffer", &getStreamBuffer);
    def(ip, "_startPdListener", &startPdListener, A("ports"), A("dtMs"));
    def(ip, "_stopPdListener", &stopPdListener, A("ports"));
}

}  // namespace brevant::pelvane::ifm
