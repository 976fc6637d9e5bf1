// Module _Pelvane: the definition steps of the module body, one per family
// file, called by module.cpp in the order in which the module builds its
// classes, and the few helpers those files share.
//
// Each family file makes its classes with their bases, nesting, documentation
// texts and constant tables, and the static operations that tie a family's
// three levels together. The operations of a family are bound by files of
// their own, onto the classes that stand here (m.attr("TmgMasterDriver"_n)),
// each with one call in module.cpp after the class tree.
#pragma once

#include "kit.hpp"
#include "master_life.hpp"

#include <initializer_list>

namespace brevant::pelvane {

// ---------------------------------------------------------------------------
// Definition steps, in the order of the module body

void define_tmg_classes(py::module_ &m);      // tmg/tmg_classes.cpp: TMG core, TMG IP, Balluff
void define_rest_classes(py::module_ &m);     // rest/rest_classes.cpp: the REST family
void define_ifm_classes(py::module_ &m);      // ifm/ifm_classes.cpp: ifm core and ifm IP
void define_tmg_usb_classes(py::module_ &m);  // tmg/tmg_usb_classes.cpp: TMG over USB
void define_ifm_usb_classes(py::module_ &m);  // ifm/ifm_usb_classes.cpp: ifm over USB
void define_turck_classes(py::module_ &m);    // turck/turck_classes.cpp: the Turck family
void define_iq2_classes(py::module_ &m);      // iq2/iq2_classes.cpp: IQ2 over Ethernet and USB

// ---------------------------------------------------------------------------
// Shared helpers

inline constexpr const char *module_name = "brevant.base._Pelvane";

// This module, reached by name when an operation runs (module state lives in
// the module object, never in a C++ global).
inline py::module_ pelvane() { return import("brevant.base._Pelvane"_n); }

// A module-level name of this module, looked up when an operation runs, so a
// class may name another that the module makes after it. On hot paths give
// the name interned (`global("time"_n)`).
inline py::object global(const char *name) { return pelvane().attr(name); }
inline py::object global(py::handle name) { return pelvane().attr(name); }

// This module's clock: wall-clock seconds and waits through its `time`.
inline py::object now() { return now_in(pelvane()); }
inline void sleep_s(double seconds) { sleep_in(pelvane(), seconds); }

// A driver's options, read one setting at a time: a setting is taken only
// where the options name it; no options are an empty dictionary.
class Options {
public:
    explicit Options(py::object options)
        : options_(options.is_none() ? py::object(py::dict()) : options) {}
    const py::object &all() const { return options_; }
    bool has(const char *key) const { return options_.contains(key); }
    py::object operator[](const char *key) const { return options_[py::str(key)]; }
    // self.<attr> = options[key], where given.
    void take(py::handle self, const char *key, const char *attr) const {
        if (has(key)) self.attr(attr) = (*this)[key];
    }
    // self.<attr> = int(options[key]), where given.
    void take_int(py::handle self, const char *key, const char *attr) const {
        if (has(key)) self.attr(attr) = import("builtins"_n).attr("int"_n)((*this)[key]);
    }

private:
    py::object options_;
};

// The last step of an HTTP base driver's construction: its options, its
// connection pool of `_maxConnections`, its registration. A driver whose
// construction fails here is left inactive and unregistered, so its close
// has nothing to undo.
inline void start_http_base(py::object self, py::object options) {
    using namespace pybind11::literals;
    try {
        self.attr("refreshOptions"_n)(options);
        self.attr("initHttp"_n)("maxsize"_a = self.attr("_maxConnections"_n));
        registry().attr("addBaseDriver"_n)(self);
    } catch (...) {
        self.attr("_active"_n) = false;
        throw;
    }
}

// A driver's release as its driver information shows it.
struct Release {
    const char *version, *build, *date;
};

inline void set_release(py::handle self, const Release &r) {
    self.attr("_version"_n) = r.version;
    self.attr("_build"_n) = r.build;
    self.attr("_datum"_n) = r.date;
}

// A USB base driver's construction: the serial base, then the family's own
// base class (`family`, where it has one), its release, and its
// registration as the active driver of its kind.
inline void start_serial_base(py::object self, py::object driverPaths, py::object options,
                              py::object portNumbering, const Release &r,
                              const char *family = nullptr) {
    global("SerialBaseDriver").attr("__init__"_n)(self, driverPaths, options, portNumbering);
    if (family) global(family).attr("__init__"_n)(self);
    set_release(self, r);
    self.attr("_active"_n) = true;
    registry().attr("addBaseDriver"_n)(self);
}

// A USB master driver's construction where the family's exchange layer
// (`comm`) and master core (`core`) come before the serial master: then the
// core's command set (`commands`) and the shared check connect.
inline void construct_usb_master(py::object self, py::object baseDrv, py::object address,
                                 py::object options, py::object connect, const char *comm,
                                 const char *core, const char *commands) {
    global(comm).attr("__init__"_n)(self);
    global(core).attr("__init__"_n)(self, baseDrv, address, options, connect, 0);
    self.attr("_commAddr"_n) = self.attr("address"_n);
    global("UsbSerialMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect);
    self.attr("commands"_n) = global(core).attr(commands)(self);
    master_life::construct(self, options, connect);
}

// A master driver's `getMasterInfo` where the base driver asks the master:
// the answer is cached in `_masterInfo`.
inline py::object master_info_from_base(py::object self) {
    self.attr("_masterInfo"_n) =
        self.attr("baseDrv"_n).attr("getMasterInfo"_n)(self.attr("address"_n), self.attr("_getStat"_n)(-1));
    return self.attr("_masterInfo"_n);
}

// A master driver's `isWrongDevice`: the device on the port fails its
// inspection level and is not merely lost. What the inspection check gives
// stands when it finds nothing wrong.
inline py::object is_wrong_device(py::object /*self*/, py::object iodd) {
    py::object wrong = iodd.attr("_checkInspectionLevelWrongDev"_n)();
    if (!is_true(wrong)) return wrong;
    return py::bool_(!is_true(iodd.attr("_checkLostDev"_n)()));
}

// The tuple of bases of a class, in their order.
inline py::tuple bases(std::initializer_list<py::handle> classes) {
    py::tuple t(classes.size());
    size_t i = 0;
    for (auto c : classes) t[i++] = py::reinterpret_borrow<py::object>(c);
    return t;
}

// The body of a class under construction. Its nested classes are made first,
// with the qualified name under the class, and enter the namespace in order
// with the class constants; the class is then made from that namespace, so a
// nested class is complete before its enclosing class exists, as in a class
// statement.
class ClassBody {
public:
    explicit ClassBody(const char *name);

    // A class constant, in its place in the body.
    template <typename T>
    void set(const char *name, T &&value) {
        ns_[name] = std::forward<T>(value);
    }

    // A nested class; its bases may be classes made earlier in this body.
    py::object nested(const char *name, py::object bases, const char *doc,
                      py::dict items = py::dict());
    // A nested enumeration with integer members in their order.
    py::object nested_enum(const char *name, py::object base, const char *doc,
                           std::initializer_list<EnumMember> members);
    // The shared port-status enumeration (NOT_CONNECTED ... COMM_ERROR with
    // `active`); each family nests a class of its own.
    py::object nested_port_status(py::object drv_enum);

    // Makes the class from the body and binds it under its name in `m`.
    py::object make(py::module_ &m, py::object bases, const char *doc);

private:
    const char *name_;
    py::object scope_;  // stands for the class while its body runs
    py::dict ns_;
};

// The static operations that name a family's classes. Each looks its class up
// by module-level name when it runs.
void def_names_class(py::handle cls, const char *op, const char *class_name);
// `driverName` giving a fixed text (a base driver's name).
void def_driver_name(py::handle cls, const char *text);
// `driverName` giving what `driverName` of the named base-driver class gives.
void def_driver_name_of(py::handle cls, const char *base_class);
// A static operation without parameters giving a constant number of seconds.
void def_seconds(py::handle cls, const char *op, double seconds);

// The port count a master reports, checked before anything is sized by it: an
// integer from 1 to 255 (an IO-Link master has at most 255 ports), else
// MasterMalfunctionException naming the master and the count.
py::ssize_t reported_port_count(py::handle master, py::handle count);

// Raise the time-out of a base driver for a device that needs more, keeping
// every other setting of the base driver (the host interfaces in use).
void raise_base_timeout(py::handle baseDrv, py::handle timeout);

}  // namespace brevant::pelvane
