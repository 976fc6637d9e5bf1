"""Loading the simulation driver module: imports, the class tree and the
once-per-process initialisation."""
import enum
import subprocess
import sys
import textwrap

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


def test_reimport_yields_the_loaded_module():
    classes = M.SimCore, M.SimBaseDriver
    serial = M.SimBaseDriver._masterSerial
    del sys.modules[MODULE]
    import brevant.base._Mirtane as again
    assert again is M and sys.modules[MODULE] is M
    assert (again.SimCore, again.SimBaseDriver) == classes
    assert again.SimBaseDriver._masterSerial == serial


def run_python(code, timeout=120):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_initialisation_of_another_module_object_is_refused():
    out = run_python(f"""
        import ctypes, types
        import {MODULE} as M
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        moddef = api.PyModule_GetDef(M)
        fresh = types.ModuleType("{MODULE}")
        try:
            api.PyModule_ExecDef(fresh, moddef)
        except RuntimeError as e:
            print(e)
        print(api.PyModule_ExecDef(M, moddef), M.SimCore is M.SimCore)
    """)
    assert out.splitlines() == [
        "Module '_Mirtane' has already been imported. Re-initialisation is not supported.",
        "0 True"]


def test_other_interpreter_version_warns_once():
    code = """
        import sys, warnings
        import brevant.base._PelvaneBase
        real = sys.version_info
        class Version(tuple):
            major, minor = real.major, real.minor + 1
        sys.version_info = Version(real)
        {body}
        sys.version_info = real
    """
    out = run_python(code.format(body="""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import brevant.base._Mirtane
        print(len(caught), caught[0].category.__name__)
        print(caught[0].message)
    """))
    major, minor = sys.version_info[:2]
    assert out.splitlines() == [
        "1 RuntimeWarning",
        f"compile time Python version {major}.{minor} of module '{MODULE}' does not match "
        f"runtime version {major}.{minor + 1}"]

    # Warnings made errors: no load, and nothing is left behind for the next import.
    out = run_python(code.format(body="""
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import brevant.base._Mirtane
        except RuntimeWarning:
            print("refused", "brevant.base._Mirtane" in sys.modules)
        sys.version_info = real
        import brevant.base._Mirtane as M
        print(M.SimCore.__name__)
    """))
    assert out.split() == ["refused", "False", "SimCore"]


def test_loads_only_with_bitstring():
    out = run_python("""
        import sys
        import brevant.base._PelvaneBase
        sys.modules['bitstring'] = None
        try:
            import brevant.base._Mirtane
        except ImportError as e:
            print(type(e).__name__, e.name)
        print('brevant.base._Mirtane' in sys.modules)
    """)
    assert out.split() == ["ModuleNotFoundError", "bitstring", "False"]
