#include "ostrel.hpp"

namespace brevant::ostrel_mod {

void define_error_handler(py::module_ &) {}

}  // namespace brevant::ostrel_mod
