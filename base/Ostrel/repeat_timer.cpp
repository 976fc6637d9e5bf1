#include "ostrel.hpp"

namespace brevant::ostrel_mod {

void define_repeat_timer(py::module_ &) {}

}  // namespace brevant::ostrel_mod
