// BaseMaster: the null master. It has the whole master-driver interface but no
// master behind it: it never connects and refuses connection and event requests.
#include "master/master_core.hpp"

namespace brevant::master_core {
namespace {

using O = py::object;

template <typename... Args>
void refuse(O, Args...) {
    raise_ostrel("NotSupportedError");
}

void BaseMaster_init(O self) {
    O drv = master_driver_class();
    drv.attr("__init__"_n)(self, py::none(), py::none(), py::none(), false);
    // All null masters share the one command set without commands.
    self.attr("commands"_n) = drv.attr("_emptyCommands"_n);
}

O multiDataCapabilities() { return py::tuple(); }
O driverName() { return py::str("Base"); }

O getIoddMasterBridge(O) {
    O none = py::none();
    return global("IoddMasterBridge")(none, none, none, none, none, none, none, none,
                                                  none, none, none);
}

O BaseMaster_repr(O) {
    py::dict d;
    d["BaseMasterDriver"] = "base master without function";
    return json_text(d);
}

}  // namespace

void define_base_master(py::module_ &m) {
    py::object cls = m.attr("BaseMaster"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    def(cls, "__init__", &BaseMaster_init);
    def(cls, "connect", &refuse<O, O, O>, A("options") = none, A("check") = false,
        A("activatePorts") = true, py::doc("Connect to master."));
    def(cls, "disconnect", &refuse<O, O, O, O>, A("options") = none, A("force") = false,
        A("removeDriverOrigin") = false, A("check") = false, py::doc("Disconnect from master."));
    def(cls, "getEventCallback", &refuse<O>, A("port") = none);
    def(cls, "setEventCallback", &refuse<O, O, O>, A("port") = none, A("callback") = none,
        A("iodd") = none);
    def(cls, "getEventCollectionSize", &refuse<O>, A("port") = none);
    def(cls, "setEventCollectionSize", &refuse<O, O>, A("port"), A("size"));
    def(cls, "getEventCollection", &refuse<O>, A("port") = none);
    def(cls, "clearEventCollection", &refuse<O>, A("port") = none);
    def(cls, "registerWaitEvent", &refuse<O, O, O, O, O, O, O, O>, A("port"),
        A("eventcode") = none, A("drvmode") = none, A("drvsource") = none, A("iodd") = none,
        A("command") = none, A("args") = none, A("kwargs") = none);
    def(cls, "getWaitEvent", &refuse<O>, A("ports"));
    def(cls, "popWaitEvent", &refuse<O>, A("ports"));
    def(cls, "getWaitEventRet", &refuse<O>, A("ports"));
    def(cls, "execWaitEventCommand", &refuse<O>, A("ports"));
    def_property(cls, "eventCheckPeriod", &refuse<>, &refuse<O>);
    def_static(cls, "multiDataCapabilities", &multiDataCapabilities);
    def_static(cls, "driverName", &driverName);
    def(cls, "getIoddMasterBridge", &getIoddMasterBridge);
    def(cls, "__repr__", &BaseMaster_repr, py::doc("Returns the object data in JSON format"));
}

}  // namespace brevant::master_core
