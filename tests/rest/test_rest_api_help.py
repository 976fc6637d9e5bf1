"""The API description introspection of the REST command sets: the address
and schema primitives, the listing of the description's paths, and the help
texts, from a small description of the test's own and from the description
the package ships."""
import os
import time
import types

import pytest
import yaml

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv

C = pv.RestMasterDriver.RestMasterCommands


def shipped():
    path = os.path.join(os.path.dirname(os.path.abspath(pv.__file__)), "JSON_for_IO-Link.yaml")
    with open(path) as f:
        return yaml.safe_load(f)


def commands(fileTree, ownTree=None, cls=C):
    """A command set on a stand-in master that holds `ownTree` and whose base
    driver holds `fileTree`; no request is ever made."""
    master = types.SimpleNamespace(_tree=ownTree, _getStat=lambda port: None,
                                   baseDrv=types.SimpleNamespace(_tree=fileTree))
    return cls(master)


def ok(schema):
    return {"200": {"description": "ok", "content": {"application/json": {"schema": schema}}}}


REF = {"$ref": "#/components/schemas/PortConfig"}
DOC = {
    "info": {"title": "Own API", "version": "2.1.0"},
    "tags": [{"name": "a", "description": "first"}, {"name": "b", "description": "second"},
             {"name": "a", "description": "again"}],
    "paths": {
        "/gateway/identification": {
            "get": {"tags": ["a"], "summary": " Read it ", "description": "All of it",
                    "responses": ok({"type": "object"})}},
        "/gateway/identification/more": {"get": {"tags": ["b"]}},
        "/gateway/list": {
            "get": {"tags": ["b"], "parameters": [
                {"name": "top", "in": "query", "schema": {"type": "integer"}},
                {"$ref": "#/components/parameters/bottom"}],
                "responses": ok({"type": "array", "items": {"type": "string"}})},
            "post": {"tags": ["a"],
                     "parameters": [{"name": "name", "in": "query",
                                     "schema": {"type": "string"}},
                                    {"name": "id", "in": "path", "schema": {"type": "integer"}}],
                     "requestBody": {"content": {"application/json": {"schema": REF}}}}},
        "/masters/{masterNumber}/ports/{portNumber}/config": {
            "post": {"tags": ["a"], "requestBody": {"content": {"application/json": {
                "schema": REF, "example": {"mode": "IOLINK_AUTOSTART"}}}}}},
        "/masters/{masterNumber}/ports/{portNumber}/config/extra": {"get": {"tags": []}},
        "/devices/{deviceAlias}/x": {"delete": {"tags": ["a"], "summary": "Drop"}},
    },
    "components": {
        "parameters": {"bottom": {"name": "bottom", "in": "query",
                                  "schema": {"type": "integer"}}},
        "schemas": {
            "PortConfig": {"type": "object", "required": ["mode"], "properties": {
                "mode": {"type": "string", "description": "Port mode"},
                "cycleTime": {"type": "integer"}}},
            "A": {"$ref": "#/components/schemas/B"},
            "B": {"$ref": "#/components/schemas/C"},
            "C": {"type": "integer"},
            "Loop": {"$ref": "#/components/schemas/Loop"},
            "Nest": {"type": "object", "properties": {"self": {"$ref": "#/components/schemas/Nest"},
                                                      "n": {"type": "integer"}}},
        },
    },
}


# ---------------------------------------------------------------------------
# Primitives


@pytest.mark.parametrize("args, result", [
    (("gateway/identification", False, False, False), "/gateway/identification"),
    (("/status", False, False, False), "/status"),
    (("identification", False, True, False), "/masters/{masterNumber}/identification"),
    (("status", True, False, False), "/masters/{masterNumber}/ports/{portNumber}/status"),
    (("status", True, True, True), "/devices/{deviceAlias}/status"),
    (("", False, False, 1), "/devices/{deviceAlias}/"),
])
def test_help_addresses(args, result):
    assert C._getHelpAdr(*args) == result


