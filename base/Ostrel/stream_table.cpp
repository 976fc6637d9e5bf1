#include "ostrel.hpp"

namespace brevant::ostrel_mod {

void define_stream_table(py::module_ &) {}

}  // namespace brevant::ostrel_mod
