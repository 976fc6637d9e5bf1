// Process-data streaming: the outputs a stream start prepares. The plot
// configuration is brought into one form (a list of entries [target, x name,
// y name, window]) and its figures, axes and lines are made; the stream table
// gets its columns, the plot names are checked against them, and the stream
// file is opened with its header.
#include "streaming/streaming.hpp"

namespace brevant::streaming {
namespace {

bool is_number(O value) {
    return !py::isinstance<py::bool_>(value) &&
           (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value));
}

O figure_class() { return import("matplotlib.figure"_n).attr("Figure"_n); }
O axes_class() { return import("matplotlib.axes"_n).attr("Axes"_n); }

// None: a new figure; a number: the figure of that number, shown. Shown
// without blocking: a blocking show would hold the start until the window
// is closed.
O open_figure(O plt, O target) {
    if (target.is_none()) return plt.attr("figure"_n)();
    O fig = plt.attr("figure"_n)(target);
    plt.attr("show"_n)("block"_a = false);
    return fig;
}

O as_entry(O entry) {
    if (!is_true(ostrel().attr("is_list"_n)(entry)) || py::isinstance<py::str>(entry))
        raise(PyExc_ValueError, py::str("Invalid plot entry: {!r}").format(entry));
    py::list out(entry);
    if (py::len(out) < 3 || py::len(out) > 4)
        raise(PyExc_ValueError, py::str("Invalid plot entry: {!r}").format(entry));
    return out;
}

// One entry for the value or the listed names becomes one subplot per record
// item, stacked in one figure.
py::list expand_record(O plt, py::list entry, O iodd) {
    O target = entry[0];
    if (target.is_none() || is_number(target)) target = open_figure(plt, target);
    O y = entry[2];
    py::list names;
    if (is_true(ostrel().attr("is_list"_n)(y))) {
        names = py::list(y);
    } else {
        for (auto field : O(iodd.attr("getProcessDataFields"_n)()).attr("values"_n)())
            names.append(field["name"]);
    }
    py::size_t n = py::len(names);
    bool isAxes = py::isinstance(target, axes_class());
    py::size_t existing = isAxes ? 0 : py::len(target.attr("axes"_n));
    py::list out;
    for (py::size_t i = 0; i < n; ++i) {
        O axes;
        if (isAxes)
            axes = target;
        else if (existing == 0)
            axes = target.attr("add_subplot"_n)(n, 1, i + 1);
        else
            axes = target.attr("axes"_n)[py::int_(i)];
        out.append(py::list(py::make_tuple(axes, entry[1], names[i])));
    }
    return out;
}

}  // namespace

O setup_plot(O plot, O iodd, O matlabFieldNaming) {
    O plt = global("plt"_n);
    O is_list = ostrel().attr("is_list"_n);
    if (plot.is(py::bool_(true))) plot = py::str("value");
    if (py::isinstance<py::str>(plot)) {
        plot = py::list(py::make_tuple(py::make_tuple(py::none(), "index", plot)));
    } else if (is_number(plot) || !is_true(is_list(plot))) {
        // A figure number, or a figure or axes given alone.
        plot = py::list(py::make_tuple(py::make_tuple(plot, "index", "value")));
    }
    if (!is_true(is_list(O(plot[py::int_(0)])))) {
        if (is_true(ostrel().attr("is_str_list"_n)(plot)))
            plot = py::list(py::make_tuple(py::make_tuple(py::none(), "index", py::list(plot))));
        else
            plot = py::list(py::make_tuple(plot));
    }
    py::list entries;
    for (auto entry : plot) entries.append(as_entry(py::reinterpret_borrow<O>(entry)));

    if (py::len(entries) == 1 && is_true(iodd)) {
        py::list entry = entries[0];
        O y = entry[2];
        if ((py::isinstance<py::str>(y) && y.equal(py::str("value"))) || is_true(is_list(y))) {
            O info = iodd.attr("getProcessDataInfo"_n)(".in");
            if (O(info["type"]).equal(py::str("RecordT"))) entries = expand_record(plt, entry, iodd);
        }
    }

    O Figure = figure_class(), Axes = axes_class();
    O nan = py::float_(std::nan(""));
    for (auto item : entries) {
        py::list entry = py::reinterpret_borrow<py::list>(item);
        O target = entry[0];
        if (target.is_none() || is_number(target)) target = open_figure(plt, target);
        if (py::isinstance(target, Figure)) {
            if (py::len(target.attr("axes"_n)) == 0) target.attr("add_subplot"_n)();
            target = target.attr("axes"_n)[py::int_(0)];
            if (O(entry[1]).is_none() && py::len(entry) > 3)
                target.attr("set_xlim"_n)(1, entry[3]);
        }
        // Anything else could never be drawn: every update would fail.
        if (!py::isinstance(target, Axes))
            raise(PyExc_ValueError, py::str("Invalid plot target: {!r}").format(entry[0]));
        O lines = target.attr("plot"_n)(py::make_tuple(nan), py::make_tuple(nan), ".-");
        entry[0] = lines[py::int_(0)];
        target.attr("set_ylabel"_n)(py::str(entry[2]));
    }

    if (is_true(matlabFieldNaming)) {
        O convert = ostrel().attr("_convertMatlabFieldName"_n);
        for (auto item : entries) {
            py::list entry = py::reinterpret_borrow<py::list>(item);
            if (py::isinstance<py::str>(entry[2])) entry[2] = convert(entry[2]);
        }
    }
    return entries;
}