@pytest.mark.parametrize("adr, result", [
    ("/a/set", ("/a", "post")), ("/a/post", ("/a", "post")), ("/a/get", ("/a", "get")),
    ("/x/delete", ("/x", "delete")), ("delete", ("", "delete")), ("/get", ("/get", None)),
    ("/a/GET", ("/a/GET", None)), ("/a/getter", ("/a/getter", None)), ("", ("", None)),
])
def test_operation_suffix(adr, result):
    assert C._isAdrSpec(adr) == result


def test_type_names_and_combinators():
    assert C._getTypeName({"type": "string", "enum": []}) == "string"
    assert C._getTypeName({"type": "string", "enum": ["x"]}) == "enum_string"
    assert C._getTypeName({"type": "integer", "enum": [1]}) == "integer"
    with pytest.raises(KeyError):
        C._getTypeName({"enum": ["x"]})
    assert C._isAnnot({"oneOf": []}) and not C._isAnnot({"type": "object", "properties": {}})
    assert C._annots == ("allOf", "oneOf", "anyOf")


ENUM = {"type": "string", "enum": ["a", "b", "b"], "default": "b"}


@pytest.mark.parametrize("args, text", [
    (("  ", "f", "string", ["g"], None), "  f: string *\n"),
    (("  ", "f", "string", ["f"], None), "  f: string\n"),
    (("  ", "f", "string", [], None), "  f: string\n"),
    (("  ", "f", "string", ["g"], False), "  f: string\n"),
    (("  ", "f", "string", ["g"], True), "  f: string *\n"),
    (("", "", "object", None, None), "object\n"),
    (("", "e", "enum_string", None, None, True, ENUM), "e: enum_string\n  - a\n  - b (default)\n  - b\n"),
    (("", "e", "enum_string", None, None, True, dict(ENUM, default="z")),
     "e: enum_string\n  - a\n  - b\n  - b\n"),
    (("", "n", "number", None, None, True, {"minimum": 0}), "n: number\n  min: 0\n"),
    (("", "n", "integer", None, None, True, {"minimum": 1, "maximum": 9}),
     "n: integer\n  min: 1, max: 9\n"),
    (("", "n", "integer", None, None, True, {"maximum": 9}), "n: integer\n  max: 9\n"),
    (("", "n", "integer", None, None, True, {}), "n: integer\n"),
    (("", "n", "integer", None, None, False, {"minimum": 1}), "n: integer\n"),
])
def test_field_lines(args, text):
    assert C._getSimpleInfo(*args) == text
    assert ENUM == {"type": "string", "enum": ["a", "b", "b"], "default": "b"}


def test_references():
    schemas = DOC["components"]["schemas"]
    assert C._getTreeRef(DOC, "#/components/schemas/C") == (schemas["C"], "`C`")
    assert C._getDef(DOC, {"$ref": "#/components/schemas/A"}) == (schemas["C"], "`A`")
    assert C._getDef(DOC, {"type": "integer"}) == ({"type": "integer"}, "")
    assert C._getParameters(DOC, []) is None and C._getParameters(DOC, None) is None
    with pytest.raises(KeyError):
        C._getTreeRef(DOC, "#/components/schemas/Missing")
    with pytest.raises(KeyError):
        C._getTreeRef(DOC, "nothing")


def test_loops_in_a_description_end_in_an_error():
    with pytest.raises(Ostrel.DriverException, match="nested too deeply"):
        C._getDef(DOC, {"$ref": "#/components/schemas/Loop"})
    nest = C._getSchema(DOC, {"schema": {"$ref": "#/components/schemas/Nest"}})
    with pytest.raises(Ostrel.DriverException, match="nested too deeply"):
        C._getTypeInfo(DOC, "n", nest, False, False, False)


def doubling(depth, paths=("/x",), big=None):
    """Schemas S0 ... S<depth>, each with two properties that refer to the
    next one: no loop and no deep nesting, but twice the help with every
    level. `big`: a description that every last schema carries."""
    schemas = {f"S{i}": {"type": "object", "properties": {
        name: {"$ref": f"#/components/schemas/S{i + 1}"} for name in ("a", "b")}}
        for i in range(depth)}
    schemas[f"S{depth}"] = {"type": "integer", "description": big}
    ops = {"get": {"tags": [], "responses": ok({"$ref": "#/components/schemas/S0"})}}
    return dict(DOC, paths={path: ops for path in paths}, components={"schemas": schemas})


