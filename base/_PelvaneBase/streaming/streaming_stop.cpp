// Process-data streaming: the stop, at once or once the table holds a number
// of samples or a recording time, the timer stop with the last read of a
// hardware stream, the time estimate and the accessors.
#include "streaming/streaming.hpp"

#include <algorithm>
#include <cmath>

namespace brevant::streaming {
namespace {

double seconds_since(O start) { return O(monotonic() - start).cast<double>(); }

void refuse_when_idle(O self) {
    if (O(self.attr("_pdTimer"_n)).is_none())
        raise_ostrel("TalvoxException", "Process data streaming not started. Please start first.");
}

O streamProcessDataStopTime(O self, O /*port*/, O maxNumber, O maxDurationSecs) {
    refuse_when_idle(self);
    O sampleTimeMs = self.attr("_pdSampleTimeMs"_n);
    O zero = py::int_(0);
    long long n = 0;
    if (maxDurationSecs > zero) {
        double q = O(maxDurationSecs * py::int_(1000) / sampleTimeMs).cast<double>();
        double whole;
        long long count = near_whole(q, whole) ? static_cast<long long>(whole)
                                               : static_cast<long long>(std::floor(q));
        n = std::max(count, 1LL);
    }
    if (maxNumber > zero) {
        long long limit = py::int_(maxNumber).cast<long long>();
        n = n == 0 ? limit : std::min(limit, n);
    }
    if (n <= 0 || row_count(self.attr("_pdTable"_n)) >= n) return py::make_tuple(0, 0);
    return py::make_tuple(n, py::int_(n) * sampleTimeMs / py::int_(1000));
}

O streamProcessDataEstimatedTime(O self, O port, O maxNumber, O maxDurationSecs) {
    return self.attr("_streamProcessDataStopTime"_n)(port, maxNumber, maxDurationSecs)[py::int_(1)];
}

O streamProcessDataGetNumErrors(O self) { return self.attr("_pdErrors"_n); }
O getStreamTable(O self) { return self.attr("_pdTable"_n); }

// One poll step of the stop's wait: with a plot the plotting library's pause,
// which keeps the plot window alive; otherwise a sleep.
void wait_step(O self, double step) {
    O plt = global("plt"_n);
    if (is_true(self.attr("_pdPlot"_n)) && !plt.is_none())
        plt.attr("pause"_n)(step);
    else
        global("time"_n).attr("sleep"_n)(step);
}

// Waits until the table holds `target` rows. A stream that delivers nothing
// at all fails after the first-data limit; one whose samples stop arriving
// fails once no row has come for the stall limit, instead of waiting forever.
void wait_for_rows(O self, long long target) {
    if (target <= 0) return;
    O timer = self.attr("_pdTimer"_n);
    O table = self.attr("_pdTable"_n);
    auto running = [&] { return O(self.attr("_pdTimer"_n)).is(timer); };
    double d = O(self.attr("_pdSampleTimeMs"_n)).cast<double>() / 500.0;
    double step = std::min(d, 0.2);
    double firstLimit = std::max(3 * d, 0.45);

    O start = monotonic();
    while (row_count(table) == 0 && running()) {
        wait_step(self, step);
        if (seconds_since(start) >= firstLimit) break;
    }
    if (row_count(table) == 0) raise_ostrel("TalvoxException", "No stream data found");

    double stall = std::max(firstLimit, O(self.attr("STREAM_STALL_SECS"_n)).cast<double>());
    long long last = row_count(table);
    O lastChange = monotonic();
    while (last < target && running()) {
        wait_step(self, step);
        long long now = row_count(table);
        if (now != last) {
            last = now;
            lastChange = monotonic();
        } else if (seconds_since(lastChange) >= stall) {
            raise_ostrel("TalvoxException",
                         py::str("No new stream data: stopped with {} of {} values")
                             .format(now, target));
        }
    }
}

O streamProcessDataStop(O self, O port, O maxNumber, O maxDurationSecs) {
    O target = self.attr("_streamProcessDataStopTime"_n)(port, maxNumber, maxDurationSecs);
    long long count = O(target[py::int_(0)]).cast<long long>();
    Batch last;
    with_finally(
        [&] {
            self.attr("_pdMaxNum"_n) = count;
            wait_for_rows(self, count);
        },
        [&] {
            ThreadLock hold(self);
            // Another stop may have ended the stream while this one waited;
            // event checking was then enabled once already, for the one start.
            bool running = !O(self.attr("_pdTimer"_n)).is_none();
            with_finally([&] { last = stop_pd_stream_timer(self); },
                         [&] {
                             if (running) self.attr("enableEventChecking"_n)();
                         });
        });
    // The last samples of a hardware stream reach the plot and the callback
    // only now that the driver lock is released.
    dispatch(self, last);
    return self.attr("_pdTable"_n);
}

// Bound for callers that hold _threadLock themselves: the last samples go to
// the table and the file; the plot and the callback are not served under the
// caller's lock.
void stopPdStreamTimer(O self) { stop_pd_stream_timer(self); }

}  // namespace

void wait_timer_end(O timer) {
    // A stop from the stream's own callback would only wait for itself.
    bool own = global("threading"_n).attr("current_thread"_n)().is(timer);
    for (int i = 0; i < 10 && !own && is_true(timer.attr("is_alive"_n)()); ++i)
        global("time"_n).attr("sleep"_n)(0.1);
}

// Once a stop has begun, every step runs even when one before it fails or is
// cut short (a Ctrl-C): the timer is cancelled and given a bounded time to
// end, a master that streams is told to stop and what it still sends is
// taken off the link, the stream is forgotten and its file closed; then the
// interrupt, or else the first error, reaches the caller.
Batch stop_pd_stream_timer(O self) {
    self.attr("_checkLock"_n)();
    O timer = self.attr("_pdTimer"_n);
    bool timed = is_true(self.attr("_pdTimedReading"_n));
    Batch last;
    if (timer.is_none()) {
        if (!timed) self.attr("streamProcessDataStopCmd"_n)();
        return last;
    }
    O logger = host_logger();
    Undo undo("stopping a process data stream", true);
    undo.step([&] { log_to(logger, "debug", "Stopping PD stream timer..."); });
    undo.step([&] { timer.attr("cancel"_n)(); });
    // A master that refused the stop, or whose link failed, has nothing to
    // read off. A stop command cut short may not have gone out: it is sent
    // once more, and what the master still sends is left to the next
    // exchange, which takes off whatever waits before it sends (the cut may
    // have left the stream's buffer locked, which a read would wait on for
    // ever).
    bool refused = false, cut = false;
    if (!timed)
        undo.step([&] {
            try {
                self.attr("streamProcessDataStopCmd"_n)();
            } catch (py::error_already_set &e) {
                refused = e.matches(PyExc_Exception);
                cut = !refused;
                throw;
            }
        });
    if (cut) undo.step([&] { self.attr("streamProcessDataStopCmd"_n)(); });
    undo.step([&] { wait_timer_end(timer); });
    if (!timed && !refused && !cut) undo.step([&] { last = read_samples(self, true); });
    undo.step([&] {
        O none = py::none();
        self.attr("_pdTimer"_n) = none;
        self.attr("_pdIodd"_n) = none;
        O file = self.attr("_pdFile"_n);
        if (!file.is_none()) {
            self.attr("_pdFile"_n) = none;
            self.attr("_pdWriter"_n) = none;
            file.attr("close"_n)();
        }
    });
    undo.finish();
    log_to(logger, "info", "Stopped PD stream timer: %s (read %s values)", self.attr("address"_n),
           row_count(self.attr("_pdTable"_n)));
    return last;
}

void define_streaming_stop(py::handle cls) {
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    py::setattr(cls, "STREAM_STALL_SECS", py::float_(10.0));
    def(cls, "streamProcessDataGetNumErrors", &streamProcessDataGetNumErrors);
    def(cls, "getStreamTable", &getStreamTable);
    def(cls, "_streamProcessDataStopTime", &streamProcessDataStopTime, A("port") = none,
        A("maxNumber") = 0, A("maxDurationSecs") = 0);
    def(cls, "streamProcessDataEstimatedTime", &streamProcessDataEstimatedTime, A("port") = none,
        A("maxNumber") = 0, A("maxDurationSecs") = 0);
    def(cls, "streamProcessDataStop", &streamProcessDataStop, A("port") = none,
        A("maxNumber") = 0, A("maxDurationSecs") = 0);
    def(cls, "_stopPdStreamTimer", &stopPdStreamTimer);
}

}  // namespace brevant::streaming
