// HTTP requests through the module-wide pool, file hashes, XML root names,
// line data search in web pages, module versions and traceback text.
#include "functions.hpp"

#include <unistd.h>

namespace brevant::ostrel_mod {

// ---------------------------------------------------------------------------
// HTTP

// The module-wide pool: no connect, read or status retries, up to three
// redirects, 10 s timeout. It belongs to the process that made it: a child
// made by fork holds its parent's, whose lock a thread of the parent may have
// held at the fork; the child forgets it (never clears or closes it: that
// takes the lock) and makes one of its own on first use.
py::object newHttpPool(py::object m) {
    py::object urllib3 = import("urllib3"_n);
    py::object retries = urllib3.attr("util"_n).attr("Retry"_n)("connect"_a = 0, "read"_a = 0,
                                                            "status"_a = 0, "redirect"_a = 3);
    py::object pool = urllib3.attr("PoolManager"_n)("timeout"_a = 10.0, "retries"_a = retries);
    m.attr("_http"_n) = pool;
    m.attr("_httpPid"_n) = py::int_(static_cast<long>(::getpid()));
    return pool;
}

py::object httpHere() {
    py::object m = self_module();
    py::object pid = attr_or(m, "_httpPid"_n, py::none());
    py::object pool = attr_or(m, "_http"_n, py::none());
    if (!pool.is_none() && pid.equal(py::int_(static_cast<long>(::getpid())))) return pool;
    return newHttpPool(m);
}

py::object readUrlNoException(py::object url, py::object method, py::kwargs kwargs) {
    return httpHere().attr("request"_n)(method, url, **kwargs);
}

py::object readUrl(py::object url, py::object method, py::kwargs kwargs) {
    py::object response = module_attr("readUrlNoException")(url, method, **kwargs);
    py::object status = response.attr("status"_n);
    if (!status.equal(py::int_(200)))
        raise_ostrel("RequestException",
                     percent("%d %s", py::make_tuple(status, response.attr("reason"_n))),
                     status);
    return response;
}

py::object postUrlNoException(py::object url, py::kwargs kwargs) {
    return module_attr("readUrlNoException")(url, "POST", **kwargs);
}

py::object postUrl(py::object url, py::kwargs kwargs) {
    return module_attr("readUrl")(url, "POST", **kwargs);
}

// ---------------------------------------------------------------------------
// Files and XML

py::object filesha256(py::object filename, py::object blockSize) {
    py::object digest = module_attr("hashlib").attr("sha256"_n)();
    py::object file = import("builtins"_n).attr("open"_n)(filename, "rb");
    try {
        // Never more than one block in memory, whatever the file's size.
        for (;;) {
            py::object block = file.attr("read"_n)(blockSize);
            if (!py::bool_(block)) break;
            digest.attr("update"_n)(block);
        }
    } catch (py::error_already_set &) {
        try {  // close, keeping the read error
            file.attr("close"_n)();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    file.attr("close"_n)();
    return digest.attr("digest"_n)();
}

namespace {

// The braced namespace at the start of a qualified name, or "".
py::object namespace_prefix(py::handle name) {
    py::object match = module_attr("re").attr("match"_n)(R"(\{.*\})", name);
    return match.is_none() ? py::object(py::str("")) : match.attr("group"_n)(0);
}

}  // namespace

py::object getRootNamespace(py::object element) {
    return namespace_prefix(element.attr("tag"_n));
}

py::object getRootSchema(py::object element) {
    for (auto name : py::iter(element.attr("attrib"_n))) {
        py::object prefix = namespace_prefix(name);
        if (py::reinterpret_borrow<py::object>(name).equal(prefix + py::str("schemaLocation")))
            return prefix;
    }
    return py::str("");
}

// ---------------------------------------------------------------------------
// Line data search

namespace {

Py_ssize_t find_in(py::handle text, py::handle sub, Py_ssize_t start = 0) {
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(sub.ptr()))
        throw py::type_error("find_line_data: lines, name, prefix and suffix must be str");
    Py_ssize_t pos = PyUnicode_Find(text.ptr(), sub.ptr(), start, PY_SSIZE_T_MAX, 1);
    if (pos == -2) throw py::error_already_set();
    return pos;
}

}  // namespace

py::object find_line_data(py::object lines, py::object name, py::object addLines,
                          py::object prefix, py::object suffix, py::object maxLines) {
    const Py_ssize_t n = py::len(lines);
    const Py_ssize_t add = index_arg(addLines), tries = index_arg(maxLines);
    const Py_ssize_t prefix_len = py::len(prefix);
    // Lines past the end of the page are simply not there: a name, prefix or
    // suffix found too close to the end means "not found", not an error.
    auto line = [&](Py_ssize_t i) { return lines[py::int_(i)]; };
    for (Py_ssize_t i = 0; i < n - add && i < n; ++i) {
        if (find_in(line(i), name) < 0) continue;
        for (Py_ssize_t j = 0; j < tries; ++j) {
            Py_ssize_t first = i + add + j;
            if (first >= n) break;
            py::object collected = line(first);
            Py_ssize_t p = find_in(collected, prefix);
            if (p < 0) continue;
            p += prefix_len;
            for (Py_ssize_t k = 0; k < tries; ++k) {
                Py_ssize_t end = find_in(collected, suffix, p);
                if (end >= 0)
                    return collected[py::slice(py::int_(p), py::int_(end), py::none())]
                        .attr("strip"_n)();
                Py_ssize_t next = first + k + 1;
                if (k + 1 >= tries || next >= n) break;
                collected = collected + line(next);
            }
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Module versions

py::object getModuleVersions(py::object modules) {
    py::object metadata = module_attr("importlib").attr("metadata"_n);
    py::object not_found = metadata.attr("PackageNotFoundError"_n);
    // The installed distribution's version, or None when there is none.
    auto installed = [&](py::handle dist) -> py::object {
        try {
            return metadata.attr("version"_n)(dist);
        } catch (py::error_already_set &e) {
            if (!e.matches(not_found)) throw;
            return py::none();
        }
    };
    py::object text = py::str("");
    for (auto entry : py::iter(modules)) {
        int truth = PyObject_IsTrue(entry.ptr());
        if (truth < 0) throw py::error_already_set();
        if (!truth) continue;
        py::object name, version;
        if (PyUnicode_Check(entry.ptr())) {
            name = py::reinterpret_borrow<py::object>(entry);
            version = installed(name);
            if (version.is_none()) continue;
        } else {
            name = entry.attr("__name__"_n);
            if (has_attr(entry, "__version__"_n)) {
                version = entry.attr("__version__"_n);
            } else {
                version = installed(name);
                if (version.is_none()) version = py::str("unknown");
            }
        }
        text = text + py::str(name) + py::str(" = ") + py::str(version) + py::str("\n");
    }
    return text;
}

py::object checkModuleVersion(py::object mod, py::object minVersion) {
    py::object parse = module_attr("packaging").attr("version"_n).attr("parse"_n);
    py::object found = mod.attr("__version__"_n);
    if (parse(found) < parse(minVersion)) {
        py::str message = py::str("Minimum required ") + py::str(mod.attr("__name__"_n)) +
                          py::str(" version is ") + py::str(minVersion) + py::str(". Found: ") +
                          py::str(found);
        import("builtins"_n).attr("print"_n)(message);
        raise(import("builtins"_n).attr("RuntimeError"_n), message);
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Traceback text

py::object format_exception(py::object e) {
    py::object tb_mod = module_attr("traceback");
    py::object etype, value, tb;
    if (PyExceptionInstance_Check(e.ptr())) {
        value = e;
        etype = py::type::of(e);
        tb = e.attr("__traceback__"_n);
    } else {
        py::tuple info = module_attr("sys").attr("exc_info"_n)();
        etype = info[0];
        value = info[1];
        tb = info[2];
    }
    // The call chain down to the handler that caught the exception, then the
    // traceback from that handler to the raise point.
    py::list parts;
    if (!tb.is_none()) {
        py::object caller = tb.attr("tb_frame"_n).attr("f_back"_n);
        if (!caller.is_none()) parts.attr("extend"_n)(tb_mod.attr("format_stack"_n)(caller));
        parts.attr("extend"_n)(tb_mod.attr("format_tb"_n)(tb));
    } else {
        parts.attr("extend"_n)(tb_mod.attr("format_stack"_n)());
    }
    parts.attr("extend"_n)(tb_mod.attr("format_exception_only"_n)(etype, value));
    py::object text = py::str("Traceback (most recent call last):\n") + py::str("").attr("join"_n)(parts);
    return text[py::slice(py::none(), py::int_(-1), py::none())];
}

}  // namespace brevant::ostrel_mod
