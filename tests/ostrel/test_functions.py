"""The module-level utility functions of Ostrel: list tests, hex text,
M-sequence capability, Matlab names, key renaming, file hashes, XML root names,
line data search, module versions, tracebacks, and the module's load without
numpy."""
import array
import collections
import hashlib
import types
import xml.etree.ElementTree as ET

import pytest

try:
    import numpy as np
except ImportError:          # numpy is optional
    np = None

from brevant.base import Ostrel as O
from support import run_python

FUNCTIONS = [
    ("checkModuleVersion", "Check module version"),
    ("equals", "Equals."),
    ("notequals", "Not equals."),
    ("toHex", "Convert byte array to hex string '0x...'"),
    ("toHexDelim", "Format bytes into hex format AB.CD.EF"),
    ("undefIfNone", "Returns x if not None, else 'undefined'"),
    ("dict_depth", "Get depth of dictionary"),
    ("postUrl", "Read URL with Post data"),
    ("readUrl", "Read URL"),
    ("postUrlNoException", "Read URL with Post data without exception"),
    ("readUrlNoException", "Read URL without exception"),
    ("format_exception", "Return formated traceback"),
    ("is_list", "Is list?"),
    ("is_int_list", "Is list of integers or floats?"),
    ("is_str_list", "Is list of str?"),
    ("is_list_none", "Is list or None?"),
    ("matlabConvert", "Convert Float to Int arguments for Matlab"),
    ("isMatlabNaming", "Check record field naming setup and return if is Matlab naming"),
    ("find_line_data", "Find data in string line."),
    ("filesha256", "Get sha256 of file."),
    ("getRootNamespace", "Get name space of a root node"),
    ("getRootSchema", "Get schema of a root node"),
    ("getModuleVersions", "Get module versions"),
    ("parseMseqCapability", "Parse M-Sequence capability."),
    ("dictRename", "Rename matching dict keys"),
    ("dictRenameCapitals", 'Rename "abcdEfgHij" to "Abcd Efg Hij"'),
    ("dictReplace", "Rename dict key sub strings"),
    ("_convertToAscii", "Convert UTF8 to ASCII, i.e. replace ö with oe ..."),
    ("_dictMatlabReplace", "Dict field Matlab style replacing"),
    ("_convertMatlabFieldName", "Convert field name to Matlab style"),
]


def test_functions_are_bound_in_order_with_their_documentation():
    names = list(vars(O))
    bound = [n for n in names if n in dict(FUNCTIONS)]
    assert bound == [n for n, _ in FUNCTIONS]
    # After the imports and the pool, before the first class.
    assert names.index("_http") < names.index("checkModuleVersion")
    assert names.index("_convertMatlabFieldName") < names.index("DeviceStatus")
    for name, doc in FUNCTIONS:
        assert getattr(O, name).__doc__.split("\n")[0] == doc


needs_numpy = pytest.mark.skipif(np is None, reason="numpy is not installed")
# What is_list answers for a non-list: False with numpy there, None without.
NO = False if np is not None else None


def test_module_loads_without_numpy():
    out = run_python("""
        import sys

        class NoNumpy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ImportError("no numpy here")

        sys.meta_path.insert(0, NoNumpy())
        from brevant.base import Ostrel as O
        print(O.np, O.is_list({}), O.is_list([1]), O.is_list_none(3), O.is_int_list("12"))
    """, timeout=60)
    assert out.split() == ["None", "None", "True", "None", "False"]


# ---------------------------------------------------------------------------
# Value and list tests

Point = collections.namedtuple("Point", "x y")
LISTS = [[], [1], (1,), Point(1, 2), range(3), {1}, array.array("d", [1.0]),
         memoryview(b"ab")]
NOT_LISTS = [{}, "ab", b"ab", bytearray(b"ab"), frozenset(), iter([]), 5, None]


@pytest.mark.parametrize("obj", LISTS)
def test_is_list_accepts(obj):
    assert O.is_list(obj) is True and O.is_list_none(obj) is True


@pytest.mark.parametrize("obj", NOT_LISTS)
def test_is_list_refuses(obj):
    assert O.is_list(obj) is NO
    assert O.is_list_none(obj) is (True if obj is None else NO)


