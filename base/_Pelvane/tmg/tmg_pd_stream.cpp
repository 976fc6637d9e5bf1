// TmgMasterDriver: the TMG side of process-data streaming. The master streams
// the PD in of one port by itself (one stream telegram per sample) after a
// start telegram; where it cannot stream the requested sample time, the
// streaming core reads the port on its own timer instead.
//
// The Ethernet and USB masters differ in their limits, in the form of the
// stream telegram and in the code of the stop reply.
#include "tmg/tmg_pd_ops.hpp"

namespace brevant::tmg_pd {
namespace {

constexpr std::uint8_t STOP_REPLY_IP = 0x1E;
constexpr std::uint8_t STOP_REPLY_USB = 0x1F;

bool is_ip(O self) { return py::isinstance(self, global("TmgIpMasterDriver")); }

O getStreamingSpec(O self) {
    const bool windows = global("platform").attr("system"_n)().equal(py::str("Windows"));
    const bool ip = is_ip(self);
    const int scale = ip ? 10 : 1;
    const int smallestMs = ip ? 50 : 10;
    const double minDtTimedMs = windows ? 50.0 : (ip ? 10.0 : 0.5);
    return py::make_tuple(smallestMs / scale, scale, 255, minDtTimedMs);
}

O streamProcessDataStartCmd(O self, O port, O sampleTimeMs, O timedSampling) {
    py::tuple spec(self.attr("getStreamingSpec"_n)());
    O minDt = spec[0], scale = spec[1], maxDt = spec[2], minDtTimedMs = spec[3];
    O checkSetup = self.attr("_checkStreamSetup"_n);
    py::tuple setup(checkSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling));
    O steps = setup[0], stepMs = setup[1];

    // Stale samples of an earlier stream must not reach this one, timed or not.
    self.attr("clearStreamBuffer"_n)();
    self.attr("_pdStreamEnd"_n) = false;
    if (is_true(setup[2])) return py::make_tuple(-1, steps * stepMs);

    pd::Bytes tel = core([&] {
        return pd::stream_start_request(pd::to_byte(to_ll(port), "port"),
                                        pd::to_byte(to_ll(steps), "sample time steps"));
    });
    O ret = self.attr("_processTMG"_n)(to_bytes(tel), self.attr("_getStat"_n)(port),
                                     "retPort"_a = true, "noLock"_a = true);
    pd::StartReply reply = core([&] { return pd::start_reply(bytes_of(ret[py::int_(0)], "reply")); });

    if (timedSampling.is_none() && reply.status != 0) {
        py::tuple timed(checkSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, true));
        log("info", "%s: PD streaming failed, switch to timed sampling", self.attr("address"_n));
        return py::make_tuple(-1, timed[0] * timed[1]);
    }
    if (reply.steps) steps = py::int_(*reply.steps);
    return py::make_tuple(reply.status, steps * scale);
}

// The next telegram of the stream: the oldest one that arrived during other
// exchanges, else the next one the transport receives.
O next_telegram(O self) {
    O buffer = self.attr("getStreamBuffer"_n)();
    try {
        return buffer.attr("get_nowait"_n)();
    } catch (py::error_already_set &e) {
        if (!e.matches(global("queue").attr("Empty"_n))) throw;
    }
    return self.attr("_recvTMG"_n)(self.attr("_getStat"_n)(self.attr("_pdPort"_n)), "readStream"_a = true);
}

bool finishing(O self, O finish) {
    if (is_true(finish)) return true;
    O timer = self.attr("_pdTimer"_n);
    return is_true(timer) && is_true(attr_or(timer, "cancelled"_n, py::bool_(false)));
}

O parseStreamProcessDataCmd(O self, O data, O finish) {
    if (!is_true(data)) data = next_telegram(self);
    pd::Bytes telegram = bytes_of(data, "stream telegram");
    const bool ip = is_ip(self);
    auto failed = [&] {
        raise_driver(py::str(py::str("Failed reading stream data: ") + hex_text(data, " ")));
    };

    if (finishing(self, finish) && pd::is_stop_reply(telegram)) {
        // Whatever its code, this ends the stream; only a malformed telegram
        // is refused.
        self.attr("_processTMGmsg"_n)(data, ip ? STOP_REPLY_IP : STOP_REPLY_USB, "retPort"_a = true);
        self.attr("_pdStreamEnd"_n) = true;
        return py::none();
    }

    py::tuple msg(self.attr("_processTMGmsg"_n)(data, pd::CMD_STREAM_DATA, "retPort"_a = true));
    O payload = msg[0], port = msg[2];
    if (payload.is_none() || port.is_none()) failed();

    pd::Bytes bytes = bytes_of(payload, "stream data");
    pd::Bytes sample;
    if (ip) {
        sample = std::move(bytes);
    } else {
        try {
            pd::View view = pd::usb_stream_sample(bytes);
            sample.assign(view.begin(), view.end());
        } catch (const pd::FormatError &) {
            failed();
        }
    }
    // A sample without even its status byte is no sample.
    if (sample.empty()) failed();
    return self.attr("_processPdIn"_n)(to_bytes(sample), port, pd::CMD_PD_IN);
}

}  // namespace

void define_stream(py::module_ &m) {
    O cls = m.attr("TmgMasterDriver"_n);
    auto A = [](const char *name) { return py::arg(name); };
    O none = py::none();
    def(cls, "getStreamingSpec", &getStreamingSpec);
    def(cls, "streamProcessDataStartCmd", &streamProcessDataStartCmd, A("port"),
        A("sampleTimeMs") = 100, A("timedSampling") = none);
    def(cls, "parseStreamProcessDataCmd", &parseStreamProcessDataCmd, A("data"), A("finish"));
    // The transports hold the stream buffer.
    def(cls, "clearStreamBuffer", +[](O) -> O { raise_ostrel("NotImplementedAbstract"); });
    def(cls, "getStreamBuffer", +[](O) -> O { raise_ostrel("NotImplementedAbstract"); });
}

}  // namespace brevant::tmg_pd
