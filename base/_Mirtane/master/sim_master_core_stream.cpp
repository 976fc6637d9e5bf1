// SimMasterCore: the process-data stream generator. Where a real master
// samples in hardware, the simulated master runs a timer of its own that
// reads the streamed port once per sample time and queues every sample; the
// generic streaming code takes them out through the parse step. Sample times
// the generator does not serve go back to the generic code as timed reading.
#include "master/sim_master_core.hpp"

namespace brevant::mirtane::sim_master_core {

namespace {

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
    self.attr("checkValid")();
    if (sampleTimeMs <= py::int_(0)) return result_pair(1, py::int_(0));
    if (is_true(self.attr("_pdStreamTimer"))) return result_pair(2, py::int_(0));

    py::tuple spec(self.attr("getStreamingSpec")());
    py::tuple setup(self.attr("_checkStreamSetup")(sampleTimeMs, spec[0], spec[1], spec[2],
                                                   spec[3], timedSampling));
    if (setup.size() != 3) raise(PyExc_ValueError, "Stream setup must give count, scale, timed");
    O count = setup[0], scale = setup[1];
    O sampleTime = count * scale;
    if (is_true(setup[2])) return result_pair(-1, sampleTime);

    // Without a registered host the generator runs without a logger instead
    // of failing halfway through the start.
    O iodd = host();
    O logger = iodd.is_none() ? O(py::none()) : O(iodd.attr("_logger"));

    self.attr("_pdPort") = port;
    self.attr("_pdStreamData") = global("queue").attr("Queue")();
    self.attr("_pdStreamErrors") = 0;
    self.attr("_pdStreamFailing") = false;
    O name = py::str("StreamPD (Sim: ") + py::str(self.attr("address")) + py::str(" port ") +
             py::str(port) + py::str(")");
    O timer = global("Ostrel").attr("RepeatTimer")(name, truediv(count, py::int_(1000)),
                                                   self.attr("_pdGenStreamTimerCallback"), logger);
    // One sample per sample time from the start, as hardware samples.
    timer.attr("_fixedSchedule") = true;
    self.attr("_pdStreamTimer") = timer;
    try {
        timer.attr("start")();
    } catch (py::error_already_set &) {
        // A generator that never ran must not block the next start.
        self.attr("_pdStreamTimer") = py::none();
        throw;
    }
    return result_pair(0, sampleTime);
}

void pdGenStreamTimerCallback(O self) {
    O queue = self.attr("_pdStreamData");
    O sample;
    try {
        sample = self.attr("readProcessData")(self.attr("_pdPort"), py::none());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A failing read must not end the generator unnoticed: it is counted,
        // logged once per run of failures, and the generator keeps serving.
        O errors = py::getattr(self, "_pdStreamErrors", py::int_(0));
        self.attr("_pdStreamErrors") = errors + py::int_(1);
        const bool failing = is_true(py::getattr(self, "_pdStreamFailing", py::bool_(false)));
        self.attr("_pdStreamFailing") = true;
        if (!failing)
            log("error", "StreamPD (Sim: %s port %s): %s", self.attr("address"),
                self.attr("_pdPort"), py::str(e.value()));
        return;
    }
    self.attr("_pdStreamFailing") = false;
    queue.attr("put")(sample);
}

O parseStreamProcessDataCmd(O self, O /*data*/, O finish) {
    O queue = self.attr("_pdStreamData");
    // Before the first start there is nothing queued.
    const bool empty = queue.is_none() || is_true(queue.attr("empty")());
    if (is_true(finish) && empty) return py::none();
    if (queue.is_none()) raise(global("queue").attr("Empty"));
    return queue.attr("get_nowait")();
}

void streamProcessDataStopCmd(O self) {
    self.attr("checkValid")();
    O timer = self.attr("_pdStreamTimer");
    if (!is_true(timer)) return;
    // The end marker lets the last read of the consumer stop at the end.
    self.attr("_pdStreamData").attr("put")(py::none());
    timer.attr("cancel")();
    self.attr("_pdStreamTimer") = py::none();
    self.attr("_pdPort") = py::none();
}

}  // namespace brevant::mirtane::sim_master_core
