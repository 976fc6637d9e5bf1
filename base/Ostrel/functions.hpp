// The module-level functions of Ostrel, bound by functions.cpp.
#pragma once

#include "helpers.hpp"

namespace brevant::ostrel_mod {

// Value and list tests, hex text, M-sequence capability (functions_values.cpp).
py::object equals(py::object obj1, py::object obj2);
py::object notequals(py::object obj1, py::object obj2);
py::object toHex(py::object arr, py::object pre);
py::object toHexDelim(py::object arr, py::object delim);
py::object is_list(py::object obj);
py::object is_int_list(py::object obj);
py::object is_str_list(py::object obj);
py::object is_list_none(py::object obj);
py::object parseMseqCapability(py::object mSeqCap, py::object pdIn, py::object pdOut);

// Matlab names and dictionary keys (functions_names.cpp).
py::object dict_depth(py::object d);
py::object matlabConvert(py::object args);
py::object dictRename(py::object adict, py::object old, py::object new_);
py::object dictRenameCapitals(py::object adict);
py::object dictReplace(py::object adict, py::object old, py::object new_, py::object strip);
py::object _convertToAscii(py::object aName);

// Requests, files, XML, pages, versions, tracebacks (functions_io.cpp).
py::object checkModuleVersion(py::object mod, py::object minVersion);
py::object postUrl(py::object url, py::kwargs kwargs);
py::object readUrl(py::object url, py::object method, py::kwargs kwargs);
py::object postUrlNoException(py::object url, py::kwargs kwargs);
py::object readUrlNoException(py::object url, py::object method, py::kwargs kwargs);
py::object newHttpPool(py::object m);
py::object httpHere();
py::object format_exception(py::object e);
py::object find_line_data(py::object lines, py::object name, py::object addLines,
                          py::object prefix, py::object suffix, py::object maxLines);
py::object filesha256(py::object filename, py::object blockSize);
py::object getRootNamespace(py::object element);
py::object getRootSchema(py::object element);
py::object getModuleVersions(py::object modules);

}  // namespace brevant::ostrel_mod
