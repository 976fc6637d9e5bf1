// Process-data streaming of IoddMasterDriver: what the streaming files share.
//
// A stream samples the input process data of one port and hands each sample to
// the stream table, the stream file, the live plot and the host's callback.
// Reading happens under the master's communication lock; the plot and the
// callback are served from what one reading call collected, after every driver
// lock is released, so a callback may call back into the driver.
#pragma once

#include "master/master_core.hpp"
#include "master_life.hpp"

namespace brevant::streaming {

using O = py::object;
using pelvanebase::global;
using pelvanebase::monotonic;
using pelvanebase::now;
using pelvanebase::sleep_s;

// The row count of the stream table, as len() gives it.
inline long long row_count(py::handle table) {
    Py_ssize_t n = PyObject_Size(table.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// What one reading call collected for the plot and the callback.
struct Batch {
    O cdata = py::none();  // {"index": [...], "time": [...], names or "value": [...]} or None
    py::list values;       // the decoded dictionaries, for tables of dictionary rows
    O index, time, value;  // cdata's own lists, appended to directly ("value": raw tables only)
    bool isDict = false;   // the table holds dictionary rows (read once per call)
    long long startCount = 0;
    long long added = 0;
};

// streaming_read.cpp: one reading call without the plot and callback updates,
// and those updates for what it collected.
Batch read_samples(O self, bool finish);
void dispatch(O self, const Batch &batch);

// streaming_stop.cpp: the timer stop; a final hardware read's samples are
// handed back for the caller to dispatch once the driver lock is released.
// The bounded wait for a cancelled stream timer to end (none on its own
// thread).
Batch stop_pd_stream_timer(O self);
void wait_timer_end(O timer);

// streaming_outputs.cpp: the plot configuration brought into one form, with
// its figures, axes and lines made.
O setup_plot(O plot, O iodd, O matlabFieldNaming);

// Number helpers. Sample times arrive as floats such as 5.3 ms, whose quotient
// by 0.1 ms is 52.999...: a quotient within rounding noise of a whole number
// counts as that number.
bool near_whole(double q, double &whole);
long long trunc_tolerant(double q);
bool same_number(O a, O b);

// Each source file binds its operations.
void define_streaming_outputs(py::handle cls);
void define_streaming_read(py::handle cls);
void define_streaming_stop(py::handle cls);

// Run `body`, then `cleanup` whatever happened, the way try/finally does: a
// failure of the cleanup replaces the body's failure and carries it as its
// context.
template <typename Body, typename Cleanup>
void with_finally(Body &&body, Cleanup &&cleanup) {
    try {
        body();
    } catch (py::error_already_set &first) {
        try {
            cleanup();
        } catch (py::error_already_set &second) {
            PyException_SetContext(second.value().ptr(), first.value().inc_ref().ptr());
            throw;
        }
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

}  // namespace brevant::streaming
