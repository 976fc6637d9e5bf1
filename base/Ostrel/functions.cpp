// The module-level functions of Ostrel, bound in the module's order with their
// default values and documentation texts.
#include "functions.hpp"

namespace brevant::ostrel_mod {

void define_functions(py::module_ &m) {
    // The documentation texts stand alone, without generated signatures.
    py::options options;
    options.disable_function_signatures();
    using py::arg;

    m.def("checkModuleVersion", &checkModuleVersion, arg("mod"), arg("minVersion"),
          "Check module version");
    m.def("equals", &equals, arg("obj1"), arg("obj2"), "Equals.");
    m.def("notequals", &notequals, arg("obj1"), arg("obj2"), "Not equals.");
    m.def("toHex", &toHex, arg("arr"), arg("pre") = "0x",
          "Convert byte array to hex string '0x...'");
    m.def("toHexDelim", &toHexDelim, arg("arr"), arg("delim") = "",
          "Format bytes into hex format AB.CD.EF");
    m.def("undefIfNone", &undefIfNone, arg("obj"), "Returns x if not None, else 'undefined'");
    m.def("dict_depth", &dict_depth, arg("d"), "Get depth of dictionary");
    m.def("postUrl", &postUrl, arg("url"),
          "Read URL with Post data\n\n"
          ":raises RequestException: if status is not 200");
    m.def("readUrl", &readUrl, arg("url"), arg("method") = "GET",
          "Read URL\n\n"
          ":raises RequestException: if status is not 200");
    m.def("postUrlNoException", &postUrlNoException, arg("url"),
          "Read URL with Post data without exception");
    m.def("readUrlNoException", &readUrlNoException, arg("url"), arg("method") = "GET",
          "Read URL without exception");
    m.def("format_exception", &format_exception, arg("e"), "Return formated traceback");
    m.def("is_list", &is_list, arg("obj"), "Is list?");
    m.def("is_int_list", &is_int_list, arg("obj"), "Is list of integers or floats?");
    m.def("is_str_list", &is_str_list, arg("obj"), "Is list of str?");
    m.def("is_list_none", &is_list_none, arg("obj"), "Is list or None?");
    m.def("matlabConvert", &matlabConvert, arg("args"),
          "Convert Float to Int arguments for Matlab");
    m.def("isMatlabNaming", &isMatlabNaming, arg("recordFieldNaming"),
          "Check record field naming setup and return if is Matlab naming");
    m.def("find_line_data", &find_line_data, arg("lines"), arg("name"), arg("addLines"),
          arg("prefix"), arg("suffix"), arg("maxLines") = 3, "Find data in string line.");
    m.def("filesha256", &filesha256, arg("filename"), arg("blockSize") = 1048576,
          "Get sha256 of file.");
    m.def("getRootNamespace", &getRootNamespace, arg("element"), "Get name space of a root node");
    m.def("getRootSchema", &getRootSchema, arg("element"), "Get schema of a root node");
    m.def("getModuleVersions", &getModuleVersions, arg("modules"), "Get module versions");
    m.def("parseMseqCapability", &parseMseqCapability, arg("mSeqCap"), arg("pdIn"), arg("pdOut"),
          "Parse M-Sequence capability.\n\n"
          ":returns: dict with 'IsduSupport' (bool), 'Operate' (dict) with 'type' (str) and\n"
          "    'IsduByteLength' (int), 'Preoperate' (dict) with 'type' (str),\n"
          "    'IsduByteLength' (int) and 'MinRecoveryBitTime' (int)");
    m.def("dictRename", &dictRename, arg("adict"), arg("old"), arg("new"),
          "Rename matching dict keys");
    m.def("dictRenameCapitals", &dictRenameCapitals, arg("adict"),
          "Rename \"abcdEfgHij\" to \"Abcd Efg Hij\"");
    m.def("dictReplace", &dictReplace, arg("adict"), arg("old"), arg("new"),
          arg("strip") = py::none(), "Rename dict key sub strings");
    m.def("_convertToAscii", &_convertToAscii, arg("aName"),
          "Convert UTF8 to ASCII, i.e. replace \u00f6 with oe ...");
    m.def("_dictMatlabReplace", &_dictMatlabReplace, arg("aDict"), arg("index") = false,
          arg("dot") = false, "Dict field Matlab style replacing");
    m.def("_convertMatlabFieldName", &_convertMatlabFieldName, arg("aName"),
          arg("subIdx") = py::none(), arg("index") = false, arg("dot") = false,
          "Convert field name to Matlab style");
}

}  // namespace brevant::ostrel_mod