def test_is_list_reads_np_at_each_call(monkeypatch):
    class ndarray:
        def __iter__(self):
            return iter([1, 2.5])

    monkeypatch.setattr(O, "np", types.SimpleNamespace(ndarray=ndarray))
    assert O.is_list(ndarray()) is True and O.is_int_list(ndarray()) is True
    assert O.is_list({}) is False and O.is_list_none(3) is False
    monkeypatch.setattr(O, "np", None)
    assert O.is_list({}) is None and O.is_list_none(3) is None
    assert O.is_list(ndarray()) is None and O.is_list([1]) is True


@needs_numpy
@pytest.mark.parametrize("obj, ints, strs", [
    (np.zeros((2, 2)) if np else None, False, False),   # rows never pass
    (np.array([1, 2]) if np else None, False, False),   # numpy ints are no interpreter ints
    (np.array([1.5, 2.5]) if np else None, True, False),  # numpy float64 derives from float
    (np.array(["a"]) if np else None, False, True),      # numpy str_ derives from str
])
def test_numpy_arrays(obj, ints, strs):
    assert O.is_list(obj) is True
    assert O.is_int_list(obj) is ints and O.is_str_list(obj) is strs
    assert (O.equals(np.array([1, 2]), np.array([1, 3])) == np.array([True, False])).all()


@pytest.mark.parametrize("obj, ints, strs", [
    ([True, 2, 3.5], True, False),
    ([1, "a"], False, False),
    ([], True, True),
    ((), True, True),
    (5, False, False),
    ("12", False, False),
    (memoryview(b"\x01\x02"), True, False),
    (b"\x01\x02", False, False),
    (["a", "b"], False, True),
    (["a", b"b"], False, False),
])
def test_typed_list_tests(obj, ints, strs):
    assert O.is_int_list(obj) is ints and O.is_str_list(obj) is strs


def test_equals_and_undefined():
    assert O.equals(1, 1.0) is True and O.notequals("a", "a") is False
    assert O.undefIfNone(None) == "undefined"
    for value in (0, False, ""):
        assert O.undefIfNone(value) is value
    with pytest.raises(TypeError):
        O.equals(1)
    with pytest.raises(TypeError):
        O.undefIfNone(obj=1, other=2)


# ---------------------------------------------------------------------------
# Hex text

@pytest.mark.parametrize("arr, delim, text", [
    (b"", "", ""),
    (b"\x01\x02\xff", ".", "01.02.FF"),
    (b"\x01\x02\xff", None, "0102FF"),
    (b"\xab", ".", "AB"),
    (bytearray(b"\x00\x0a"), " ", "00 0A"),
    ([1, 300], " ", "01 12C"),
    ((-1, 255), ":", "-1:FF"),
    (memoryview(b"\x10\x20"), "-", "10-20"),
    ([True, 2 ** 70], ".", "01.400000000000000000"),
    (b"\xab\xcd", "→", "AB→CD"),
])
def test_to_hex_delim(arr, delim, text):
    assert (O.toHexDelim(arr) if delim is None else O.toHexDelim(arr, delim)) == text


@pytest.mark.parametrize("arr, pre, text", [
    (b"", "0x", "0x"), (b"\x01\xab", "0x", "0x01AB"), (b"\x01\xab", "", "01AB"),
    ([10, 171, 255], "#", "#0AABFF")])
def test_to_hex(arr, pre, text):
    assert O.toHex(arr, pre) == text
    if pre == "0x":
        assert O.toHex(arr) == text


