#include "ostrel.hpp"

namespace brevant::ostrel_mod {

void define_driver_options(py::module_ &) {}

}  // namespace brevant::ostrel_mod
