#include "ostrel.hpp"

namespace brevant::ostrel_mod {

void define_statistics(py::module_ &) {}

}  // namespace brevant::ostrel_mod
