// Process-data streaming: the stream timer's period and the reading of
// samples into the table and the file, then the live plot and the host's
// callback with what one reading call collected.
#include "streaming/streaming.hpp"

namespace brevant::streaming {
namespace {

// A finishing read drains what the master still sends until it answers the
// stop; a master that keeps on streaming must not hold the stop forever.
constexpr double kFinishDrainSeconds = 5.0;


// Table row, file line and plot data of one sample.
void record_sample(O self, Batch &batch, O raw, O stamp, O iodd, O table, O cdata) {
    O value = raw;
    if (!iodd.is_none())
        value = iodd.attr("_parseProcessDataIn"_n)(
            raw, "readNamedValues"_a = self.attr("_pdStreamReadNamedValues"_n));
    bool isDictValue = py::isinstance<py::dict>(value);

    py::list cells;
    if (!iodd.is_none() && isDictValue) {
        for (auto v : value.attr("values"_n)()) cells.append(v);
    } else {
        cells.append(value);
    }

    if (!O(self.attr("_pdFile"_n)).is_none()) {
        py::list line;
        line.append(stamp.attr("strftime"_n)(self.attr("_pdTimeFormat"_n)));
        if (!iodd.is_none())
            line.attr("extend"_n)(cells);
        else
            line.append(ostrel().attr("toHexDelim"_n)(raw, " "));
        self.attr("_pdWriter"_n).attr("writerow"_n)(line);
    }

    py::list row;
    row.append(stamp);
    row.attr("extend"_n)(cells);
    table.attr("add_row"_n)(row);
    batch.added += 1;

    if (cdata.is_none()) return;
    cdata["index"].attr("append"_n)(batch.startCount + batch.added);
    cdata["time"].attr("append"_n)(stamp + O(self.attr("_pdDelta"_n)));
    if (is_true(table.attr("isDict"_n))) {
        batch.values.append(value);
        for (auto item : value.attr("items"_n)())
            cdata.attr("setdefault"_n)(item[py::int_(0)], py::list())
                .attr("append"_n)(item[py::int_(1)]);
    } else {
        if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value))
            value = py::int_(0).attr("from_bytes"_n)(value, "big");
        cdata["value"].attr("append"_n)(value);
    }
}

}  // namespace

Batch read_samples(O self, bool finish) {
    O logger = host_logger();
    O table = self.attr("_pdTable"_n);
    if (table.is_none())
        raise_ostrel("TalvoxException", "Process data streaming not started. Please start first.");

    Batch batch;
    if (is_true(self.attr("_pdPlot"_n)) || is_true(self.attr("_pdCallback"_n))) {
        py::dict cdata;
        cdata["index"] = py::list();
        cdata["time"] = py::list();
        if (is_true(table.attr("isDict"_n))) {
            for (auto name : table.attr("names"_n)) cdata[name] = py::list();
        } else {
            cdata["value"] = py::list();
        }
        batch.cdata = cdata;
    }

    O builtins_len = import("builtins"_n).attr("len"_n);
    auto rows = [&] { return builtins_len(table).cast<long long>(); };
    batch.startCount = rows();
    O stamp = self.attr("_pdStartTime"_n);
    O delta = self.attr("_pdDelta"_n);
    long long maxNum = O(self.attr("_pdMaxNum"_n)).cast<long long>();
    bool timed = is_true(self.attr("_pdTimedReading"_n));
    O iodd = self.attr("_pdIodd"_n);
    O address = self.attr("address"_n);
    O datetime = global("datetime").attr("datetime"_n);
    O drainStart = monotonic();

    for (;;) {
        O raw;
        if (timed) {
            stamp = datetime.attr("now"_n)();
            O port = self.attr("_pdPort"_n);
            raw = self.attr("readProcessData"_n)(port, self.attr("_getStat"_n)(port), true);
        } else {
            O has = self.attr("_hasData"_n)();
            O available = has[py::int_(0)];
            if (!is_true(available)) {
                bool ended = is_true(py::getattr(self, "_pdStreamEnd"_n, py::bool_(false)));
                if (!finish || ended) break;
            }
            if (finish && O(monotonic() - drainStart).cast<double>() > kFinishDrainSeconds) {
                log_to(logger, "warning", "%s: stream still sending after stop, ending read",
                       address);
                break;
            }
            raw = self.attr("parseStreamProcessDataCmd"_n)(has[py::int_(1)], py::bool_(finish));
            log_to(logger, "debugSendRecv", "read stream PD for %s: %s: ", address, raw);
            if (raw.is_none()) break;
        }
        if (maxNum == 0 || rows() < maxNum) {
            record_sample(self, batch, raw, stamp, iodd, table, batch.cdata);
            stamp = stamp + delta;
        }
        if (timed) break;
    }
    self.attr("_pdStartTime"_n) = datetime.attr("now"_n)();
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
        if (!is_true(global("IS_DARWIN"))) canvas.attr("flush_events"_n)();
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
    if (PyFunction_Check(callback.ptr()) && !py::hasattr(callback, "__wrapped__"_n) &&
        !py::hasattr(callback, "__signature__"_n)) {
        auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(callback.ptr()));
        return code->co_argcount + code->co_kwonlyargcount +
               ((code->co_flags & CO_VARARGS) ? 1 : 0) +
               ((code->co_flags & CO_VARKEYWORDS) ? 1 : 0);
    }
    try {
        return py::len(global("inspect").attr("signature"_n)(callback).attr("parameters"_n));
    } catch (py::error_already_set &e) {
        // A callable without an inspectable signature gets the single-argument form.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return -1;
    }
}

void call_back(O self, O callback, const Batch &batch) {
    O cdata = batch.cdata;
    if (declared_parameters(callback) == 3) {
        O third = is_true(O(self.attr("_pdTable"_n)).attr("isDict"_n)) ? O(batch.values)
                                                                  : O(cdata["value"]);
        callback(cdata["index"], cdata["time"], third);
    } else {
        callback(cdata);
    }
}

}  // namespace

void dispatch(O self, const Batch &batch) {
    if (batch.added <= 0 || batch.cdata.is_none()) return;
    O plot = self.attr("_pdPlot"_n);
    if (is_true(plot)) update_plot(plot, batch);
    O callback = self.attr("_pdCallback"_n);
    if (is_true(callback)) call_back(self, callback, batch);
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
void timer_period(O self) {
    O lock = self.attr("_commThreadLock"_n);
    bool held = false;
    Batch batch;
    with_finally(
        [&] {
            if (!lock.is_none()) {
                held = is_true(lock.attr("acquire"_n)(true, 1.0));
                if (!held) raise_ostrel("DriverException", "Failed to get lock");
            }
            batch = read_samples(self, false);
        },
        [&] {
            if (held) lock.attr("release"_n)();
        });
    dispatch(self, batch);
    log("debugPeriodic", "PD stream callback triggered: %s (%s processed)", self.attr("address"_n),
        batch.added);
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
        O lines = global("traceback").attr("format_exception"_n)(e.value());
        global("warnings").attr("warn"_n)(py::str("").attr("join"_n)(lines),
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
        report_failure(self, e);
    }
}

}  // namespace

void define_streaming_read(py::handle cls) {
    def(cls, "readStreamProcessData", &readStreamProcessData, py::arg("finish") = false);
    def(cls, "_pdStreamTimerCallback", &pdStreamTimerCallback);
}

}  // namespace brevant::streaming
