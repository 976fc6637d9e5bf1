#include "ostrel.hpp"

namespace brevant::ostrel_mod {

void define_functions(py::module_ &) {}

}  // namespace brevant::ostrel_mod
