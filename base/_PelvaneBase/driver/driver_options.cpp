// IoddBaseDriver: driver options. An options dictionary maps section names
// ("general" and driver names) to sections of settings; a driver's effective
// options merge "general" with its own section. The item access of the
// dictionary given is used where sections are read or set, so a DriverOptions
// applies its own name matching there; look-ups that must stay exact use `get`
// and the membership test.
#include "driver/base_driver.hpp"

namespace brevant::pelvanebase::base_driver {

namespace {

py::list as_list(py::object obj) {
    if (py::isinstance<py::list>(obj)) return obj;
    py::list one;
    one.append(obj);
    return one;
}

// A driver given by its name, its class or an object of it.
py::object driver_name(py::handle drv) {
    if (py::isinstance<py::str>(drv)) return py::reinterpret_borrow<py::object>(drv);
    return drv.attr("driverName"_n)();
}

[[noreturn]] void value_not_found(py::handle value) {
    raise(PyExc_ValueError, py::str("Value not found: '") + py::str(value) + py::str("'"));
}

}  // namespace

// Later merges win: per options dictionary "general", the section under the
// name, the section under the name in lower case; later dictionaries win over
// earlier ones.
py::object getDriverOptions(py::object optionslist, py::object drvs) {
    py::list options = as_list(optionslist), drivers = as_list(drvs);
    py::dict result;
    for (auto o : options) {
        if (!is_true(o)) continue;
        py::object get = o.attr("get"_n);
        for (auto d : drivers) {
            py::object name = driver_name(d);
            py::object lower = name.attr("lower"_n)();
            result.attr("update"_n)(get("general", py::dict()));
            result.attr("update"_n)(get(name, py::dict()));
            result.attr("update"_n)(get(lower, py::dict()));
        }
    }
    return result;
}

py::object optionsCopy(py::object options, py::kwargs kwargs) {
    if (options.is_none()) return py::dict(kwargs);
    py::object copy = options.attr("copy"_n)();
    copy.attr("update"_n)(kwargs);
    return copy;
}

void updateDriverOptions(py::object options, py::object drv, py::object newoptions) {
    py::object name = driver_name(drv);
    py::object lower = name.attr("lower"_n)();
    py::object section;
    if (options.contains(name)) {
        section = options[name];
    } else if (options.contains(lower)) {
        section = options[lower];
    } else {
        options[name] = py::dict();
        section = options[name];
    }
    section.attr("update"_n)(newoptions);
}

// Maps a value given by name onto the key of its entry: an exact name (in any
// case) wins, else the one name that contains the text.
py::object getSetValue(py::object values, py::object value, py::object getStr) {
    py::object items = values.attr("items"_n)();
    if (value.equal(py::str("?"))) {
        py::list lines;
        for (auto item : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            lines.append(py::str(pair[0]) + py::str(": ") + py::str(pair[1]));
        }
        py::str listing = py::str("\n").attr("join"_n)(lines);
        if (is_true(getStr)) return listing;
        import("builtins"_n).attr("print"_n)(listing);
        return py::none();
    }
    if (!py::isinstance<py::str>(value)) {
        if (values.contains(value)) return value;
        value_not_found(value);
    }
    py::object wanted = value.attr("lower"_n)();
    py::object partial;  // key of the one entry whose name contains the text
    for (auto item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object name = pair[1].attr("lower"_n)();
        if (name.equal(wanted)) return pair[0];
        if (name.contains(wanted)) {
            if (partial)
                raise_ostrel("DriverException",
                             py::str("Value not unique: '") + py::str(value) + py::str("'"));
            partial = pair[0];
        }
    }
    if (!partial) value_not_found(value);
    return partial;
}

}  // namespace brevant::pelvanebase::base_driver
