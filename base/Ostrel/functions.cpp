// The module-level functions of Ostrel, bound in the module's order with their
// default values and documentation texts.
#include "functions.hpp"

namespace brevant::ostrel_mod {

void define_functions(py::module_ &m) {
    using py::arg;

    def_function(m, "checkModuleVersion", &checkModuleVersion, arg("mod"), arg("minVersion"),
                 "Check module version");
    def_function(m, "equals", &equals, arg("obj1"), arg("obj2"), "Equals.");
    def_function(m, "notequals", &notequals, arg("obj1"), arg("obj2"), "Not equals.");
    def_function(m, "toHex", &toHex, arg("arr"), arg("pre") = "0x",
                 "Convert byte array to hex string '0x...'");
    def_function(m, "toHexDelim", &toHexDelim, arg("arr"), arg("delim") = "",
                 "Format bytes into hex format AB.CD.EF");
    def_function(m, "undefIfNone", &undefIfNone, arg("obj"),
                 "Returns x if not None, else 'undefined'");
    def_function(m, "dict_depth", &dict_depth, arg("d"), "Get depth of dictionary");
    def_function(m, "postUrl", &postUrl, arg("url"),
                 "Read URL with Post data\n\n"
                 ":raises RequestException: if status is not 200");
    def_function(m, "readUrl", &readUrl, arg("url"), arg("method") = "GET",
                 "Read URL\n\n"
                 ":raises RequestException: if status is not 200");
    def_function(m, "postUrlNoException", &postUrlNoException, arg("url"),
                 "Read URL with Post data without exception");
    def_function(m, "_httpHere", &httpHere,
                 "The module-wide HTTP pool manager of this process");
    def_function(m, "readUrlNoException", &readUrlNoException, arg("url"), arg("method") = "GET",
                 "Read URL without exception");
    def_function(m, "format_exception", &format_exception, arg("e"), "Return formated traceback");
    def_function(m, "is_list", &is_list, arg("obj"), "Is list?");
    def_function(m, "is_int_list", &is_int_list, arg("obj"), "Is list of integers or floats?");
    def_function(m, "is_str_list", &is_str_list, arg("obj"), "Is list of str?");
    def_function(m, "is_list_none", &is_list_none, arg("obj"), "Is list or None?");
    def_function(m, "matlabConvert", &matlabConvert, arg("args"),
                 "Convert Float to Int arguments for Matlab");
    def_function(m, "isMatlabNaming", &isMatlabNaming, arg("recordFieldNaming"),
                 "Check record field naming setup and return if is Matlab naming");
    def_function(m, "find_line_data", &find_line_data, arg("lines"), arg("name"), arg("addLines"),
                 arg("prefix"), arg("suffix"), arg("maxLines") = 3, "Find data in string line.");
    def_function(m, "filesha256", &filesha256, arg("filename"), arg("blockSize") = 1048576,
                 "Get sha256 of file.");
    def_function(m, "getRootNamespace", &getRootNamespace, arg("element"),
                 "Get name space of a root node");
    def_function(m, "getRootSchema", &getRootSchema, arg("element"), "Get schema of a root node");
    def_function(m, "getModuleVersions", &getModuleVersions, arg("modules"),
                 "Get module versions");
    def_function(m, "parseMseqCapability", &parseMseqCapability, arg("mSeqCap"), arg("pdIn"),
                 arg("pdOut"),
                 "Parse M-Sequence capability.\n\n"
                 ":returns: dict with 'IsduSupport' (bool), 'Operate' (dict) with 'type' "
                 "(str) and\n"
                 "    'IsduByteLength' (int), 'Preoperate' (dict) with 'type' (str),\n"
                 "    'IsduByteLength' (int) and 'MinRecoveryBitTime' (int)");
    def_function(m, "dictRename", &dictRename, arg("adict"), arg("old"), arg("new"),
                 "Rename matching dict keys");
    def_function(m, "dictRenameCapitals", &dictRenameCapitals, arg("adict"),
                 "Rename \"abcdEfgHij\" to \"Abcd Efg Hij\"");
    def_function(m, "dictReplace", &dictReplace, arg("adict"), arg("old"), arg("new"),
                 arg("strip") = py::none(), "Rename dict key sub strings");
    def_function(m, "_convertToAscii", &_convertToAscii, arg("aName"),
                 "Convert UTF8 to ASCII, i.e. replace \u00f6 with oe ...");
    def_function(m, "_dictMatlabReplace", &_dictMatlabReplace, arg("aDict"), arg("index") = false,
                 arg("dot") = false, "Dict field Matlab style replacing");
    def_function(m, "_convertMatlabFieldName", &_convertMatlabFieldName, arg("aName"),
                 arg("subIdx") = py::none(), arg("index") = false, arg("dot") = false,
                 "Convert field name to Matlab style");
}

}  // namespace brevant::ostrel_mod
