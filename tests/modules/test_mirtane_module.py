"""The simulation driver module as loaded: imports, the class tree and its
class attributes. (Loading itself: test_package.py.)"""
import enum
import sys

import pytest

import brevant.base._Mirtane as M
import brevant.base._PelvaneBase as P

MODULE = "brevant.base._Mirtane"

CLASS_TREE = [
    ("SimBaseDriver", P.IoddBaseDriver, "IODD simulation base driver."),
    ("SimMasterCommon", P.IoddMasterDriver, "Simulation master common"),
    ("SimMasterCore", "SimMasterCommon", "IODD simulation master core."),
    ("SimMasterDriver", "SimMasterCommon", "IODD simulation master."),
    ("SimData", object, "Simulation data reader."),
    ("SimCommon", P.Pelvane, "Simulation device common"),
    ("SimCore", "SimCommon", "IODD Read / write simulation core"),
    ("Sim", "SimCommon", "IODD Read / write simulation class"),
]


@pytest.mark.parametrize("name,base,doc", CLASS_TREE, ids=[r[0] for r in CLASS_TREE])
def test_class_tree(name, base, doc):
    cls = getattr(M, name)
    base = getattr(M, base) if isinstance(base, str) else base
    assert isinstance(cls, type)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, MODULE)
    assert cls.__bases__ == (base,)
    assert cls.__doc__ == doc


def test_names_in_order():
    names = [n for n in vars(M) if not n.startswith("__")]
    assert names == ["IntEnum", "deque", "re", "zlib", "queue", "time", "json", "threading",
                     "struct", "os", "bitstring", "Ostrel", "MultiDataFunc", "SubAccMode",
                     "IoddBaseDriver", "CommonMasterDriver", "IoddMasterDriver", "Pelvane"] \
        + [row[0] for row in CLASS_TREE]
    assert M.IntEnum is enum.IntEnum and M.deque is sys.modules["collections"].deque
    assert M.os is sys.modules["os"] and M.bitstring is sys.modules["bitstring"]
    for name in ("Ostrel", "MultiDataFunc", "SubAccMode", "IoddBaseDriver",
                 "CommonMasterDriver", "IoddMasterDriver", "Pelvane"):
        assert getattr(M, name) is getattr(P, name)


def test_lines_of_inheritance():
    assert M.SimCore.__mro__ == (M.SimCore, M.SimCommon, P.Pelvane, object)
    assert M.SimMasterDriver.__mro__ == (M.SimMasterDriver, M.SimMasterCommon,
                                         P.IoddMasterDriver, object)
    assert not issubclass(M.SimMasterCore, P.CommonMasterDriver)
    assert not issubclass(M.Sim, P.CommonDrv)


def test_class_attributes():
    assert type(M.SimBaseDriver._masterSerial) is int
    std = P.IoddMasterDriver._isduErrors["STD"]
    assert M.SimMasterCommon.isduErrorsDef is std
    std[-12345] = "probe"
    try:
        assert M.SimMasterCommon.isduErrorsDef[-12345] == "probe"
    finally:
        del std[-12345]


def test_param_state():
    PS = M.SimCore.ParamState
    assert issubclass(PS, enum.IntEnum) and not issubclass(PS, P.DrvEnum)
    assert (PS.__qualname__, PS.__module__) == ("SimCore.ParamState", MODULE)
    assert PS.__doc__ == "Block parameter/data storage state."
    assert [(m.name, m.value) for m in PS] == [("INACTIVE", 0), ("UPLOAD", 1), ("DOWNLOAD", 2)]
    assert PS(1) is PS.UPLOAD and PS.INACTIVE == 0 and PS.DOWNLOAD == 2
    assert "ParamState" not in vars(M)


def test_ident_indexes_default_is_one_object():
    seen = []

    class Probe(M.SimCore):
        def getDeviceInfo(self, identIndexes=None, data=None):
            seen.append(identIndexes)
            return None

    probe = Probe.__new__(Probe)
    assert M.SimCore.matchIdentifier(probe, "x") is False
    assert M.SimCore.matchIdentifier(probe, "y") is False
    assert seen[0] == range(16, 25) and seen[0] is seen[1]
