// ProcessDataStreamTable: the prettytable in which process-data streaming
// collects one row per sample, with the column headers parsed into item names
// and data types.
#include "helpers.hpp"

namespace brevant::ostrel_mod {

namespace {

// Headers after the first read "name (type)"; the type is the text in the
// last pair of parentheses, the name everything before the blank in front of it.
constexpr const char *type_pattern = R"(.*\((.*)\))";
constexpr const char *name_pattern = R"((.*) \(.*\))";

void Table_init(py::object self, py::object fieldNames) {
    module_attr("prettytable").attr("PrettyTable"_n).attr("__init__"_n)(self, fieldNames);
    py::object headers = fieldNames[py::slice(py::int_(1), py::none(), py::none())];
    py::object re = module_attr("re");
    auto first_groups = [&](const char *pattern) {
        py::object compiled = re.attr("compile"_n)(pattern);
        py::list out;
        for (auto header : py::iter(headers))
            out.append(compiled.attr("match"_n)(header).attr("group"_n)(1));
        return out;
    };
    py::list types = first_groups(type_pattern);
    py::list names = first_groups(name_pattern);
    self.attr("_types"_n) = types;
    self.attr("_names"_n) = names;
}

py::object Table_types(py::object self) { return self.attr("_types"_n); }
py::object Table_names(py::object self) { return self.attr("_names"_n); }

py::object Table_isDict(py::object self) { return py::bool_(py::len(self.attr("_names"_n)) > 1); }

py::object Table_isRaw(py::object self) {
    if (py::bool_(self.attr("isDict"_n))) return py::bool_(false);
    py::object first = self.attr("_types"_n)[py::int_(0)];
    return py::bool_(first.equal(py::str("bytes")));
}

py::object Table_headerNames(py::object self) { return self.attr("field_names"_n); }

// Each of these reads the base class's row list once (a copy).
py::object Table_datetimes(py::object self) {
    py::list out;
    for (auto row : py::iter(self.attr("rows"_n))) out.append(row[py::int_(0)]);
    return out;
}

py::object Table_times(py::object self) {
    py::object datetime_type = module_attr("datetime").attr("datetime"_n);
    py::list out;
    for (auto row : py::iter(self.attr("rows"_n))) {
        py::object stamp = row[py::int_(0)];
        out.append(py::isinstance(stamp, datetime_type) ? stamp.attr("time"_n)() : stamp);
    }
    return out;
}

py::object Table_timesStr(py::object self) {
    py::list out;
    for (auto row : py::iter(self.attr("rows"_n))) out.append(py::str(row[py::int_(0)]));
    return out;
}

// The row count without copying the rows: streaming asks for it per sample.
// The base class answers `rowcount` only after a failed look-up (through its
// __getattr__), which costs an exception each time: its own row list, when it
// has one, gives the same count directly.
py::object Table_len(py::object self) {
    py::object rows = attr_or(self, "_rows"_n, py::none());
    if (PyList_CheckExact(rows.ptr())) return py::int_(PyList_GET_SIZE(rows.ptr()));
    return self.attr("rowcount"_n);
}

py::object Table_values(py::object self) {
    py::object names = self.attr("_names"_n);
    py::object rows = self.attr("rows"_n);
    py::list out;
    if (py::bool_(self.attr("isDict"_n))) {
        auto builtins = import("builtins"_n);
        py::object dict = builtins.attr("dict"_n), zip = builtins.attr("zip"_n);
        py::slice cells(py::int_(1), py::none(), py::none());
        for (auto row : py::iter(rows)) out.append(dict(zip(names, row[cells])));
    } else {
        for (auto row : py::iter(rows)) out.append(row[py::int_(1)]);
    }
    return out;
}

}  // namespace

void define_stream_table(py::module_ &m) {
    auto cls = define_class(
        m, "ProcessDataStreamTable", m.attr("prettytable"_n).attr("PrettyTable"_n),
        "Process data stream table returned by :meth:`brevant.Talvox.Talvox.streamProcessDataStop`\n"
        "and :meth:`brevant.Talvox.Talvox.readProcessDataStreamFile`.\n\n"
        "One row per sample: the time stamp in the first column, then one column per\n"
        "process data item, headed \"name (type)\".");
    def(cls, "__init__", &Table_init, py::arg("fieldNames"));
    def_property(cls, "types", &Table_types, "List of stream process data field types");
    def_property(cls, "names", &Table_names, "List of stream process data field names");
    def_property(cls, "isRaw", &Table_isRaw, "Stream contains raw data");
    def_property(cls, "isDict", &Table_isDict, "Stream cointains record data (dict)");
    def_property(cls, "headerNames", &Table_headerNames, "List of header names");
    def_property(cls, "datetimes", &Table_datetimes,
                 "List of process data time stamps (datetime, time or str)");
    def_property(cls, "times", &Table_times, "List of process data time stamps (time or str)");
    def_property(cls, "timesStr", &Table_timesStr, "List of process data time stamps (str)");
    def_property(cls, "count", &Table_len,
                 "Number of entries (int)\n\nKept for older callers; use len(table).");
    def_property(cls, "values", &Table_values, "List of process data values");
    def(cls, "__len__", &Table_len);
}

}  // namespace brevant::ostrel_mod
