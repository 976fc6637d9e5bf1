// Module Ostrel: the utility module of the package.
#include "pyhelp.hpp"

using namespace brevant;

PYBIND11_MODULE(Ostrel, m) {
    warn_on_interpreter_mismatch(m);
    m.doc() = "Utility module: logging, errors, driver registry, options, records and statistics.";
}
