"""DriverOptions: section names, sections, copies and defaults."""
import copy

import pytest

from brevant.base import Ostrel as O


def driver(name):
    return type(name.replace("-", ""), (), {"driverName": staticmethod(lambda: name)})


DRIVERS = [driver("Sim"), driver("TMG-IP")]


@pytest.fixture
def opts():
    return O.DriverOptions(DRIVERS, {"general": {"timeout": 1}, "tmg_ip": {"ports": [1, 2]}})


def test_class():
    assert issubclass(O.DriverOptions, dict)
    assert O.DriverOptions.__doc__.startswith("Driver options class for")
    assert O.DriverOptions.getValidNames.__doc__ == "Get valid names for driver options"
    assert O.DriverOptions.copy.__doc__.startswith("Copy driver options")
    assert O.DriverOptions.reset.__doc__.startswith("Reset driver options")
    assert "updateDriverOptions" in O.DriverOptions.reset.__doc__


def test_construction(opts):
    assert opts.getValidNames() == ("general", "Sim", "TMG-IP")
    assert opts.getValidNames() is opts._driverNames
    assert opts._lowerNames == ("general", "sim", "tmg-ip")
    assert dict(opts) == {"general": {"timeout": 1}, "TMG-IP": {"ports": [1, 2]}}
    assert type(opts._default) is O.DriverOptions and dict(opts._default) == dict(opts)
    only = O.DriverOptions([])
    assert only.getValidNames() == ("general",) and dict(only) == {}
    # The later of two keys that name one section wins.
    assert dict(O.DriverOptions(DRIVERS, {"sim": {"a": 1}, "SIM": {"a": 2}})) == {"Sim": {"a": 2}}


@pytest.mark.parametrize("content, error", [
    ({"general": {}, "xyz": {}}, ValueError),
    ({"general": {}, "Sim": []}, TypeError),
    ([("general", {})], TypeError),
])
def test_construction_fails_as_a_whole(content, error):
    with pytest.raises(error):
        O.DriverOptions(DRIVERS, content)
    with pytest.raises(TypeError):
        O.DriverOptions(DRIVERS, {}, {})


def test_name_matching(opts):
    section = opts["Sim"]
    for name in ("sim", "SIM", "sIm"):
        assert opts[name] is section
    for name in ("TMG_IP", "tmg-ip", "Tmg_Ip", "tMg-iP"):
        assert opts[name] is opts["TMG-IP"]
    assert list(opts) == ["general", "TMG-IP", "Sim"]
    for bad in ("TMG IP", "TMG", "TMG-IPX", " sim"):
        with pytest.raises(ValueError):
            opts[bad]
    with pytest.raises(ValueError) as info:
        opts["xyz"]
    assert str(info.value) == ("Invalid driver options name: 'xyz'. "
                               "Valid names are: ('general', 'Sim', 'TMG-IP')")
    with pytest.raises(ValueError) as info:
        O.DriverOptions([])["Sim"]
    assert str(info.value).endswith("Valid names are: ('general',)")
    with pytest.raises(ValueError):
        opts[5]


def test_first_read_creates_the_section_only_under_its_canonical_name():
    opts = O.DriverOptions(DRIVERS)
    assert "Sim" not in opts
    opts["sim"]["noZeroInit"] = True
    assert "Sim" in opts and opts.get("Sim") == {"noZeroInit": True}
    assert opts.get("sim") is None and "sim" not in opts


def test_writing(opts):
    section = {"a": 1}
    opts["sim"] = section
    assert dict.__getitem__(opts, "Sim") is section
    with pytest.raises(TypeError, match="^Invalid type. Driver options have to be dictionaries$"):
        opts["Sim"] = [1]
    with pytest.raises(ValueError):
        opts["xyz"] = [1]
    assert opts["Sim"] is section
    with pytest.raises(TypeError):
        O.DriverOptions._checkOptions(None)
    O.DriverOptions._checkOptions(opts)


def test_set_options_is_all_or_nothing(opts):
    before = dict(opts)
    for bad in ({"Sim": {}, "nope": {}}, {"Sim": {}, "general": 3}):
        with pytest.raises((ValueError, TypeError)):
            opts._setOptions(bad)
        assert dict(opts) == before
    opts._setOptions({"SIM": {"x": 1}})
    assert dict(opts) == {"Sim": {"x": 1}}


def test_reset_restores_the_defaults(opts):
    opts["general"]["timeout"] = 5
    opts["TMG-IP"]["ports"].append(3)
    opts["Sim"] = {"x": 1}
    opts.reset()
    assert dict(opts) == {"general": {"timeout": 1}, "TMG-IP": {"ports": [1, 2]}}
    opts["general"]["extra"] = 1
    opts.reset()
    assert dict(opts) == {"general": {"timeout": 1}, "TMG-IP": {"ports": [1, 2]}}


@pytest.mark.parametrize("duplicate", [O.DriverOptions.copy, copy.deepcopy])
def test_copies_share_nothing(opts, duplicate):
    twin = duplicate(opts)
    assert type(twin) is O.DriverOptions and dict(twin) == dict(opts)
    assert twin.getValidNames() == opts.getValidNames()
    twin["tmg_ip"]["ports"].append(9)
    twin["sim"]
    assert opts["TMG-IP"]["ports"] == [1, 2] and "Sim" not in opts
    opts["general"]["timeout"] = 7
    twin.reset()
    opts.reset()
    assert dict(twin) == dict(opts) == {"general": {"timeout": 1}, "TMG-IP": {"ports": [1, 2]}}


def test_plain_dict_operations_use_stored_keys(opts):
    assert opts.get("general") == {"timeout": 1} and opts.get("tmg_ip", "none") == "none"
    opts.update({"whatever": 1})
    assert "whatever" in opts
    assert opts.setdefault("Sim", {"y": 1}) == {"y": 1}
