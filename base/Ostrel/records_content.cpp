// DeviceContent: one snapshot of a device's content with the master it was
// read through and the moment it was taken.
#include "records.hpp"

namespace brevant::ostrel_mod {

namespace {

void DeviceContent_init(py::object self, py::object masterInfo, py::object port,
                        py::object data, py::object ioc, py::object recordFieldNaming) {
    self.attr("_masterInfo"_n) = masterInfo;
    self.attr("_port"_n) = port;
    self.attr("_data"_n) = data;
    self.attr("_ioc"_n) = ioc;
    self.attr("_recordFieldNaming"_n) = isMatlabNaming(recordFieldNaming);
    if (data.is_none()) {
        self.attr("_date"_n) = py::none();
        self.attr("_time"_n) = py::none();
        return;
    }
    // Date and time from one reading of the clock.
    py::object now = module_attr("datetime").attr("datetime"_n).attr("now"_n)();
    self.attr("_date"_n) = now.attr("strftime"_n)("%Y-%m-%d");
    self.attr("_time"_n) = now.attr("strftime"_n)("%H:%M:%S");
}

py::object DeviceContent_master(py::object self) {
    py::object info = self.attr("_masterInfo"_n);
    if (py::bool_(self.attr("_recordFieldNaming"_n)))
        return _dictMatlabReplace(info, py::bool_(false), py::bool_(false));
    return info;
}

py::object DeviceContent_port(py::object self) { return self.attr("_port"_n); }
py::object DeviceContent_date(py::object self) { return self.attr("_date"_n); }
py::object DeviceContent_time(py::object self) { return self.attr("_time"_n); }

py::object DeviceContent_hasIodd(py::object self) { return py::bool_(self.attr("_ioc"_n)); }

}  // namespace

void define_device_content(py::module_ &m) {
    using py::arg;
    auto cls = define_class(
        m, "DeviceContent", py::tuple(),
        "Device content.\n\n"
        "Returned by :meth:`brevant.DataStorage.DataStorage.readDevice`,\n"
        ":meth:`brevant.DataStorage.DataStorage.readMaster` and\n"
        ":meth:`brevant.DataStorage.DataStorage.readFile`: the content of a device with\n"
        "the information of the master it was read through, the port and the date and\n"
        "time of the snapshot.");
    def(cls, "__init__", &DeviceContent_init, arg("masterInfo") = py::none(),
        arg("port") = py::none(), arg("data") = py::none(), arg("ioc") = py::none(),
        arg("recordFieldNaming") = "original");
    def_property(cls, "master", &DeviceContent_master, "Master information.");
    def_property(cls, "port", &DeviceContent_port, "Port ID.");
    def_property(cls, "date", &DeviceContent_date, "Date of the snapshot.");
    def_property(cls, "time", &DeviceContent_time, "Time of the snapshot.");
    def(cls, "hasIodd", &DeviceContent_hasIodd, "Check if IODD is loaded");
}

}  // namespace brevant::ostrel_mod
