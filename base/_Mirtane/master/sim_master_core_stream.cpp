// SimMasterCore: the process-data stream generator. Where a real master
// samples in hardware, the simulated master runs a timer of its own that
// reads the streamed port once per sample time and queues every sample; the
// generic streaming code takes them out through the parse step. Sample times
// the generator does not serve go back to the generic code as timed reading.
#include "master/sim_master_core.hpp"
#include "master_life.hpp"

namespace brevant::mirtane::sim_master_core {

namespace {

// A cancelled generator ends once its current sample is queued.
constexpr double kGeneratorJoinSeconds = 1.0;

O result_pair(int code, O sampleTime) { return py::make_tuple(code, sampleTime); }

O truediv(O a, O b) {
    PyObject *r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

}  // namespace

O getStreamingSpec(O /*self*/) {
    // Hardware counts in whole milliseconds: 10 ms to 2550 ms; timed reading
    // from 0.5 ms.
    return py::make_tuple(10 / 10, 10, 2550, 0.5);
}

O streamProcessDataStartCmd(O self, O port, O sampleTimeMs, O timedSampling) {
    self.attr("checkValid"_n)();
    if (sampleTimeMs <= py::int_(0)) return result_pair(1, py::int_(0));
    if (is_true(self.attr("_pdStreamTimer"_n))) return result_pair(2, py::int_(0));

    py::tuple spec(self.attr("getStreamingSpec"_n)());
    py::tuple setup(self.attr("_checkStreamSetup"_n)(sampleTimeMs, spec[0], spec[1], spec[2],
                                                   spec[3], timedSampling));
    if (setup.size() != 3) raise(PyExc_ValueError, "Stream setup must give count, scale, timed");
    O count = setup[0], scale = setup[1];
    O sampleTime = count * scale;
    if (is_true(setup[2])) return result_pair(-1, sampleTime);

    // Without a registered host the generator runs without a logger instead
    // of failing halfway through the start.
    O iodd = host();
    O logger = iodd.is_none() ? O(py::none()) : O(iodd.attr("_logger"_n));

    self.attr("_pdPort"_n) = port;
    self.attr("_pdStreamData"_n) = global("queue"_n).attr("Queue"_n)();
    self.attr("_pdStreamPid"_n) = py::int_(static_cast<long>(::getpid()));
    self.attr("_pdStreamErrors"_n) = 0;
    self.attr("_pdStreamFailing"_n) = false;
    O name = py::str("StreamPD (Sim: ") + py::str(self.attr("address"_n)) + py::str(" port ") +
             py::str(port) + py::str(")");
    O timer = global("Ostrel"_n).attr("RepeatTimer"_n)(name, truediv(count, py::int_(1000)),
                                                   self.attr("_pdGenStreamTimerCallback"_n), logger);
    // One sample per sample time from the start, as hardware samples.
    timer.attr("_fixedSchedule"_n) = true;
    self.attr("_pdStreamTimer"_n) = timer;
    try {
        timer.attr("start"_n)();
    } catch (py::error_already_set &) {
        // An interrupt while `start` waits for the thread may leave it
        // running: it is cancelled (and given a bounded time to end) before
        // it is forgotten, so that no generator runs on that nobody stops,
        // and the next start is not refused.
        Undo undo("undoing a failed stream generator start");
        undo.step([&] { timer.attr("cancel"_n)(); });
        undo.step([&] {
            if (is_true(timer.attr("is_alive"_n)())) timer.attr("join"_n)(kGeneratorJoinSeconds);
        });
        self.attr("_pdStreamTimer"_n) = py::none();
        self.attr("_pdPort"_n) = py::none();
        undo.finish();
        throw;
    }
    return result_pair(0, sampleTime);
}

void pdGenStreamTimerCallback(O self) {
    O queue = stream_queue(self);
    O sample;
    try {
        sample = self.attr("readProcessData"_n)(self.attr("_pdPort"_n), py::none());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A failing read must not end the generator unnoticed: it is counted,
        // logged once per run of failures, and the generator keeps serving.
        O errors = attr_or(self, "_pdStreamErrors"_n, py::int_(0));
        self.attr("_pdStreamErrors"_n) = errors + py::int_(1);
        const bool failing = is_true(attr_or(self, "_pdStreamFailing"_n, py::bool_(false)));
        self.attr("_pdStreamFailing"_n) = true;
        if (!failing)
            log("error", "StreamPD (Sim: %s port %s): %s", self.attr("address"_n),
                self.attr("_pdPort"_n), py::str(e.value()));
        return;
    }
    self.attr("_pdStreamFailing"_n) = false;
    queue.attr("put"_n)(sample);
}

O parseStreamProcessDataCmd(O self, O /*data*/, O finish) {
    O queue = stream_queue(self);
    // Before the first start there is nothing queued.
    const bool empty = queue.is_none() || is_true(queue.attr("empty"_n)());
    if (is_true(finish) && empty) return py::none();
    if (queue.is_none()) raise(global("queue"_n).attr("Empty"_n));
    return queue.attr("get_nowait"_n)();
}

void streamProcessDataStopCmd(O self) {
    self.attr("checkValid"_n)();
    O timer = self.attr("_pdStreamTimer"_n);
    if (!is_true(timer)) return;
    // Every step runs even when one is cut short (a Ctrl-C in the queue's
    // `put`), so that no generator runs on that nobody stops and the next
    // start is not refused; the interrupt reaches the caller after. The end
    // marker lets the last read of the consumer stop at the end.
    Undo undo("stopping the stream generator", true);
    undo.step([&] { stream_queue(self).attr("put"_n)(py::none()); });
    undo.step([&] { timer.attr("cancel"_n)(); });
    self.attr("_pdStreamTimer"_n) = py::none();
    self.attr("_pdPort"_n) = py::none();
    undo.finish();
}

}  // namespace brevant::mirtane::sim_master_core
