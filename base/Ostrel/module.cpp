// Module Ostrel: the utility module of the package. It imports none of the
// other modules; they reach its names as attributes of this module object.
#include "ostrel.hpp"

using namespace brevant;
using namespace brevant::ostrel_mod;

BREVANT_MODULE(Ostrel, m) {
    m.doc() = "Utility module: logging, errors, driver registry, options, records and statistics.";

    // Imports, in order; all required but numpy.
    m.attr("deque"_n) = import("collections"_n).attr("deque"_n);
    for (const char *name : {"time", "datetime", "re", "hashlib", "threading", "array",
                             "traceback", "sys", "json", "copy"})
        m.attr(name) = import(name);
    import("importlib.metadata"_n);
    m.attr("importlib"_n) = import("importlib"_n);
    import("packaging.version"_n);
    m.attr("packaging"_n) = import("packaging"_n);
    // numpy (optional) is bound as `np` when first read: importing it costs
    // more than the rest of the module.
    bind_on_first_read(m, {{"np", "numpy"}});
    m.attr("prettytable"_n) = import("prettytable"_n);
    import("urllib3.util"_n);
    auto urllib3 = import("urllib3"_n);
    m.attr("urllib3"_n) = urllib3;

    // The module-wide HTTP pool (functions_io.cpp), made anew in a child.
    newHttpPool(m);

    define_functions(m);

    // Classes, each after its bases; Logger before ErrorHandler, whose default
    // logger is made from it.
    define_records(m);
    define_repeat_timer(m);
    define_stream_table(m);
    define_statistics(m);
    define_driver_options(m);
    define_driver_manager(m);
    define_logger(m);
    define_error_handler(m);
    define_exceptions(m);

    m.attr("__test__"_n) = py::dict();
}
