"""IoddBaseDriver's option operations: effective options, copies, updates, value sets."""
import pytest

import brevant.base.Ostrel as Ostrel
import brevant.base._PelvaneBase as P

Base = P.IoddBaseDriver


class TmgIp(Base):
    driverName = staticmethod(lambda: "TMG-IP")


class Sim(Base):
    driverName = staticmethod(lambda: "Sim")


OPTS = {"general": {"timeout": 1, "retries": 5}, "TMG-IP": {"timeout": 2, "port": 1999},
        "tmg-ip": {"timeout": 3}, "Sim": {"timeout": 7, "ports": 8}}


@pytest.mark.parametrize("optionslist,drvs,expected", [
    # lower case beats the exact spelling, which beats "general"
    (OPTS, "TMG-IP", {"timeout": 3, "retries": 5, "port": 1999}),
    (OPTS, TmgIp, {"timeout": 3, "retries": 5, "port": 1999}),
    (OPTS, TmgIp(), {"timeout": 3, "retries": 5, "port": 1999}),
    ([OPTS], ["TMG-IP"], {"timeout": 3, "retries": 5, "port": 1999}),
    ([None, OPTS, {}], "TMG-IP", {"timeout": 3, "retries": 5, "port": 1999}),
    ([], "TMG-IP", {}),
    (OPTS, [], {}),
    (None, "TMG-IP", {}),
    # a later dictionary's "general" beats an earlier driver section
    ([OPTS, {"general": {"timeout": 0}}], "TMG-IP", {"timeout": 0, "retries": 5, "port": 1999}),
    # several drivers: "general" is merged again before each of them
    ({"general": {"timeout": 1}, "Sim": {"timeout": 7}, "TMG-IP": {"port": 1}},
     ["Sim", "TMG-IP"], {"timeout": 1, "port": 1}),
    # only the exact spelling and the wholly lower-case one count
    ({"general": {"a": 1}, "Tmg-Ip": {"a": 2}, "tmg_ip": {"a": 3}, "TMG_IP": {"a": 4}},
     "TMG-IP", {"a": 1}),
    # a tuple is one options dictionary, not a list of them: no such section here
    ({"general": {}, "x": {}}, ("TMG-IP",), None),
    # sections given as pairs merge as a dictionary would
    ({"general": [("timeout", 4)]}, "Sim", {"timeout": 4}),
])
def test_get_driver_options(optionslist, drvs, expected):
    if expected is None:
        with pytest.raises(AttributeError):     # a tuple has no driverName
            Base.getDriverOptions(optionslist, drvs)
        return
    result = Base.getDriverOptions(optionslist, drvs)
    assert result == expected
    assert Base.getDriverOptions(optionslist=optionslist, drvs=drvs) == expected


@pytest.mark.parametrize("section,error", [(None, TypeError), ("text", ValueError),
                                           (5, TypeError)])
def test_get_driver_options_refuses_a_section_that_is_no_dictionary(section, error):
    with pytest.raises(error):
        Base.getDriverOptions({"general": section}, "Sim")


def test_effective_options_share_values_but_not_sections():
    shared = [1, 2]
    opts = {"general": {"list": shared}}
    result = Base.getDriverOptions(opts, "Sim")
    result["list"].append(3)
    result["new"] = 1
    assert opts == {"general": {"list": [1, 2, 3]}}


def test_options_copy():
    assert Base.optionsCopy(None, timeout=3) == {"timeout": 3}
    assert Base.optionsCopy(options=None) == {}
    opts = {"general": {"timeout": 1}}
    copy = Base.optionsCopy(opts, extra=5)
    assert copy == {"general": {"timeout": 1}, "extra": 5}
    assert opts == {"general": {"timeout": 1}}
    assert copy["general"] is opts["general"], "a plain dictionary is copied shallowly"
    with pytest.raises(TypeError):
        Base.optionsCopy(opts, {"x": 1})


@pytest.mark.parametrize("options,drv,expected", [
    ({"general": {}}, "TMG-IP", {"general": {}, "TMG-IP": {"timeout": 9}}),
    ({"tmg-ip": {"port": 1}}, TmgIp, {"tmg-ip": {"port": 1, "timeout": 9}}),
    ({"TMG-IP": {"timeout": 1}, "tmg-ip": {}}, TmgIp(),
     {"TMG-IP": {"timeout": 9}, "tmg-ip": {}}),
])
def test_update_driver_options(options, drv, expected):
    section_before = dict(options)
    assert Base.updateDriverOptions(options, drv, {"timeout": 9}) is None
    assert options == expected
    for name, section in section_before.items():
        assert options[name] is section, "sections are updated in place"


def test_with_driver_options_objects():
    opts = Ostrel.DriverOptions([TmgIp, Sim])
    opts["general"] = {"timeout": 1}
    opts["tmg_ip"] = {"timeout": 2}           # stored under "TMG-IP"
    assert Base.getDriverOptions(opts, TmgIp) == {"timeout": 2}
    Base.updateDriverOptions(opts, "Sim", {"timeout": 5})
    assert Base.getDriverOptions(opts, "Sim") == {"timeout": 5}
    copy = Base.optionsCopy(opts, general={"timeout": 0})
    assert type(copy) is type(opts) and copy["general"] == {"timeout": 0}
    assert opts["general"] == {"timeout": 1}
    with pytest.raises(ValueError, match="Invalid driver options name"):
        Base.updateDriverOptions(opts, "REST-IP", {"timeout": 5})


VALUES = {0: "INPUT", 1: "OUTPUT", 2: "DIAGNOSTIC_INPUT", 3: "INVERTED_INPUT"}


@pytest.mark.parametrize("values,value,expected", [
    (VALUES, "input", 0),
    (VALUES, "INPUT", 0),
    (VALUES, "Inverted", 3),
    (VALUES, "diag", 2),
    (VALUES, 1, 1),
    (VALUES, "in", "not unique"),
    (VALUES, "analog", "not found"),
    (VALUES, 7, "not found"),
    (VALUES, "0", "not found"),             # names, not keys, are matched for texts
    ({2: "DIAGNOSTIC_INPUT", 3: "INVERTED_INPUT", 0: "INPUT"}, "input", "not unique"),
    ({0: "DIAG_A", 1: "DIAG_B"}, "diag", "not unique"),   # a false first key still counts
    ({5: "ONLY"}, "", 5),
    ({5: "A", 6: "B"}, "", "not unique"),
    ({5: "A", 6: ""}, "", 6),
    ({5: "", 6: "B"}, "", 5),
])
def test_get_set_value(values, value, expected):
    if expected == "not found":
        with pytest.raises(ValueError) as info:
            Base._getSetValue(values, value)
        assert str(info.value) == f"Value not found: '{value}'"
    elif expected == "not unique":
        with pytest.raises(Ostrel.DriverException) as info:
            Base._getSetValue(values, value)
        assert info.value.message == f"Value not unique: '{value}'"
    else:
        assert Base._getSetValue(values, value) == expected


def test_get_set_value_listing(capsys):
    assert Base._getSetValue(VALUES) is None
    listing = "0: INPUT\n1: OUTPUT\n2: DIAGNOSTIC_INPUT\n3: INVERTED_INPUT"
    assert capsys.readouterr().out == listing + "\n"
    assert Base._getSetValue(VALUES, "?", True) == listing
    assert Base._getSetValue({}, getStr=True) == ""
