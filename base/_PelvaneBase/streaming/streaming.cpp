// Process-data streaming of IoddMasterDriver: whether a stream runs, the check
// of a requested sample time against a master's limits, the stream start, and
// the hooks each master family implements.
#include "streaming/streaming.hpp"

#include <cmath>

namespace brevant::streaming {

// ---------------------------------------------------------------------------
// Number helpers

bool near_whole(double q, double &whole) {
    whole = std::round(q);
    return std::fabs(q - whole) <= 1e-9 * std::max(1.0, std::fabs(whole));
}

long long trunc_tolerant(double q) {
    double whole;
    if (near_whole(q, whole)) return static_cast<long long>(whole);
    return static_cast<long long>(std::trunc(q));
}

// Equal as numbers, up to the noise of one float multiplication (a start hook
// that answers 53 × 0.1 for a request of 5.3 ms changed nothing).
bool same_number(O a, O b) {
    if (a.equal(b)) return true;
    double x = a.cast<double>(), y = b.cast<double>();
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y));
}

namespace {

// ---------------------------------------------------------------------------
// Stream state

// True while the master has a stream timer: without a port for any port, with
// a port only for the streamed one.
O isStreamingActive(O self, O port) {
    if (self.attr("_pdTimer"_n).is_none()) return py::bool_(false);
    if (port.is_none()) return py::bool_(true);
    return py::bool_(O(self.attr("_pdPort"_n)).equal(port));
}

// ---------------------------------------------------------------------------
// Setup check

O checkStreamSetup(O self, O sampleTimeMs, O scale, O minDt, O maxDt, O minDtTimedMs,
                   O timedSampling) {
    O zero = py::int_(0);
    O timed;
    if (timedSampling.is_none()) {
        O hwMax = maxDt * scale;
        bool longer = sampleTimeMs > hwMax && hwMax > zero;
        bool shorter = minDtTimedMs <= sampleTimeMs && sampleTimeMs < minDt * scale;
        timed = py::bool_(longer || shorter);
    } else if (!is_true(timedSampling)) {
        timed = py::bool_(false);
    } else {
        timed = timedSampling;
    }
    bool isTimed = is_true(timed);

    O unit, lower, upper;
    if (isTimed) {
        unit = py::float_(0.1);
        lower = minDtTimedMs / unit;
        upper = py::int_(60000) / unit;
    } else {
        unit = scale;
        lower = minDt;
        upper = maxDt;
    }
    O dt = py::int_(trunc_tolerant(O(sampleTimeMs / unit).cast<double>()));

    O address = py::str(self.attr("address"_n));
    O mode = py::str(isTimed ? "False" : "True");
    if (upper < zero)
        raise_ostrel("NotSupportedError", py::str("Hardware streaming not available: ") + address);
    if (lower.equal(upper))
        raise_ostrel("DriverException",
                     py::str("Hardware streaming not implemented yet: ") + address);
    if (dt < lower)
        raise_ostrel("DriverException", py::str("Too low sample time (min. is ") +
                                            py::str(lower * unit) + py::str(" ms, hw=") + mode +
                                            py::str("): ") + address);
    if (dt > upper)
        raise_ostrel("DriverException", py::str("Too high sample time (max. is ") +
                                            py::str(upper * unit) + py::str(" ms, hw=") + mode +
                                            py::str("): ") + address);
    return py::make_tuple(dt, unit, timed);
}

// ---------------------------------------------------------------------------
// Start

bool is_function_or_method(O value) {
    O inspect = global("inspect"_n);
    return is_true(inspect.attr("isfunction"_n)(value)) || is_true(inspect.attr("ismethod"_n)(value));
}

// Undoes what a start that failed, or was cut short, set going, as a stop
// does: the timer is cancelled and given a bounded time to end, and a master
// that may stream (the start command reached it) is told to stop, and what
// it still sends up to its stop answer is taken off the link, so that the
// next exchange and the next stream do not take it for theirs. The stop of a
// master that refuses it is only logged: the start's own error goes on.
void undo_start(O self, O logger, O timer, bool masterMayStream, Undo &undo) {
    if (!timer.is_none())
        undo.step([&] {
            timer.attr("cancel"_n)();
            wait_timer_end(timer);
        });
    if (masterMayStream)
        undo.step([&] {
            try {
                self.attr("_pdTimedReading"_n) = false;
                self.attr("streamProcessDataStopCmd"_n)();
                read_samples(self, true);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_to(logger, "debug", "%s: stream stop after a failed start: %s",
                       self.attr("address"_n), py::str(e.value()));
            }
        });
}

// Steps of the start that run under _threadLock once the outputs are
// prepared. A failure leaves the driver idle: what the start set going is
// stopped, event checking enabled again and the stream file closed (it would
// otherwise stay open until the next start).
void start_locked(O self, O logger, O port, O sampleTimeMs, O timedSampling, O iodd,
                  O readNamedValues) {
    O none = py::none();
    O datetime = global("datetime"_n);
    O address = self.attr("address"_n);
    bool eventsDisabled = false;
    // Whether the master may stream: once the start command answered that
    // it does, or once a command that was cut short had begun a stream.
    bool masterMayStream = false;
    O timer = none;
    try {
        self.attr("disableEventChecking"_n)();
        eventsDisabled = true;

        self.attr("_pdStartTime"_n) = datetime.attr("datetime"_n).attr("now"_n)();
        // What a stop reads with, should this start have to be undone.
        self.attr("_pdDelta"_n) = datetime.attr("timedelta"_n)("milliseconds"_a = sampleTimeMs);
        self.attr("_pdMaxNum"_n) = 0;
        self.attr("_pdIodd"_n) = iodd;
        self.attr("_pdPort"_n) = port;
        self.attr("_pdStreamReadNamedValues"_n) = readNamedValues;
        // A family's command that begins a stream of the master clears the
        // stream-end flag before its request goes out; a command cut short
        // before then started nothing, and a stop sent to a master that
        // does not stream would only leave its answer for the next request.
        // The master's own error answer says it does not stream; any other
        // failure once the request may have gone out (no answer in time, an
        // answer not understood) leaves it unknown, so it is told to stop.
        // Once the command has answered, the flag is clear as at every start.
        self.attr("_pdStreamEnd"_n) = true;
        O result;
        try {
            result = self.attr("streamProcessDataStartCmd"_n)(port, sampleTimeMs, timedSampling);
        } catch (py::error_already_set &e) {
            masterMayStream = !e.matches(ostrel().attr("IOLinkException"_n)) &&
                              !is_true(attr_or(self, "_pdStreamEnd"_n, py::bool_(true)));
            throw;
        }
        self.attr("_pdStreamEnd"_n) = false;
        O err = result[py::int_(0)];
        O sampleTime = result[py::int_(1)];
        masterMayStream = err.equal(py::int_(0));
        if (err > py::int_(0))
            raise_ostrel("DriverException",
                         py::str("Failed to start process data stream: code 0x") +
                             py::str(import("builtins"_n).attr("format"_n)(py::int_(err), "X")));
        if (!same_number(sampleTime, sampleTimeMs))
            log_to(logger, "warning", "Stream process data sample time set to %s ms (requested: %s ms)",
                   sampleTime, sampleTimeMs);
        self.attr("_pdSampleTimeMs"_n) = sampleTime;
        O delta = datetime.attr("timedelta"_n)("milliseconds"_a = sampleTime);
        self.attr("_pdDelta"_n) = delta;
        self.attr("_pdStartTime"_n) = O(self.attr("_pdStartTime"_n)) + delta;

        bool timed = err < py::int_(0);
        self.attr("_pdTimedReading"_n) = py::bool_(timed);
        O seconds = sampleTime / py::int_(1000);
        O period = timed ? seconds
                         : import("builtins"_n).attr("max"_n)(0.2, seconds / py::int_(2));
        log_to(logger, "info", "Starting PD stream timer: %s (period %ss, sampleTime %sms, hw=%s)",
               address, period, sampleTime, py::bool_(!timed));

        O name = py::str("StreamTimer (") + py::str(self.attr("driverName"_n)()) + py::str(": ") +
                 py::str(address) + py::str(" port ") + py::str(port) + py::str(")");
        timer = ostrel().attr("RepeatTimer"_n)(name, period, self.attr("_pdStreamTimerCallback"_n),
                                             logger);
        // Samples are due at fixed times from the start: the timer keeps the
        // stream's rate whatever each read and wake-up takes.
        timer.attr("_fixedSchedule"_n) = true;
        self.attr("_pdTimer"_n) = timer;
        timer.attr("start"_n)();
    } catch (...) {
        Undo undo("undoing a failed stream start");
        undo_start(self, logger, timer, masterMayStream, undo);
        self.attr("_pdTimer"_n) = none;
        self.attr("_pdIodd"_n) = none;
        with_finally(
            [&] {
                if (eventsDisabled) self.attr("enableEventChecking"_n)();
            },
            [&] {
                O file = self.attr("_pdFile"_n);
                self.attr("_pdFile"_n) = none;
                self.attr("_pdWriter"_n) = none;
                if (!file.is_none()) file.attr("close"_n)();
            });
        undo.finish();
        throw;
    }
}

void streamProcessDataStart(O self, O port, O filename, O sampleTimeMs, O timedSampling, O iodd,
                            O format, O append, O plot, O callback, O matlabFieldNaming,
                            O readNamedValues) {
    if (sampleTimeMs <= py::int_(0)) raise(PyExc_ValueError, "Sample time should be > 0");
    self.attr("_checkRefreshConnection"_n)();
    if (is_true(iodd) && !is_true(iodd.attr("getProcessDataSelection"_n)()))
        iodd.attr("selectProcessData"_n)();

    // A path object names a file as a text does.
    O os = global("os"_n);
    if (py::isinstance(filename, os.attr("PathLike"_n))) filename = os.attr("fspath"_n)(filename);
    if (is_function_or_method(filename)) {
        if (is_true(callback))
            raise(PyExc_ValueError, "Callback is specified twice. Use only one of both options!");
        callback = filename;
        filename = py::none();
    } else if (!filename.is_none() && !py::isinstance<py::str>(filename)) {
        if (is_true(plot))
            raise(PyExc_ValueError, "Plot is specified twice. Use only one of both options!");
        plot = filename;
        filename = py::none();
    }

    self.attr("_pdErrors"_n) = 0;
    if (is_true(plot)) {
        if (global("plt"_n).is_none())
            raise_ostrel("TalvoxException",
                         "Please install `matplotlib` library to use the plot functionality");
        plot = setup_plot(plot, iodd, matlabFieldNaming);
    }

    O logger = host_logger();
    ThreadLock hold(self);
    self.attr("_preparePdStream"_n)(filename, iodd, format, append, plot);
    self.attr("_pdPlot"_n) = plot;
    self.attr("_pdCallback"_n) = callback;
    start_locked(self, logger, port, sampleTimeMs, timedSampling, iodd, readNamedValues);
}

}  // namespace

