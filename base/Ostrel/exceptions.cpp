#include "ostrel.hpp"

namespace brevant::ostrel_mod {

void define_exceptions(py::module_ &) {}

}  // namespace brevant::ostrel_mod