@pytest.mark.parametrize("call, error", [
    (lambda: O.toHexDelim([1.5]), ValueError), (lambda: O.toHexDelim(["a"]), ValueError),
    (lambda: O.toHexDelim([None]), TypeError), (lambda: O.toHexDelim(5), TypeError),
    (lambda: O.toHexDelim(b"\x01\x02", b"."), TypeError), (lambda: O.toHex(b"\x01", None), TypeError),
])
def test_hex_text_errors(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------------------
# M-sequence capability

def mseq(cap, pdIn=0, pdOut=0):
    r = O.parseMseqCapability(cap, pdIn, pdOut)
    return (r["IsduSupport"], r["Operate"]["type"], r["Operate"]["IsduByteLength"],
            r["Preoperate"]["type"], r["Preoperate"]["IsduByteLength"],
            r["Preoperate"]["MinRecoveryBitTime"])


@pytest.mark.parametrize("cap, pdIn, pdOut, expected", [
    (0x00, 0, 0, (False, "TYPE_0", 1, "TYPE_0", 1, 100)),
    (0x01, 0, 0, (True, "TYPE_0", 1, "TYPE_0", 1, 100)),
    (0x02, 0, 0, (False, "TYPE_1_2", 2, "TYPE_0", 1, 100)),
    (0x0C, 0, 0, (False, "TYPE_1_V", 8, "TYPE_0", 1, 100)),
    (0x0E, 0, 0, (False, "TYPE_1_V", 32, "TYPE_0", 1, 100)),
    (0x08, 0, 0, (False, None, None, "TYPE_0", 1, 100)),
    (0x10, 0, 0, (False, "TYPE_0", 1, "TYPE_1_2", 2, 100)),
    (0x20, 0, 0, (False, "TYPE_0", 1, "TYPE_1_V", 8, 210)),
    (0x30, 0, 0, (False, "TYPE_0", 1, "TYPE_1_V", 32, 550)),
    (0x0E, 4, 0, (False, "TYPE_1_1/1_2", 2, "TYPE_0", 1, 100)),
    (0x0E, 0, 3, (False, "TYPE_1_1/1_2", 2, "TYPE_0", 1, 100)),
    (0x0E, 1, 0, (False, "TYPE_2_1", 1, "TYPE_0", 1, 100)),
    (0xCF, 0, 0, (True, "TYPE_1_V", 32, "TYPE_0", 1, 100)),     # bits 6, 7 unread
    (0x31 | 0x0E, 2, 2, (True, "TYPE_2_7", 1, "TYPE_1_V", 32, 550)),
])
def test_mseq_capability(cap, pdIn, pdOut, expected):
    assert mseq(cap, pdIn, pdOut) == expected


@pytest.mark.parametrize("pdIn, pdOut, n", [
    (1, 0, 1), (2, 0, 2), (0, 1, 3), (0, 2, 4), (1, 1, 5), (2, 1, 6), (1, 2, 6), (2, 2, 7)])
def test_mseq_type2_numbers(pdIn, pdOut, n):
    assert mseq(0, pdIn, pdOut)[1:3] == ("TYPE_2_%d" % n, 1)


def test_mseq_result_layout_and_errors():
    r = O.parseMseqCapability(mSeqCap=1, pdIn=0, pdOut=0)
    assert list(r) == ["IsduSupport", "Operate", "Preoperate"]
    assert list(r["Operate"]) == ["type", "IsduByteLength"]
    assert list(r["Preoperate"]) == ["type", "IsduByteLength", "MinRecoveryBitTime"]
    for args in [(None, 0, 0), ("1", 0, 0), (1.0, 0, 0), (0, None, 1), (0, "1", 1)]:
        with pytest.raises(TypeError):
            O.parseMseqCapability(*args)
    with pytest.raises(TypeError):
        O.parseMseqCapability(0, 0)


# ---------------------------------------------------------------------------
# Matlab names

@pytest.mark.parametrize("given, default, index, dot", [
    ("Temperature (°C)", "Temperature_C", "Temperature_C", "Temperature_C"),
    ("Größe", "Groesse", "Groesse", "Groesse"),
    ("Überlauf-Zähler", "Ueberlauf_Zaehler", "Ueberlauf_Zaehler", "Ueberlauf_Zaehler"),
    ("café", "cafe", "cafe", "cafe"),
    ("Vendor ID", "Vendor_ID", "Vendor_ID", "Vendor_ID"),
    ("a____b", "a_b", "a_b", "a_b"),
    ("C:\\dir\\x", "C_dir_x", "C_dir_x", "C_dir_x"),
    ("Process Data In.Value", "Process_Data_In_Value", "Process_Data_In_Value",
     "Process_Data_In.Value"),
    ("123", "subIdx_123", "index_123", "subIdx_123"),
    ("007", "subIdx_007", "index_007", "subIdx_007"),
    ("1st value", "1st_value", "1st_value", "1st_value"),
    ("É", "", "", ""),
    ("___", "", "", ""),
    (5, "subIdx_5", "index_5", "subIdx_5"),
    (3.5, "3_5", "3_5", "3.5"),
    (None, "None", "None", "None"),
    ((16, 0), "index_16_0", "index_16_0", "index_16_0"),
    (("name", 1), "name_1", "name_1", "name_1"),
    ((1, 2, 3), "1_2_3", "1_2_3", "1_2_3"),
    ("  x  ", "x", "x", "x"),
    ("", "", "", ""),
    ("ñ\ud800x", "x", "x", "x"),          # a lone surrogate is just another character
])
def test_matlab_field_names(given, default, index, dot):
    assert O._convertMatlabFieldName(given) == default
    assert O._convertMatlabFieldName(given, index=True) == index
    assert O._convertMatlabFieldName(aName=given, dot=True) == dot


def test_subindex_fallback_for_names_in_other_scripts():
    assert O._convertMatlabFieldName("Temperatur", subIdx=3) == "Temperatur"
    assert O._convertMatlabFieldName("温度计", subIdx=3) == "subIdx_3"
    assert O._convertMatlabFieldName("温度计") == ""
    assert O._convertMatlabFieldName("温度", subIdx=3) == ""


def test_convert_to_ascii():
    assert O._convertToAscii("äöüÄÖÜßéèáà ÉÀñ") == "aeoeueAeOeUesseeaa ÉÀñ"
    with pytest.raises((AttributeError, TypeError)):
        O._convertToAscii(5)


def test_dict_matlab_replace():
    listed = [{"Größe": 1}]
    given = {"Vendor ID": 1, "Sub": {"Größe": 2}, (16, 0): 3, "List": listed}
    out = O._dictMatlabReplace(given)
    assert out == {"Vendor_ID": 1, "Sub": {"Groesse": 2}, "index_16_0": 3, "List": listed}
    assert list(out) == ["Vendor_ID", "Sub", "index_16_0", "List"]
    assert out["List"] is listed and list(given["Sub"]) == ["Größe"]
    assert O._dictMatlabReplace({"a b": 1, "a-b": 2}) == {"a_b": 2}
    assert O._dictMatlabReplace({"1": {"2": 0}}, index=True) == {"index_1": {"index_2": 0}}
    assert O._dictMatlabReplace({"a.b": 0}, dot=True) == {"a.b": 0}
    empty = {}
    assert O._dictMatlabReplace(empty) == {} and O._dictMatlabReplace(empty) is not empty
    assert type(O._dictMatlabReplace(collections.OrderedDict(a=1))) is dict
    with pytest.raises(AttributeError):
        O._dictMatlabReplace(None)
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        O._dictMatlabReplace(looped)


@pytest.mark.parametrize("naming, matlab", [
    ("matlab", True), ("Matlab", True), ("MATLAB", True), ("original", False), ("ORIGINAL", False)])
def test_is_matlab_naming(naming, matlab):
    assert O.isMatlabNaming(naming) is matlab


@pytest.mark.parametrize("naming", ["Raw", "", "matlab "])
def test_is_matlab_naming_refuses(naming):
    with pytest.raises(O.TalvoxException) as info:
        O.isMatlabNaming(naming)
    assert info.value.message == "Invalid record field naming: " + naming
    with pytest.raises(AttributeError):
        O.isMatlabNaming(None)


def test_matlab_convert():
    inner = [3.5, 4]
    assert O.matlabConvert((1.0, "x", 2.7, inner, True)) == (1, "x", 2, [3, 4], True)
    assert inner == [3, 4]
    same = (1, 2)
    assert O.matlabConvert(same) is same
    passed = [1.5, -2.7]
    assert O.matlabConvert(passed) == (1, -2) and passed == [1, -2]
    doubles = array.array("d", [1.0, 2.0])
    out = O.matlabConvert((doubles,))
    assert out == ([1, 2],) and all(type(v) is int for v in out[0])
    assert list(doubles) == [1.0, 2.0]
    with pytest.raises(ValueError):
        O.matlabConvert((float("nan"),))
    with pytest.raises(OverflowError):
        O.matlabConvert((float("inf"),))
    with pytest.raises(TypeError):
        O.matlabConvert(((1.5,),))


# ---------------------------------------------------------------------------
# Dictionary keys

@pytest.mark.parametrize("call, key, renamed", [
    (lambda d: O.dictReplace(d, "/", "_", "/"), "/x/y/", "x_y"),
    (lambda d: O.dictReplace(d, "/", "_", "/"), "a/b/c", "a_b_c"),
    (lambda d: O.dictReplace(d, "/", "_"), "/a/b/", "_a_b_"),
    (O.dictRenameCapitals, "abcdEfgHij", "Abcd Efg Hij"),
    (O.dictRenameCapitals, "vendorId", "Vendor Id"),
    (O.dictRenameCapitals, "firmwareRevision", "Firmware Revision"),
    (O.dictRenameCapitals, "productID", "Product ID"),
    (O.dictRenameCapitals, "HWRevision", "HW Revision"),
    (O.dictRenameCapitals, "ABCD", "AB CD"),
    (O.dictRenameCapitals, "aBc", "ABc"),
    (O.dictRenameCapitals, "x", "X"),
])
def test_key_renaming(call, key, renamed):
    value = object()
    given = {key: value}
    out = call(given)
    assert out == {renamed: value} and out[renamed] is value and list(given) == [key]


def test_dict_rename():
    info = {"Firmware Revision": "1.0", "Vendor Id": 26, "Serial Number": "S"}
    out = O.dictRename(info, ("Firmware Revision", "Vendor Id"), ("Firmware Version", "Vendor ID"))
    assert out == {"Firmware Version": "1.0", "Vendor ID": 26, "Serial Number": "S"}
    assert O.dictRename({"a": 1, "b": 2}, ("a", "b"), ("b", "a")) == {"b": 1, "a": 2}
    assert O.dictRename({"a": 1, "b": 2}, ("a",), ("b",)) == {"b": 2}
    assert O.dictRename({1: "x"}, [1], ["one"]) == {"one": "x"}
    with pytest.raises(IndexError):
        O.dictRename({"a": 1}, ("a",), ())


def test_renaming_errors_and_empty_dictionaries():
    for call in (lambda d: O.dictReplace(d, "/", "_"), O.dictRenameCapitals,
                 lambda d: O.dictRename(d, (), ())):
        assert call({}) == {}
        with pytest.raises(AttributeError):
            call(None)
    with pytest.raises(AttributeError):
        O.dictReplace({1: 2}, "/", "_")
    with pytest.raises(IndexError):
        O.dictRenameCapitals({"": 1})


@pytest.mark.parametrize("d, depth", [
    (None, 0), ([], 0), ("a", 0), ({}, 1), ({"a": 1, "b": 2.0}, 1), ({"a": {}}, 2),
    ({"a": [{"b": {}}]}, 1), ({"a": {"b": {"c": 1}}, "d": {}}, 3)])
def test_dict_depth(d, depth):
    assert O.dict_depth(d) == depth


def test_dict_depth_of_a_loop_is_a_recursion_error():
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        O.dict_depth(looped)


# ---------------------------------------------------------------------------
# File hash and XML root names

def test_filesha256(tmp_path):
    data = bytes(range(256)) * 1000
    f = tmp_path / "blob"
    f.write_bytes(data)
    digest = hashlib.sha256(data).digest()
    assert O.filesha256(str(f)) == digest and O.filesha256(f, blockSize=1) == digest
    assert O.filesha256(f, -1) == digest
    assert O.filesha256(f, 0) == hashlib.sha256(b"").digest()
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert O.filesha256(empty) == hashlib.sha256(b"").digest()
    with pytest.raises(FileNotFoundError):
        O.filesha256(tmp_path / "missing")


XSI = "http://www.w3.org/2001/XMLSchema-instance"


@pytest.mark.parametrize("tag, namespace", [
    ("{urn:n}Root", "{urn:n}"), ("Root", ""), ("{a}b}c", "{a}b}"), ("{a\n}b", ""), ("", "")])
def test_root_namespace(tag, namespace):
    assert O.getRootNamespace(ET.Element(tag)) == namespace


def test_root_schema():
    root = ET.fromstring(f'<Root xmlns="urn:n" xmlns:xsi="{XSI}" '
                         'xsi:schemaLocation="urn:n n.xsd"/>')
    assert O.getRootNamespace(root) == "{urn:n}"
    assert O.getRootSchema(root) == "{%s}" % XSI
    assert O.getRootSchema(ET.Element("Root", {"schemaLocation": "x"})) == ""
    assert O.getRootSchema(ET.Element("Root")) == ""
    first = ET.Element("Root", {"{a}schemaLocation": "1", "{b}schemaLocation": "2"})
    assert O.getRootSchema(first) == "{a}"
    with pytest.raises(TypeError):
        O.getRootNamespace(ET.Comment("c"))
    with pytest.raises(AttributeError):
        O.getRootSchema(None)


# ---------------------------------------------------------------------------
# Line data search

PAGE = ["<tr>", "<td>Web Version</td>", "<td class='v'> 1.4.2 </td>", "<td>Serial</td>",
        "<td class='v'>AB", "CD</td>", "</tr>"]


@pytest.mark.parametrize("args, found", [
    (("Web Version", 1, ">", "</td>"), "1.4.2"),
    (("Serial", 1, "'v'>", "</td>"), "ABCD"),          # suffix on the next line
    (("Version", 0, "<td class='v'>", "</td>"), "1.4.2"),
    (("", 0, "<td>", "</td>"), "Web Version"),          # an empty name is in every line
    (("Web Version", 7, ">", "<"), None),
    (("Web Version", 70, ">", "<"), None),
    (("Nowhere", 1, ">", "<"), None),
    (("Web Version", 1, "<td class='v'> 1.4.2 ", "</td>"), ""),
])
def test_find_line_data(args, found):
    assert O.find_line_data(PAGE, *args) == found


def test_find_line_data_moves_on_to_the_next_name():
    lines = ["Name", "a", "b", "c", "d", "Name", "<v>x</v>"]
    assert O.find_line_data(lines, "Name", 1, "<v>", "</v>") == "x"
    assert O.find_line_data(lines, "Name", 1, "<v>", "</v>", maxLines=1) == "x"
    assert O.find_line_data(["Name", "a<v>x", "y", "z</v>"], "Name", 1, "<v>", "</v>",
                            maxLines=2) is None


@pytest.mark.parametrize("lines", [
    ["<td>Web Version</td>"],                           # the value's line is past the end
    ["<td>Web Version</td>", "<td>1.4"],                # the suffix would be past the end
    ["x", "x", "Web Version", "<td>"],
])
def test_find_line_data_near_the_end_is_not_found(lines):
    assert O.find_line_data(lines, "Web Version", 1, "<td>", "</td>") is None


def test_find_line_data_errors():
    with pytest.raises(TypeError):
        O.find_line_data([1], "x", 0, "<", ">")
    with pytest.raises(TypeError):
        O.find_line_data(["x"], None, 0, "<", ">")
    with pytest.raises(TypeError):
        O.find_line_data(["x"], "x", 0, "<")


# ---------------------------------------------------------------------------
# Module versions

def fake_module(name, version=None):
    mod = types.ModuleType(name)
    if version is not None:
        mod.__version__ = version
    return mod


def test_get_module_versions():
    import urllib3
    from importlib.metadata import version
    assert O.getModuleVersions([]) == ""
    assert O.getModuleVersions([fake_module("psutil", "1.2.3")]) == "psutil = 1.2.3\n"
    text = O.getModuleVersions([None, "", "urllib3", "no-such-package-here",
                                fake_module("no_such_module_here"), fake_module("packaging")])
    assert text == ("urllib3 = %s\nno_such_module_here = unknown\npackaging = %s\n"
                    % (urllib3.__version__, version("packaging")))
    with pytest.raises(TypeError):
        O.getModuleVersions(5)


@pytest.mark.parametrize("found, minimum, ok", [
    ("2.0.0", "2.0.0", True), ("2.0.0rc1", "2.0.0", False), ("1.10", "1.9", True),
    ("1.9", "1.10", False)])
def test_check_module_version(found, minimum, ok, capsys):
    mod = fake_module("psutil", found)
    if ok:
        assert O.checkModuleVersion(mod, minimum) is None
        assert capsys.readouterr().out == ""
        return
    message = "Minimum required psutil version is %s. Found: %s" % (minimum, found)
    with pytest.raises(RuntimeError) as info:
        O.checkModuleVersion(mod, minVersion=minimum)
    assert str(info.value) == message and capsys.readouterr().out == message + "\n"


def test_check_module_version_errors():
    from packaging.version import InvalidVersion
    with pytest.raises(AttributeError):
        O.checkModuleVersion(fake_module("x"), "1.0")
    with pytest.raises(InvalidVersion):
        O.checkModuleVersion(fake_module("x", "not a version"), "1.0")


# ---------------------------------------------------------------------------
# Traceback text

def raising(message):
    def inner():
        raise KeyError(message) if message else ValueError()
    inner()


def handler(message):
    try:
        raising(message)
    except Exception as e:
        return O.format_exception(e)


def test_format_exception_reads_like_the_interpreters_report():
    text = handler("no such port")
    lines = text.split("\n")
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1] == "KeyError: 'no such port'" and not text.endswith("\n")
    frames = [line.strip() for line in lines if line.strip().startswith("File ")]
    names = [f.rsplit(" in ", 1)[1] for f in frames]
    # Outer frames down to the handler, once each, then the two deeper calls.
    assert names[-4:] == ["test_format_exception_reads_like_the_interpreters_report",
                          "handler", "raising", "inner"]
    assert names.count("handler") == 1


def test_format_exception_of_an_empty_message():
    assert handler("").split("\n")[-1] == "ValueError"