EXPANSIONS = r"^REST API description: more than 20000 schemas to expand for one help$"


def test_help_work_is_bounded():
    start = time.monotonic()
    with pytest.raises(Ostrel.DriverException, match=EXPANSIONS):
        commands(doubling(24)).helpTree("x=", doPrint=False)
    assert time.monotonic() - start < 2
    # Counted over the whole help: each operation alone fits.
    wide = commands(doubling(10, paths=[f"/p{i}" for i in range(8)]))
    assert wide.helpTree("p1???", doPrint=False).count("\n") == 2047
    with pytest.raises(Ostrel.DriverException, match=EXPANSIONS):
        wide.helpTree("???", doPrint=False)
    # A help operation called on its own has its own budget.
    doc = doubling(24)
    with pytest.raises(Ostrel.DriverException, match=EXPANSIONS):
        C._getTypeInfo(doc, "x", C._getSchema(doc, {"schema": {"$ref": "#/components/schemas/S0"}}),
                       False, False, False)
    # Few schemas with a long text each.
    with pytest.raises(Ostrel.DriverException,
                       match=r"^REST API description: help text longer than 1048576 characters$"):
        commands(doubling(5, big="d" * 50000)).helpTree("x=#", doPrint=False)
    assert len(commands(doubling(5, big="d" * 50000)).helpTree("x=", doPrint=False)) < 5000


class Values(list):
    """Enumeration values that count how many of them the help has read."""
    taken = 0

    def __iter__(self):
        for value in list.__iter__(self):
            self.taken += 1
            yield value


class Value(str):
    """A value that records how much text the help copies to append it."""
    copied = 0

    def __radd__(self, left):
        Value.copied += len(left)
        return str.__add__(left, self)


def one_enum(values):
    return dict(DOC, paths={"/x": {"get": {"tags": [], "responses": ok(
        {"type": "string", "enum": values, "default": values[1]})}}})


def test_long_enumerations():
    # Too long for the budget: the help stops reading values as soon as the
    # text is past it.
    values = Values("value%05d" % i for i in range(80000))
    with pytest.raises(Ostrel.DriverException,
                       match=r"^REST API description: help text longer than 1048576 characters$"):
        commands(one_enum(values)).helpTree("x=", doPrint=False)
    line = len("    - value00000\n")
    assert values.taken * line <= (1 << 20) + line
    # Within it: all values, in order, each appended to its own line, not to
    # the whole text written so far.
    values = [Value("v%05d" % i) for i in range(60000)]
    Value.copied = 0
    text = commands(one_enum(values)).helpTree("x=", doPrint=False)
    lines = text.split("\n")
    assert lines[:4] == ["/x/get", "  Returns: enum_string", "    - v00000", "    - v00001 (default)"]
    assert lines[2:] == ["    - " + v + (" (default)" if i == 1 else "") for i, v in enumerate(values)]
    assert Value.copied < len(text)


def test_schema_summaries():
    array = {"type": "array", "items": {"type": "string"}, "schema": {"type": "integer"},
             "examples": {}, "example": [1], "description": "d"}
    assert C._getSchema(DOC, array) == ("string", {"type": "string"}, "d", [1], False)
    multi = {"schema": {"oneOf": [], "type": "string"}, "examples": {"x": 1}, "example": 2}
    assert C._getSchema(DOC, multi) == ("object", multi["schema"], None, {"x": 1}, True)
    with pytest.raises(KeyError):
        C._getSchema(DOC, {"type": "array"})
    assert C._getTypeInfo(DOC, "x", ("object", {}, None, {"a": 1}, True), True, True, True) == ""


def test_worked_example_of_a_body():
    body = DOC["paths"]["/masters/{masterNumber}/ports/{portNumber}/config"]["post"]
    tinfo = C._getSchema(DOC, body["requestBody"]["content"]["application/json"])
    assert C._getTypeInfo(DOC, "body", tinfo, True, True, False, 2) == (
        "  body: object\n"
        "    mode: string\n"
        "      # Port mode\n"
        "    cycleTime: integer *\n"
        "    *Example*:\n"
        "      {'mode': 'IOLINK_AUTOSTART'}\n")


