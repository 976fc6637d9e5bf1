// Module _Pelvane: the vendor driver families.
//
// The body imports what the vendor drivers use, the names of the base driver
// module and the simulated device driver, builds every family's class tree in
// the order of the module, then registers the device drivers: `driverlist`,
// the statistics root of the process and the Turck master's event texts.
//
// The module is initialised once per process. Importing it anew after it was
// taken out of sys.modules hands back the module object already built, so the
// classes and the statistics root are never built twice; running the
// initialisation on any other module object fails.
#include "pelvane.hpp"
#include "tmg/tmg_master.hpp"
#include "tmg/tmg_pd_ops.hpp"
#include "tmg/tmg_usb.hpp"
#include "tmg/tmg_ip.hpp"
#include "iq2/iq2_master.hpp"
#include "iq2/iq2_ip.hpp"
#include "rest/rest_comm.hpp"
#include "rest/rest_master.hpp"
#include "turck/turck.hpp"
#include "ifm/ifm.hpp"

using namespace brevant;
using namespace brevant::pelvane;

namespace {

// `from <module> import <names>`, one by one: a missing name fails the load
// with the interpreter's import error naming it.
void import_names(py::module_ &m, py::module_ from, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        if (!has_attr(from, name)) {
            py::object module_name = from.attr("__name__"_n);
            raise(import("builtins"_n).attr("ImportError"_n),
                  percent("cannot import name %r from %r", py::make_tuple(name, module_name)),
                  "name"_a = module_name);
        }
        m.attr(name) = from.attr(name);
    }
}

void define_imports(py::module_ &m) {
    m.attr("urlencode"_n) = import("urllib.parse"_n).attr("urlencode"_n);
    m.attr("OrderedDict"_n) = import("collections"_n).attr("OrderedDict"_n);
    m.attr("IntEnum"_n) = import("enum"_n).attr("IntEnum"_n);
    for (const char *name : {"textwrap", "struct", "re", "inspect", "types", "socket", "json",
                             "time", "datetime", "threading", "os", "io", "platform", "base64",
                             "queue"})
        m.attr(name) = import(name);
    // `import packaging.version` binds the package with its version module loaded.
    import("packaging.version"_n);
    m.attr("packaging"_n) = import("packaging"_n);
    for (const char *name : {"pprint", "functools", "case_insensitive_dict", "yaml", "urllib3",
                             "serial"})
        m.attr(name) = import(name);

    import_names(m, import_sibling(m, "_PelvaneBase"),
                 {"Ostrel", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver",
                  "UdpBaseDriver", "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver",
                  "SerialBaseDriver", "CommDriver", "IpCommDriver", "UsbCommDriver",
                  "CommonMasterDriver", "IoddMasterDriver", "IpMasterDriver", "TcpMasterDriver",
                  "UsbSerialMasterDriver", "CommonDrv", "UsbSerial", "Pelvane",
                  "IoddMasterBridge"});
    import_names(m, import_sibling(m, "_Mirtane"), {"Sim"});
}

// The versions of the packages that only this module uses.
py::object getModuleVersions() {
    return global("Ostrel").attr("getModuleVersions"_n)(
        py::make_tuple(global("yaml"), global("case_insensitive_dict")));
}

// The device drivers of the system, the statistics root over them, and the
// TMG master-event texts that a Turck master reports besides its own.
void register_drivers(py::module_ &m) {
    py::list drivers;
    for (const char *name : {"Sim", "TmgUsbSerial", "IfmUsbSerial", "Iq2UsbSerial", "TmgIp",
                             "IfmIp", "TurckIp", "RestIp", "Iq2Ip"})
        drivers.append(m.attr(name));
    m.attr("driverlist"_n) = drivers;

    py::object stats = m.attr("Ostrel"_n).attr("Statistics"_n)(m.attr("driverlist"_n));
    py::setattr(m.attr("IoddBaseDriver"_n), "globalStat", stats);

    py::object tmg = m.attr("CommonMasterDriver"_n).attr("_masterEvents"_n)[py::str("TMG")];
    m.attr("TurckIpMasterDriver"_n).attr("_masterEventsOwn"_n)[py::int_(0)].attr("update"_n)(tmg);
}

}  // namespace

BREVANT_MODULE_ONCE(_Pelvane, m, &::brevant::warn_on_interpreter_mismatch) {
    m.doc() = "Vendor driver module: TMG, Balluff, REST, ifm, Turck and IQ2 masters.";
    define_imports(m);
    def_function(m, "getModuleVersions", &getModuleVersions,
                 "Versions of the packages used by the vendor drivers.");

    // The class tree, family by family in the order of the module.
    define_tmg_classes(m);
    define_rest_classes(m);
    define_ifm_classes(m);
    define_tmg_usb_classes(m);
    define_ifm_usb_classes(m);
    define_turck_classes(m);
    define_iq2_classes(m);

    // The operations of the classes that stand, each file binding onto its
    // classes (m.attr("TmgMasterDriver"_n) ...), join here.
    tmg::define_tmg_master(m);
    tmg_pd::define_tmg_pd(m);
    tmg_usb::define_tmg_usb(m);
    tmg_ip::define_tmg_ip(m);
    define_iq2_master(m);
    define_iq2_transports(m);
    restc::define_rest_comm(m);
    restm::define_rest_master(m);
    ifm::define_ifm(m);
    turck_ip::define_turck_ip(m);

    register_drivers(m);
}
