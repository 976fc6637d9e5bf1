// Module _PelvaneBase: driver roots, master-driver core, device drivers, events,
// streaming and transports. The body imports what the drivers use, builds the
// whole class tree, then lets each file bind the operations of its classes.
#include "pelvanebase.hpp"
#include "master/master_core.hpp"
#include "common_master/common_master.hpp"
#include "device/device_driver.hpp"
#include "events/events.hpp"
#include "transport/usb/usb_serial.hpp"
#include "transport/ip/ip_transport.hpp"

using namespace brevant;
using namespace brevant::pelvanebase;

namespace {

// `import a.b.c` binds `a`; `from a import b` binds `b`.
void import_as(py::module_ &m, const char *bound, const char *dotted) {
    auto mod = import(dotted);
    m.attr(bound) = std::string_view(bound) == dotted ? mod : import(bound);
}

// An optional package: an ImportError leaves the module without it, any other
// failure of its import aborts loading.
bool try_import(const char *dotted) {
    try {
        import(dotted);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return false;
    }
}

void define_imports(py::module_ &m) {
    m.attr("IntEnum"_n) = import("enum"_n).attr("IntEnum"_n);
    m.attr("Enum"_n) = import("enum"_n).attr("Enum"_n);
    m.attr("deque"_n) = import("collections"_n).attr("deque"_n);
    import("xml.etree.ElementTree"_n);
    m.attr("ElementTree"_n) = import("xml.etree"_n).attr("ElementTree"_n);
    for (const char *name : {"inspect", "types", "socket", "os", "json", "time", "datetime",
                             "threading", "ipaddress", "shutil", "tempfile", "csv", "traceback",
                             "warnings", "platform", "struct", "isodate", "psutil", "bitstring",
                             "urllib3", "getmac"})
        import_as(m, name, name);
    import("icmplib.ping"_n);
    m.attr("icmplib"_n) = import("icmplib"_n);

    // The live plot of process-data streaming is optional; pyplot takes
    // longer to import than everything else here, so `plt` is bound when
    // first read.
    bind_on_first_read(m, {{"plt", "matplotlib.pyplot"}});
    // pyserial too: without it `serial` stays unbound and the USB serial
    // transport refuses to start (require_pyserial).
    if (try_import("serial.tools.list_ports")) m.attr("serial"_n) = import("serial"_n);

    m.attr("Ostrel"_n) = import_sibling(m, "Ostrel");
}

// ifm masters also report the TMG master event codes, so their table answers for them.
void merge_master_events(py::module_ &m) {
    py::dict events = m.attr("CommonMasterDriver"_n).attr("_masterEvents"_n);
    events["IFM"].attr("update"_n)(events["TMG"]);
}

}  // namespace

BREVANT_MODULE(_PelvaneBase, m) {
    m.doc() = "Base driver module.";
    define_imports(m);
    m.attr("IS_DARWIN"_n) = py::bool_(m.attr("platform"_n).attr("system"_n)().equal(py::str("Darwin")));

    define_root_enums(m);
    define_class_tree(m);
    define_ds_content(m);
    define_vendor_table(m);

    // The operations of the classes that stand, each file binding onto its
    // classes (m.attr("IoddMasterDriver"_n) ...); a class's later operations join
    // here as a step of their own file, before the event tables are merged.
    define_base_driver(m);
    define_serial_support(m);
    master_core::define_master_core(m);
    device_driver::define_device_drivers(m);
    common_master::define_common_master(m);
    events::define_events(m);
    usb_serial::define_usb_serial(m);
    ip_transport::define_ip_transports(m);

    merge_master_events(m);
}