COMBINED = {
    "oneOf": [{"type": "object", "required": ["a"], "properties": {"a": {"type": "string"}}},
              {"type": "object", "required": ["b"],
               "properties": {"b": {"type": "string"}, "c": {"type": "integer"}}},
              {"type": "string"}],
    "allOf": [{"type": "object", "properties": {"d": {"type": "boolean"}}}],
}


def test_combined_properties():
    assert C._getPropInfo(DOC, "p", COMBINED, ["x"], False, False, False, 2) == (
        "  p: object *\n"
        "    d: boolean\n"
        "    oneOf:\n"
        "      a: string\n"
        "      object\n"
        "        b: string\n"
        "        c: integer *\n"
        "      string\n")
    assert C._getPropInfo(DOC, "", COMBINED, None, False, False, False, 2) == (
        "  d: boolean\n"
        "  oneOf:\n"
        "    a: string\n"
        "    object\n"
        "      b: string\n"
        "      c: integer *\n"
        "    string\n")


def test_examples_are_pretty_printed():
    many = {"long": {"value": {"key%d" % i: "v" * 8 for i in range(5)}}, 2: [1]}
    assert C._getExampInfo("  ", many) == (
        "  *Examples*:\n"
        "    * long:\n"
        "      { 'value': { 'key0': 'vvvvvvvv',\n"
        "                   'key1': 'vvvvvvvv',\n"
        "                   'key2': 'vvvvvvvv',\n"
        "                   'key3': 'vvvvvvvv',\n"
        "                   'key4': 'vvvvvvvv'}}\n"
        "    * 2:\n"
        "      [1]\n")
    assert C._getExampInfo("", "text", False) == "*Example*:\n  'text'\n"


# ---------------------------------------------------------------------------
# Listing


def test_tree_listing_info_and_tags():
    cmd = commands(DOC)
    assert cmd.getTree() == list(DOC["paths"])
    assert cmd.getTree("gateway/identification") == [
        "/gateway/identification", "/gateway/identification/more"]
    assert cmd.getTree("config", port=True) == [
        "/masters/{masterNumber}/ports/{portNumber}/config",
        "/masters/{masterNumber}/ports/{portNumber}/config/extra"]
    with pytest.raises(ValueError, match="^Not found: /masters/{masterNumber}/ports/"
                                         "{portNumber}/nothing$"):
        cmd.getTree("nothing", port=True)
    assert cmd.getTreeInfo() == "Generic IO-Link Master REST API, Version 2.1.0"
    assert commands(None, DOC).getTreeInfo() == "Own API REST API, Version 2.1.0"
    assert commands(DOC, 0).getTreeInfo() == "Generic IO-Link Master REST API, Version 2.1.0"
    assert cmd.getTreeTags() == {"a": "again", "b": "second"}
    assert cmd._getTree() is DOC and commands(DOC, {"x": 1})._getTree() == {"x": 1}


def test_raw_listing():
    cmd = commands(DOC)
    adrs, summ, params, reqs, rets = cmd._rawGetTree("gateway/list", 0, 0, 0, None, None, 1, 0)
    assert (adrs, summ, params, reqs, rets) == (["/gateway/list"], None, None, None, None)
    # The first operation alone decides the filters at level 1.
    assert cmd._rawGetTree("gateway/list", 0, 0, 0, None, "a", 1, 0)[0] == []
    adrs, summ, params, reqs, rets = cmd._rawGetTree("gateway/list", 0, 0, 0, None, None, 2, 1)
    assert adrs == ["/gateway/list/get", "/gateway/list/post"]
    assert summ == [(None, None), (None, None)]
    assert [p["name"] for p in params[0]] == ["top", "bottom"]
    assert reqs[0] is None and reqs[1][0] == "object" and rets == [rets[0], None]
    assert rets[0][0] == "array"
    # An operation suffix names one path exactly.
    assert cmd._rawGetTree("gateway/list/post", 0, 0, 0, None, None, 2, 0)[0] == [
        "/gateway/list/post"]
    assert cmd._rawGetTree("gateway/post", 0, 0, 0, None, None, 2, 0)[0] == []
    adrs, summ = cmd._rawGetTree("gateway", 0, 0, 0, "object", None, 1, 1)[:2]
    assert adrs == ["/gateway/identification"] and summ == [(" Read it ", "All of it")]