void define_streaming(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    def(cls, "isStreamingActive", &isStreamingActive, A("port") = none);
    def(cls, "_checkStreamSetup", &checkStreamSetup, A("sampleTimeMs"), A("scale"), A("minDt"),
        A("maxDt"), A("minDtTimedMs"), A("timedSampling"));
    def(cls, "streamProcessDataStart", &streamProcessDataStart, A("port"), A("filename") = none,
        A("sampleTimeMs") = 100, A("timedSampling") = none, A("iodd") = none, A("format") = "",
        A("append") = false, A("plot") = none, A("callback") = none,
        A("matlabFieldNaming") = false, A("readNamedValues") = none);

    // The hooks of the master families.
    def(cls, "getStreamingSpec", &master_core::abstract_op<>);
    def(cls, "streamProcessDataStartCmd", &master_core::abstract_op<O, O, O>, A("port"),
        A("sampleTimeMs"), A("timedSampling"));
    def(cls, "parseStreamProcessDataCmd", &master_core::abstract_op<O, O>, A("data"),
        A("finish"));
    def(cls, "streamProcessDataStopCmd", &master_core::abstract_op<>);
    def(cls, "_hasData", &master_core::abstract_op<>);

    define_streaming_outputs(cls);
    define_streaming_read(cls);
    define_streaming_stop(cls);
}

}  // namespace brevant::streaming

namespace brevant::master_core {
void define_streaming(py::module_ &m) { streaming::define_streaming(m); }
}  // namespace brevant::master_core
