"""The root enumerations: SubAccMode, MultiDataFunc, DrvEnum, DrvStrEnum."""
import enum
import pickle

import pytest

import brevant.base._PelvaneBase as P


class Mode(P.DrvEnum):
    """A port mode, as the master-driver enumerations derive from DrvEnum."""
    INACTIVE = 0
    OPERATE = 8
    PREOPERATE = 9


class Loose(P.DrvEnum):
    """An enumeration that accepts a further spelling and falls back to _fromStr."""
    ERROR = 3

    @classmethod
    def fromStr(cls, name):
        return cls.ERROR if name == "err" else cls._fromStr(name)


class Duration(P.DrvStrEnum):
    LIFETIME = "lifetime"
    ONCE = "once"


def test_drv_enum_members_print_as_names_and_compare_as_integers():
    assert str(Mode.OPERATE) == "OPERATE" and "%s" % Mode.OPERATE == "OPERATE"
    assert Mode.OPERATE == 8 and Mode.OPERATE.value == 8 and hash(Mode.OPERATE) == hash(8)
    assert Mode.OPERATE + 1 == 9 and isinstance(Mode.OPERATE, int)
    assert repr(Mode.OPERATE) == "<Mode.OPERATE: 8>"
    assert list(P.DrvEnum) == [] and issubclass(P.DrvEnum, enum.IntEnum)
    # Only the three operations, none of them taken for a member.
    assert [n for n in vars(P.DrvEnum) if n in ("__str__", "fromStr", "_fromStr")] == [
        "__str__", "fromStr", "_fromStr"]


@pytest.mark.parametrize("text", ["operate", "Operate", "OPERATE", "oPeRaTe"])
def test_from_str_ignores_case(text):
    assert Mode.fromStr(text) is Mode.OPERATE
    assert Mode._fromStr(name=text) is Mode.OPERATE


@pytest.mark.parametrize("cls,arg,message", [
    (Mode, " operate", "Mode ' operate' not defined"),
    (Mode, "operate ", "Mode 'operate ' not defined"),
    (Mode, "", "Mode '' not defined"),
    (Mode, "Unknown", "Mode 'Unknown' not defined"),
    (Mode, 8, "Mode '8' not defined"),
    (Mode, "8", "Mode '8' not defined"),
    (Mode, None, "Mode 'None' not defined"),
    (P.DrvEnum, "operate", "DrvEnum 'operate' not defined"),
])
def test_from_str_refuses(cls, arg, message):
    with pytest.raises(ValueError) as info:
        cls.fromStr(arg)
    assert str(info.value) == message
    # The failed lookup stays attached, as for an error raised while handling it.
    assert isinstance(info.value.__context__, (KeyError, AttributeError))
    assert info.value.__cause__ is None


class Interrupted(str):
    def upper(self):
        raise KeyboardInterrupt


def test_from_str_lets_ctrl_c_through():
    with pytest.raises(KeyboardInterrupt):
        Mode.fromStr(Interrupted("operate"))
    assert Mode.fromStr("operate") is Mode.OPERATE


def test_from_str_context_is_the_lookup_failure_even_inside_a_handler():
    try:
        raise OSError("outer")
    except OSError:
        with pytest.raises(ValueError) as info:
            Mode.fromStr("nope")
    assert isinstance(info.value.__context__, KeyError)


def test_from_str_reaches_overrides_through_the_class():
    assert Loose.fromStr("err") is Loose.ERROR
    assert Loose.fromStr("error") is Loose.ERROR
    with pytest.raises(ValueError, match="^Loose 'x' not defined$"):
        Loose.fromStr("x")


def test_derived_members_pickle():
    assert pickle.loads(pickle.dumps(P.HttpBaseDriver.ReqMode.REQ_POST)) is \
        P.HttpBaseDriver.ReqMode.REQ_POST
    assert pickle.loads(pickle.dumps(P.SubAccMode.DIRECT)) is P.SubAccMode.DIRECT


def test_drv_str_enum_prints_its_value():
    assert str(Duration.LIFETIME) == "lifetime"
    assert Duration("once") is Duration.ONCE
    assert list(P.DrvStrEnum) == [] and not issubclass(P.DrvStrEnum, int)


def test_sub_acc_mode_is_a_plain_enum():
    assert [(m.name, m.value) for m in P.SubAccMode] == [
        ("NONE", 0), ("DIRECT", 1), ("INDIRECT_RECORD", 2), ("INDIRECT_ARRAY", 3)]
    assert P.SubAccMode.DIRECT != 1 and P.SubAccMode.DIRECT.value == 1
    assert str(P.SubAccMode.DIRECT) == "SubAccMode.DIRECT"


def test_multi_data_func_flags():
    F = P.MultiDataFunc
    assert [(n, v) for n, v in vars(F).items() if n.isupper()] == [
        ("MASTER", 0), ("DEVICE", 1), ("RAW", 2), ("READ", 4), ("WRITE", 8),
        ("PROCESS_DATA", 16), ("READ_PROCESS_DATA", 20), ("WRITE_PROCESS_DATA", 24),
        ("DIGITAL_IO", 32), ("READ_DIGITAL_INPUT", 36), ("WRITE_DIGITAL_OUTPUT", 40),
        ("RW_MASK", 0xFC)]
    assert not issubclass(F, enum.Enum)
    assert F.READ_PROCESS_DATA & F.RW_MASK == 20
    assert (F.DEVICE + F.READ) & F.RW_MASK == F.READ
    assert F.RAW & F.RW_MASK == 0
