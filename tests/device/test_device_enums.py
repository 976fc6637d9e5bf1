"""The event enumerations nested in Pelvane: members, the texts of the REST
interface, the master flag of raw events and the source predicates."""
import pytest

from brevant.base import _PelvaneBase as pb

Pv = pb.Pelvane
Type, Mode, Source, Instance = Pv.EventType, Pv.EventMode, Pv.EventSource, Pv.EventInstance


def test_members_in_order():
    assert [(m.name, m.value) for m in Instance] == [
        ("UNKNOWN", 0), ("PL", 1), ("DL", 2), ("AL", 3), ("APPLICATION", 4)]
    assert [(m.name, m.value) for m in Type] == [
        ("DEBUG", -1), ("INFO", 0), ("NOTIFICATION", 1), ("WARNING", 2), ("ERROR", 3),
        ("CRITICAL", 4), ("ALERT", 5), ("EMERGENCY", 6)]
    assert [(m.name, m.value) for m in Mode] == [
        ("SINGLE_SHOT", 1), ("DISAPPEARED", 2), ("APPEARED", 3)]
    assert [(m.name, m.value) for m in Source] == [
        ("DEVICE", 0), ("PORT", 1), ("MASTER", 2), ("GATEWAY", 3)]


def test_members_are_integers_that_print_as_names():
    assert Type.DEBUG < Type.INFO and Type.ERROR == 3 and hash(Type.ERROR) == hash(3)
    assert str(Mode.SINGLE_SHOT) == "SINGLE_SHOT"
    assert "%s/%d" % (Source.PORT, Source.PORT) == "PORT/1"
    assert {Type.WARNING: "w"}[2] == "w"


@pytest.mark.parametrize("cls,name,member", [
    (Type, "NOTICE", Type.NOTIFICATION),
    (Type, "notification", Type.NOTIFICATION),
    (Type, "info", Type.INFO),
    (Type, "Emergency", Type.EMERGENCY),
    (Mode, "APPEARS", Mode.APPEARED),
    (Mode, "appeared", Mode.APPEARED),
    (Mode, "DISAPPEARS", Mode.DISAPPEARED),
    (Mode, "SINGLESHOT", Mode.SINGLE_SHOT),
    (Mode, "single_shot", Mode.SINGLE_SHOT),
    (Source, "gateway", Source.GATEWAY),
    (Instance, "Application", Instance.APPLICATION),
])
def test_from_str(cls, name, member):
    assert cls.fromStr(name) is member


@pytest.mark.parametrize("cls,name", [
    (Type, "notice"),            # the interface's texts match exactly
    (Mode, "singleshot"),
    (Mode, "Appears"),
    (Mode, "APPEAR"),
    (Mode, "Repeated"),
    (Source, "NOTICE"),          # no other enumeration knows them
    (Instance, "APPEARS"),
    (Type, 3),                   # no text at all
])
def test_from_str_refuses(cls, name):
    with pytest.raises(ValueError) as info:
        cls.fromStr(name)
    assert str(info.value) == f"{cls.__name__} '{name}' not defined"


@pytest.mark.parametrize("value,member", [
    (0, Source.DEVICE), (False, Source.DEVICE), (None, Source.DEVICE), ("", Source.DEVICE),
    (b"", Source.DEVICE), (1, Source.MASTER), (5, Source.MASTER), (True, Source.MASTER),
    ("x", Source.MASTER), (-1, Source.MASTER),
])
def test_from_simple(value, member):
    assert Source.fromSimple(value) is member
    assert Source.DEVICE.fromSimple(value) is member     # static: no member is bound


def test_from_simple_passes_a_failing_truth_test_on():
    class Undecided:
        def __bool__(self):
            raise RuntimeError("undecided")

    with pytest.raises(RuntimeError, match="undecided"):
        Source.fromSimple(Undecided())


@pytest.mark.parametrize("member,is_master,has_port", [
    (Source.DEVICE, False, True),
    (Source.PORT, True, True),
    (Source.MASTER, True, False),
    (Source.GATEWAY, True, False),
])
def test_source_predicates(member, is_master, has_port):
    assert member.isMaster() is is_master
    assert member.hasPort() is has_port
