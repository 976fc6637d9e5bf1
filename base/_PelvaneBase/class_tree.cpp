// The class tree of the module: every class with its bases, documentation
// text, nesting and class constants, in the order the module builds them.
// Operations are bound afterwards by the file of each class, onto the classes
// that stand here (m.attr("IoddMasterDriver"_n)).
#include "pelvanebase.hpp"

namespace brevant::pelvanebase {

namespace {

py::tuple bases(std::initializer_list<py::handle> classes) {
    py::tuple t(classes.size());
    size_t i = 0;
    for (auto c : classes) t[i++] = py::reinterpret_borrow<py::object>(c);
    return t;
}

}  // namespace

void define_class_tree(py::module_ &m) {
    py::module_ Ostrel = m.attr("Ostrel"_n);
    py::object IntEnum = m.attr("IntEnum"_n);
    py::object none = py::tuple();

    // Base drivers share the one driver registry of the process and the
    // statistics root (set by the vendor module when it loads).
    py::dict base_driver_attrs;
    base_driver_attrs["commonDrivers"] = Ostrel.attr("CommonDriverManager"_n)();
    base_driver_attrs["globalStat"] = py::none();
    base_driver_attrs["_basemaster"] = py::none();
    base_driver_attrs["_masterIps"] = py::dict();
    auto IoddBaseDriver = define_class(m, "IoddBaseDriver", none, "Abstract IODD base driver.",
                                       base_driver_attrs);

    define_class(m, "IoddMasterBridge", none, "IODD master bridge class.");

    py::object MasterCommands = Ostrel.attr("MasterCommands"_n);
    // The class attributes in the order of the class body; the tables are
    // filled in by the parts of the master core that own them.
    py::dict master_attrs;
    for (const char *name : {"_isduErrors", "isduErrorsDef", "_identNames", "_userDir",
                             "_vendorUrl", "_vendors", "_vendorsVersion"})
        master_attrs[name] = py::none();
    master_attrs["_emptyCommands"] = MasterCommands();
    auto IoddMasterDriver =
        define_class(m, "IoddMasterDriver", none, "Abstract master driver class.", master_attrs);
    define_class(IoddMasterDriver, "IpMasterCommands", MasterCommands, "Base IP master commands.");

    auto Pelvane = define_class(m, "Pelvane", none, "Abstract IODD device class.");

    define_class(m, "BaseMaster", IoddMasterDriver, "Base master driver.");
    py::dict common_master_attrs;
    common_master_attrs["_masterEvents"] = master_event_tables();
    define_class(m, "CommonMasterDriver", IoddMasterDriver, "Common master communication driver.",
                 common_master_attrs);
    auto CommonDrv = define_class(m, "CommonDrv", Pelvane, "Common driver.");

    define_class(m, "TcpListenerBaseDriver", IoddBaseDriver, "TCP listener base driver");
    auto EthBaseDriver = define_class(m, "EthBaseDriver", none, "Ethernet base driver");
    auto HttpBaseDriver = define_class(m, "HttpBaseDriver", bases({EthBaseDriver, IoddBaseDriver}),
                                       "Http base driver.");
    py::dict req_mode;
    req_mode["REQ_GET"] = 0;
    req_mode["REQ_POST"] = 1;
    req_mode["REQ_DELETE"] = 2;
    define_class(HttpBaseDriver, "ReqMode", IntEnum, "Request mode", req_mode);
    define_class(m, "UdpBaseDriver", EthBaseDriver, "UDP base driver");

    auto CommDriver = define_class(m, "CommDriver", none, "Generic communication driver.");
    define_class(m, "UsbCommDriver", CommDriver, "Generic USB communication driver.");
    define_class(m, "IpCommDriver", CommDriver, "Generic IP communication driver.");

    auto IpMasterDriver = define_class(m, "IpMasterDriver", none, "IP master driver.");
    define_class(m, "TcpMasterDriver", bases({IpMasterDriver, IoddMasterDriver}),
                 "TCP master driver");

    define_class(m, "SerialBaseDriver", IoddBaseDriver, "USB serial base driver.");
    define_class(m, "UsbSerialMasterDriver", none, "USB master driver.");
    define_class(m, "UsbSerial", CommonDrv, "USB IO-Link driver.");
}

}  // namespace brevant::pelvanebase
