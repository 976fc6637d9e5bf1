// The IO-Link vendor-ID table of IoddMasterDriver: a process-wide cache of
// vendor ID -> vendor name, read from the packaged copy beside the package or
// a newer user copy, and refreshed by download.
//
// The cache lives in class attributes of IoddMasterDriver itself, whatever
// class the statics are called through; every step that may be overridden or
// patched (the single-copy reader, the HTTP pool) is looked up at call time.
#include "pelvanebase.hpp"

#include <string>

namespace brevant::pelvanebase {

namespace {

// The published table's address; its last path component names every copy.
constexpr const char *vendor_url = "https://io-link.com/share/Downloads/Vendor_ID_Table.xml";

// Namespace of DocumentInfo in the published table, independent of the
// namespace of the table's root element.
constexpr const char *document_ns = "{http://www.io-link.com/IODD/2010/10}";

const std::string download_failed = "Failed to download vendor ID table: ";

py::object master_class() { return global("IoddMasterDriver"); }

py::object os() { return global("os"); }

py::object join(py::handle a, py::handle b) { return os().attr("path"_n).attr("join"_n)(a, b); }

[[noreturn]] void raise_talvox(const std::string &text) { raise_ostrel("TalvoxException", text); }

// The file name of every copy: the last path component of the download
// address. It must be a plain name, since it is joined onto directories.
py::object vendor_file_name(py::handle cls) {
    py::object url = cls.attr("_vendorUrl"_n);
    py::object path = import("urllib.parse"_n).attr("urlsplit"_n)(url).attr("path"_n);
    auto name = py::str(path).cast<std::string>();
    name = name.substr(name.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("\\\0", 2)) != std::string::npos)
        raise_talvox("Vendor ID table address names no file: " + py::repr(url).cast<std::string>());
    return py::str(name);
}

// The directory of the packaged copy: the parent of the directory that holds
// this module, i.e. the package directory above brevant.base.
py::object packaged_dir() {
    auto path = os().attr("path"_n);
    return join(path.attr("dirname"_n)(pelvanebase().attr("__file__"_n)), py::str(".."));
}

// The directory that holds the user copy; none is set until the application
// assigns one.
py::object user_copy_path(py::handle cls) {
    py::object dir = cls.attr("_userDir"_n);
    if (dir.is_none())
        raise(py::handle(PyExc_TypeError),
              "IoddMasterDriver._userDir is not set: no directory for the user copy of the "
              "vendor ID table");
    return join(dir, vendor_file_name(cls));
}

// A decimal integer attribute of the table; `what` names it in the error.
py::object int_attribute(py::handle element, const char *attr, const std::string &what) {
    py::object text = element.attr("get"_n)(attr);
    if (py::isinstance<py::str>(text)) {
        if (PyObject *value = PyLong_FromUnicodeObject(text.ptr(), 10))
            return py::reinterpret_steal<py::object>(value);
        PyErr_Clear();
    }
    raise_talvox("Vendor ID file: " + what + " without a decimal " + attr + " (" +
                 py::repr(text).cast<std::string>() + ")");
}

// ---------------------------------------------------------------------------

py::object IoddMasterDriver__readVendorListEx(py::object file, py::object path) {
    py::object cls = master_class();
    if (!py::bool_(file)) {
        py::object dir = py::bool_(path) ? path : packaged_dir();
        file = join(dir, vendor_file_name(cls));
        if (!os().attr("path"_n).attr("exists"_n)(file).cast<bool>())
            return py::make_tuple(0, py::none());
    }
    py::object root = global("ElementTree").attr("parse"_n)(file).attr("getroot"_n)();
    std::string ns = py::str(ostrel().attr("getRootNamespace"_n)(root));

    py::object info = root.attr("find"_n)(py::str(std::string(document_ns) + "DocumentInfo"));
    if (info.is_none()) {
        // Tables that carry DocumentInfo in another namespace still name it so.
        py::list children(root);
        if (children.size() > 0) {
            py::object tag = children[0].attr("tag"_n);
            if (py::isinstance<py::str>(tag) && tag.attr("endswith"_n)("DocumentInfo").cast<bool>())
                info = children[0];
        }
        if (info.is_none()) raise_talvox("Could not find DocumentInfo in Vendor ID file");
    }
    py::object version = int_attribute(info, "Version", "DocumentInfo");

    py::dict table;
    auto name_path = py::str(ns + "ManufacturerInfo/" + ns + "ManufacturerName");
    for (py::handle maker : root.attr("findall"_n)(py::str(ns + "Manufacturer"))) {
        py::object id = int_attribute(maker, "ID", "Manufacturer");
        py::object name = maker.attr("find"_n)(name_path);
        if (name.is_none())
            raise_talvox("Vendor ID file: Manufacturer " + py::str(id).cast<std::string>() +
                         " without ManufacturerInfo/ManufacturerName");
        table[id] = name.attr("text"_n);
    }
    return py::make_tuple(version, table);
}

void IoddMasterDriver__readVendorList() {
    py::object cls = master_class();
    if (py::bool_(cls.attr("_vendors"_n))) return;
    py::object read = cls.attr("_readVendorListEx"_n);
    py::tuple packaged = read();
    py::object version = packaged[0], table = packaged[1];
    py::object dir = cls.attr("_userDir"_n);
    // Without a user directory the default would name the packaged copy again.
    if (py::bool_(dir)) {
        py::tuple user = read("path"_a = dir);
        py::object user_version = user[0];
        if (user_version > version) {
            version = user_version;
            table = user[1];
        }
    }
    cls.attr("_vendors"_n) = table;
    cls.attr("_vendorsVersion"_n) = version;
}

// Write `data` beside `target` and move it over `target` in one step, so a
// reader (or a failure half-way) never finds the user copy missing or partial.
void replace_atomically(py::handle target, py::handle data) {
    auto os_mod = os();
    auto path = os_mod.attr("path"_n);
    py::tuple made = global("tempfile").attr("mkstemp"_n)(
        "dir"_a = path.attr("dirname"_n)(target), "prefix"_a = ".vendor-table-", "suffix"_a = ".part");
    py::object fd = made[0], tmp = made[1];
    try {
        {
            py::object out = os_mod.attr("fdopen"_n)(fd, "wb");
            try {
                out.attr("write"_n)(data);
                out.attr("flush"_n)();
                os_mod.attr("fsync"_n)(out.attr("fileno"_n)());
            } catch (...) {
                out.attr("close"_n)();
                throw;
            }
            out.attr("close"_n)();
        }
        os_mod.attr("replace"_n)(tmp, target);
    } catch (py::error_already_set &) {
        // The caller gets the original error; the part file only gets removed.
        try {
            os_mod.attr("unlink"_n)(tmp);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

py::object IoddMasterDriver__updateVendorList(py::object checkOnly) {
    py::object cls = master_class();
    py::object name = vendor_file_name(cls);

    py::object response;
    try {
        response = ostrel().attr("_httpHere"_n)().attr("request"_n)("GET", cls.attr("_vendorUrl"_n));
    } catch (py::error_already_set &e) {
        if (!e.matches(global("urllib3").attr("exceptions"_n).attr("MaxRetryError"_n))) throw;
        raise_in_context(ostrel().attr("TalvoxException"_n),
                         py::str(download_failed + py::str(e.value()).cast<std::string>()), e);
    }
    // Only a complete answer can be a table; an error page is not installed.
    py::object status = response.attr("status"_n);
    if (!py::int_(200).equal(status))
        raise_talvox(download_failed + "HTTP status " + py::str(status).cast<std::string>());
    py::bytes body = response.attr("data"_n);

    // Parse the download from a directory of our own: a fixed name in the
    // shared temporary directory could be pre-created or swapped by another user.
    auto shutil = global("shutil");
    py::object tmpdir = global("tempfile").attr("mkdtemp"_n)("prefix"_a = "brevant-vendors-");
    py::object version;
    try {
        py::object downloaded = join(tmpdir, name);
        py::object out = import("builtins"_n).attr("open"_n)(downloaded, "wb");
        try {
            out.attr("write"_n)(body);
        } catch (...) {
            out.attr("close"_n)();
            throw;
        }
        out.attr("close"_n)();
        py::tuple read = cls.attr("_readVendorListEx"_n)("file"_a = downloaded);
        version = read[0];
    } catch (py::error_already_set &) {
        shutil.attr("rmtree"_n)(tmpdir, "ignore_errors"_a = true);
        throw;
    }
    shutil.attr("rmtree"_n)(tmpdir, "ignore_errors"_a = true);

    cls.attr("_readVendorList"_n)();
    bool newer = version > cls.attr("_vendorsVersion"_n);
    if (newer && !py::bool_(checkOnly)) {
        replace_atomically(user_copy_path(cls), body);
        cls.attr("_vendors"_n) = py::dict();
        cls.attr("_readVendorList"_n)();
    }
    return py::bool_(newer);
}

void IoddMasterDriver_clearVendorList() {
    py::object cls = master_class();
    // A new dictionary, so a thread still reading the old one keeps a whole table.
    cls.attr("_vendors"_n) = py::dict();
    cls.attr("_vendorsVersion"_n) = 0;
}

void IoddMasterDriver_deleteUserVendorList() {
    py::object path = user_copy_path(master_class());
    auto os_mod = os();
    if (os_mod.attr("path"_n).attr("exists"_n)(path).cast<bool>()) os_mod.attr("remove"_n)(path);
}

}  // namespace

void define_vendor_table(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver"_n);
    cls.attr("_userDir"_n) = py::none();
    cls.attr("_vendorUrl"_n) = vendor_url;
    cls.attr("_vendors"_n) = py::dict();
    cls.attr("_vendorsVersion"_n) = 0;
    def_static(cls, "_readVendorListEx", &IoddMasterDriver__readVendorListEx,
               py::arg("file") = py::none(), py::arg("path") = py::none());
    def_static(cls, "_readVendorList", &IoddMasterDriver__readVendorList);
    def_static(cls, "_updateVendorList", &IoddMasterDriver__updateVendorList,
               py::arg("checkOnly") = false);
    def_static(cls, "clearVendorList", &IoddMasterDriver_clearVendorList);
    def_static(cls, "deleteUserVendorList", &IoddMasterDriver_deleteUserVendorList);
}

}  // namespace brevant::pelvanebase
