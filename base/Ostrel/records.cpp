#include "ostrel.hpp"

namespace brevant::ostrel_mod {

void define_records(py::module_ &) {}

}  // namespace brevant::ostrel_mod
