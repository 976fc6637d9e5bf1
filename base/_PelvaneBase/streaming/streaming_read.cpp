// Process-data streaming: the stream timer's period and the reading of
// samples into the table and the file, then the live plot and the host's
// callback with what one reading call collected.
#include "streaming/streaming.hpp"

namespace brevant::streaming {
namespace {

// A finishing read drains what the master still sends until it answers the
// stop; a master that keeps on streaming must not hold the stop forever.
constexpr double kFinishDrainSeconds = 5.0;


// The file's time text. The default format is empty, and so is its text
// for any time: a date-time of the interpreter's own type is not sent through
// strftime, which builds a time tuple and calls the time module to say so.
O time_text(O stamp, O format) {
    if (PyUnicode_CheckExact(format.ptr()) && PyUnicode_GET_LENGTH(format.ptr()) == 0 &&
        stamp.get_type().is(import("datetime"_n).attr("datetime"_n)))
        return format;
    return call_method(stamp, "strftime"_n, format);
}

void append(py::handle list, py::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// Table row, file line and plot data of one sample.
void record_sample(O self, Batch &batch, O raw, O stamp, O iodd, O table, O delta) {
    O value = raw;
    if (!iodd.is_none()) {
        O kwargs = py::dict("readNamedValues"_a = self.attr("_pdStreamReadNamedValues"_n));
        value = iodd.attr("_parseProcessDataIn"_n)(raw, **kwargs);
    }
    // A decoded dictionary spreads over the cells, one per item in order.
    O cells = py::none();
    if (!iodd.is_none() && PyDict_Check(value.ptr())) cells = py::list(call_method(value, "values"_n));

    if (!O(self.attr("_pdFile"_n)).is_none()) {
        py::list line;
        line.append(time_text(stamp, self.attr("_pdTimeFormat"_n)));
        if (!cells.is_none()) {
            line.attr("extend"_n)(cells);
        } else if (!iodd.is_none()) {
            line.append(value);
        } else {
            line.append(call(ostrel().attr("toHexDelim"_n), raw, " "_n));
        }
        call_method(self.attr("_pdWriter"_n), "writerow"_n, line);
    }

    py::list row;
    row.append(stamp);
    if (!cells.is_none()) {
        row.attr("extend"_n)(cells);
    } else {
        row.append(value);
    }
    call_method(table, "add_row"_n, row);
    batch.added += 1;

    if (batch.cdata.is_none()) return;
    append(batch.index, py::int_(batch.startCount + batch.added));
    append(batch.time, stamp + delta);
    if (batch.isDict) {
        append(batch.values, value);
        for (auto item : call_method(value, "items"_n)) {
            PyObject *list = PyDict_SetDefault(batch.cdata.ptr(), item[py::int_(0)].ptr(),
                                               py::list().ptr());
            if (!list) throw py::error_already_set();
            call_method(list, "append"_n, item[py::int_(1)]);
        }
    } else {
        if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
            value = call_method(reinterpret_cast<PyObject *>(&PyLong_Type), "from_bytes"_n, value,
                                "big"_n);
        append(batch.value, value);
    }
}

}  // namespace

Batch read_samples(O self, bool finish) {
    O table = self.attr("_pdTable"_n);
    if (table.is_none())
        raise_ostrel("TalvoxException", "Process data streaming not started. Please start first.");

    Batch batch;
    if (is_true(self.attr("_pdPlot"_n)) || is_true(self.attr("_pdCallback"_n))) {
        batch.isDict = is_true(table.attr("isDict"_n));
        py::dict cdata;
        batch.index = py::list();
        batch.time = py::list();
        cdata["index"_n] = batch.index;
        cdata["time"_n] = batch.time;
        if (batch.isDict) {
            for (auto name : table.attr("names"_n)) cdata[name] = py::list();
        } else {
            batch.value = py::list();
            cdata["value"_n] = batch.value;
        }
        batch.cdata = cdata;
    }

    batch.startCount = row_count(table);
    O stamp = self.attr("_pdStartTime"_n);
    O delta = self.attr("_pdDelta"_n);
    long long maxNum = O(self.attr("_pdMaxNum"_n)).cast<long long>();
    bool timed = is_true(self.attr("_pdTimedReading"_n));
    O iodd = self.attr("_pdIodd"_n);
    O datetime = pelvanebase::pelvanebase().attr("datetime"_n).attr("datetime"_n);
    O logger, address, drainStart;  // hardware streaming only
    if (!timed) {
        logger = host_logger();
        address = self.attr("address"_n);
        drainStart = monotonic();
    }

    for (;;) {
        O raw;
        if (timed) {
            stamp = call_method(datetime, "now"_n);
            O port = self.attr("_pdPort"_n);
            raw = call_method(self, "readProcessData"_n, port,
                              call_method(self, "_getStat"_n, port), py::handle(Py_True));
        } else {
            O has = call_method(self, "_hasData"_n);
            O available = has[py::int_(0)];
            if (!is_true(available)) {
                bool ended = is_true(attr_or(self, "_pdStreamEnd"_n, py::bool_(false)));
                if (!finish || ended) break;
            }
            if (finish && O(monotonic() - drainStart).cast<double>() > kFinishDrainSeconds) {
                log_to(logger, "warning", "%s: stream still sending after stop, ending read",
                       address);
                break;
            }
            raw = call_method(self, "parseStreamProcessDataCmd"_n, has[py::int_(1)],
                              py::bool_(finish));
            log_to(logger, "debugSendRecv", "read stream PD for %s: %s: ", address, raw);
            if (raw.is_none()) break;
        }
        if (maxNum == 0 || row_count(table) < maxNum) {
            record_sample(self, batch, raw, stamp, iodd, table, delta);
            stamp = stamp + delta;
        }
        if (timed) break;
    }
    self.attr("_pdStartTime"_n) = call_method(datetime, "now"_n);
    return batch;
}

namespace {

// ---------------------------------------------------------------------------
// Plot update

O last_values(O seq, long long n) {
    if (n <= 0) return py::list();
    return py::list(seq[py::slice(py::int_(-n), py::none(), py::none())]);
}

O axis_data(O key, O cdata, O starting, long long window, long long startCount, long long added) {
    long long total = startCount + added;
    if (key.is_none()) {
        long long s = window == 0 ? total : std::min(window, total);
        return py::list(import("builtins"_n).attr("range"_n)(1, s + 1));
    }
    O v = cdata[key];
    if (window == 0 || total <= window) {
        if (startCount == 0) return py::list(v);
        return py::list(starting) + v;
    }
    if (added >= window) return last_values(v, window);
    return last_values(starting, window - added) + v;
}

void update_plot(O plot, const Batch &batch) {
    O lastLine = py::none();
    for (auto item : plot) {
        O entry = py::reinterpret_borrow<O>(item);
        O line = entry[py::int_(0)];
        long long window = 0;
        if (py::len(entry) > 3 && !O(entry[py::int_(3)]).is_none())
            window = O(entry[py::int_(3)]).cast<long long>();
        O startX, startY;
        if (window == 0 || batch.startCount > 0) {
            startX = line.attr("get_xdata"_n)();
            startY = line.attr("get_ydata"_n)();
        } else {
            startX = py::list();
            startY = py::list();
        }
        O x = axis_data(entry[py::int_(1)], batch.cdata, startX, window, batch.startCount,
                        batch.added);
        O y = axis_data(entry[py::int_(2)], batch.cdata, startY, window, batch.startCount,
                        batch.added);
        O axes = line.attr("axes"_n);
        line.attr("remove"_n)();
        O newLine = axes.attr("plot"_n)(x, y)[py::int_(0)];
        newLine.attr("update_from"_n)(line);
        entry[py::int_(0)] = newLine;
        axes.attr("relim"_n)();
        lastLine = newLine;
    }
    if (lastLine.is_none()) return;
    try {
        O canvas = lastLine.attr("figure"_n).attr("canvas"_n);
        canvas.attr("draw"_n)();
        if (!is_true(global("IS_DARWIN"_n))) canvas.attr("flush_events"_n)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log("warning", "Failed to update plot drawing: %s", py::str(e.value()));
    }
}

// ---------------------------------------------------------------------------
// Callback

long long declared_parameters(O callback) {
    // A plain function answers from its code object, as its signature would:
    // asking inspect costs more than the rest of a sample. One that names a
    // signature or a wrapped function of its own goes to inspect, which
    // follows them.
    if (PyFunction_Check(callback.ptr()) && !has_attr(callback, "__wrapped__"_n) &&
        !has_attr(callback, "__signature__"_n)) {
        auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(callback.ptr()));
        return code->co_argcount + code->co_kwonlyargcount +
               ((code->co_flags & CO_VARARGS) ? 1 : 0) +
               ((code->co_flags & CO_VARKEYWORDS) ? 1 : 0);
    }
    try {
        return py::len(global("inspect"_n).attr("signature"_n)(callback).attr("parameters"_n));
    } catch (py::error_already_set &e) {
        // A callable without an inspectable signature gets the single-argument form.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return -1;
    }
}

void call_back(O callback, const Batch &batch) {
    if (declared_parameters(callback) == 3)
        call(callback, batch.index, batch.time, batch.isDict ? O(batch.values) : batch.value);
    else
        call(callback, batch.cdata);
}

}  // namespace

void dispatch(O self, const Batch &batch) {
    if (batch.added <= 0 || batch.cdata.is_none()) return;
    O plot = self.attr("_pdPlot"_n);
    if (is_true(plot)) update_plot(plot, batch);
    O callback = self.attr("_pdCallback"_n);
    if (is_true(callback)) call_back(callback, batch);
}

namespace {

O readStreamProcessData(O self, O finish) {
    Batch batch = read_samples(self, is_true(finish));
    dispatch(self, batch);
    return py::int_(batch.added);
}

// ---------------------------------------------------------------------------
// Timer period

// Reads under the communication lock; the plot and the callback follow once
// it is released, so a callback that calls into the driver cannot deadlock
// the stream or the master's other users of that lock.
// Through LockHold, as every lock a call takes: a child forked while the
// stream's thread holds the lock, or is being given it, finds it free.
void timer_period(O self) {
    O lock = self.attr("_commThreadLock"_n);
    Batch batch;
    if (lock.is_none()) {
        batch = read_samples(self, false);
    } else {
        LockHold hold(lock, 1.0);
        if (!hold.held()) raise_ostrel("DriverException", "Failed to get lock");
        batch = read_samples(self, false);
    }
    dispatch(self, batch);
    O iodd = host();
    if (!iodd.is_none())
        call_method(iodd.attr("_logger"_n), "debugPeriodic"_n,
                    "PD stream callback triggered: %s (%s processed)"_n, self.attr("address"_n),
                    py::int_(batch.added));
}

// A failed period is counted, reported and survived: the timer serves on.
void report_failure(O self, py::error_already_set &e) {
    try {
        self.attr("_pdErrors"_n) = O(self.attr("_pdErrors"_n)) + py::int_(1);
    } catch (py::error_already_set &inner) {
        inner.discard_as_unraisable("counting a stream error");
    }
    try {
        O logger = host_logger();
        if (O(logger.attr("_logLevel"_n)) >= py::int_(9))
            log_to(logger, "error", "PD stream callback error: %s%s", py::str(e.value()),
                   ostrel().attr("format_exception"_n)(e.value()));
    } catch (py::error_already_set &inner) {
        inner.discard_as_unraisable("logging a stream error");
    }
    try {
        O lines = global("traceback"_n).attr("format_exception"_n)(e.value());
        global("warnings"_n).attr("warn"_n)(py::str("").attr("join"_n)(lines),
                                        py::handle(PyExc_UserWarning));
    } catch (py::error_already_set &inner) {
        // A filter that turns the warning into an error must not end the timer.
        inner.discard_as_unraisable("warning of a stream error");
    }
}

void pdStreamTimerCallback(O self) {
    try {
        try {
            timer_period(self);
        } catch (const py::error_already_set &) {
            throw;
        } catch (const std::exception &cpp) {
            PyErr_SetString(PyExc_RuntimeError, cpp.what());
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        rethrow_unless_exception(e);
        report_failure(self, e);
    }
}

}  // namespace

void define_streaming_read(py::handle cls) {
    def(cls, "readStreamProcessData", &readStreamProcessData, py::arg("finish") = false);
    def(cls, "_pdStreamTimerCallback", &pdStreamTimerCallback);
}

}  // namespace brevant::streaming
