// Module Ostrel: the definition steps of the module body, one per source file,
// called by module.cpp in the order in which the module binds its names.
#pragma once

#include "pyhelp.hpp"

namespace brevant::ostrel_mod {

void define_functions(py::module_ &m);       // functions.cpp: the module-level utility functions
py::object newHttpPool(py::object m);        // functions_io.cpp: the module-wide HTTP pool, made anew
void define_records(py::module_ &m);         // records.cpp: DeviceStatus ... MasterCommands
void define_repeat_timer(py::module_ &m);    // repeat_timer.cpp: RepeatTimer
void define_stream_table(py::module_ &m);    // stream_table.cpp: ProcessDataStreamTable
void define_statistics(py::module_ &m);      // statistics.cpp: Stat ... ConnStatistics
void define_driver_options(py::module_ &m);  // driver_options.cpp: DriverOptions
void define_driver_manager(py::module_ &m);  // driver_manager.cpp: CommonDriverManager
void define_logger(py::module_ &m);          // logger.cpp: Logger
void define_error_handler(py::module_ &m);   // error_handler.cpp: ErrorHandler
void define_exceptions(py::module_ &m);      // exceptions.cpp: the exception tree

// Small tools shared by the sources of this module (defined in exceptions.cpp).

// The text form of a value as an f-string shows it: format(value, "").
py::str text_form(py::handle value);

// Raise `error` again, as the statement `raise error` does: an exception
// object is raised itself, an exception class is instantiated, anything else
// is a TypeError.
[[noreturn]] void raise_again(py::handle error);

}  // namespace brevant::ostrel_mod