# ---------------------------------------------------------------------------
# Help


@pytest.mark.parametrize("adr, kw, text", [
    ("gateway/list??", {},
     "/gateway/list/get(top: integer, bottom: integer): array\n"
     "/gateway/list/post(object, name: string)"),
    ("gateway/identification??#", {},
     "/gateway/identification/get: object\n"
     "  # Read it\n"
     "  # All of it\n"
     "/gateway/identification/more/get"),
    ("gateway/identification#", {},
     "/gateway/identification #  Read it \n"
     "  # All of it\n"
     "/gateway/identification/more\n"),
    ("config/post=", {"port": True},
     "/masters/{masterNumber}/ports/{portNumber}/config/post\n"
     "  Arguments: object\n"
     "    mode: string\n"
     "    cycleTime: integer *\n"
     "    *Example*:\n"
     "      {'mode': 'IOLINK_AUTOSTART'}"),
    ("config????", {"port": True},
     "/masters/{masterNumber}/ports/{portNumber}/config/post\n"
     "  Arguments: object\n"
     "    mode: string\n"
     "    cycleTime: integer *\n"
     "/masters/{masterNumber}/ports/{portNumber}/config/extra/get"),
    ("list/post???", {},
     "Error: Address \"list/post\" not found"),
    ("gateway/list/get???", {},
     "/gateway/list/get\n"
     "  Parameters:\n"
     "    top: integer\n"
     "    bottom: integer\n"
     "  Returns: array\n"
     "    string"),
    ("", {"tag": "b", "typeFilter": "array"}, "/gateway/list"),
    ("abc#?", {}, "Error: Address \"abc#\" not found"),
    ("x", {"device": True}, "/devices/{deviceAlias}/x"),
])
def test_help_texts(adr, kw, text):
    assert commands(DOC).helpTree(adr, doPrint=False, **kw) == text


def test_help_header_at_levels_above_one():
    text = commands(DOC).helpTree("??", tag="nothing", doPrint=False)
    assert text == ("# REST API Version: 2.1.0\n# * = optional\n# tags:\n"
                    "#   a: first\n#   b: second\n#   a: again")


def test_help_of_the_shipped_description(capsys):
    doc = shipped()
    cmd = commands(doc)
    assert cmd.helpTree() is None
    assert capsys.readouterr().out == "\n".join(doc["paths"]) + "\n"
    full = cmd.helpTree("??", doPrint=False)
    assert full.startswith("# REST API Version: 1.0.0\n# * = optional\n# tags:\n#   gateway: ")
    assert not full.endswith("\n")
    assert "\n/gateway/events/get(top: integer, bottom: integer): array\n" in full
    assert "\n/masters/{masterNumber}/ports/{portNumber}/configuration/post(object)\n" in full
    # Every operation of every path, with its details, renders.
    for path in doc["paths"]:
        assert cmd.helpTree(path + "=#", doPrint=False).startswith(path)
    assert cmd.helpTree("xyz??", doPrint=False) == 'Error: Address "xyz" not found'
    assert cmd.getTree("capabilities", port=True) == [
        "/masters/{masterNumber}/ports/{portNumber}/capabilities"]
    config = cmd.helpTree("configuration/post=", port=True, doPrint=False)
    assert "    mode: enum_string\n      - DEACTIVATED\n" in config
    assert "      - IOLINK_AUTOSTART (default)\n" in config
    assert "    vendorId: integer *\n      min: 0, max: 65535\n" in config


def test_help_documentation():
    doc = C.helpTree.__doc__
    assert doc.startswith("Help for REST parameters/commands tree access")
    assert "Supported REST API Versions: 1.0.0" in doc
    assert "None        -- if doPrint == True" in doc
    assert "help string -- if doPrint == False" in doc
    assert doc.rstrip().endswith("helpTree('capabilities', port=True)")