namespace {

void preparePdStream(O self, O filename, O iodd, O format, O append, O plot) {
    if (!O(self.attr("_pdTimer"_n)).is_none())
        raise_ostrel("TalvoxException", "Process data streaming already running");

    py::list columns;
    columns.append("time");
    O record = py::none();
    if (is_true(iodd)) {
        O selection = iodd.attr("getProcessDataSelection"_n)();
        O desc = iodd.attr("_getProcessDataInfoEx"_n)(selection, "in");
        if (!is_true(desc))
            raise_ostrel("TalvoxException", "No process data in definition available");
        if (O(desc["type"]).equal(py::str("RecordT"))) {
            record = desc["record"];
            for (auto item : record.attr("items"_n)()) {
                O name = item[py::int_(0)], info = item[py::int_(1)];
                columns.append(py::str(name) + py::str(" (") + py::str(info["type"]) + py::str(")"));
            }
        } else {
            columns.append(py::str(desc["name"]) + py::str(" (") + py::str(desc["type"]) +
                           py::str(")"));
        }
    } else {
        columns.append("PD (bytes)");
    }

    if (is_true(plot)) {
        py::list valid;
        valid.append("index");
        valid.append("value");
        if (py::len(columns) > 2) {
            for (auto key : record) valid.append(key);
        } else {
            valid.append("time");
        }
        for (auto entry : plot) {
            for (int i : {1, 2}) {
                O name = entry[py::int_(i)];
                if (!name.is_none() && !valid.contains(name))
                    raise(PyExc_ValueError,
                          py::str("Invalid data name: '") + py::str(name) + py::str("'"));
            }
        }
    }

    O table = ostrel().attr("ProcessDataStreamTable"_n)(columns);
    self.attr("_pdTable"_n) = table;
    if (is_true(filename)) {
        O file = import("builtins"_n).attr("open"_n)(filename, is_true(append) ? "a" : "w",
                                                 "encoding"_a = "utf-8", "newline"_a = "");
        try {
            O writer = global("csv"_n).attr("writer"_n)(file, "dialect"_a = "excel-tab");
            if (!is_true(append)) writer.attr("writerow"_n)(table.attr("field_names"_n));
            self.attr("_pdFile"_n) = file;
            self.attr("_pdWriter"_n) = writer;
        } catch (...) {
            file.attr("close"_n)();
            throw;
        }
    }
    self.attr("_pdTimeFormat"_n) = format;
}

}  // namespace

void define_streaming_outputs(py::handle cls) {
    def(cls, "_preparePdStream", &preparePdStream, py::arg("filename"), py::arg("iodd"),
        py::arg("format"), py::arg("append"), py::arg("plot"));
}

}  // namespace brevant::streaming
