#include "ostrel.hpp"

namespace brevant::ostrel_mod {

void define_logger(py::module_ &) {}

}  // namespace brevant::ostrel_mod
