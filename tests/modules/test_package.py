"""Loading the four modules: where they come from, their load order, a second
import, a re-initialisation, another interpreter version and a missing
required package. Each behaviour is one table over the modules; what only one
module does is tested in its own file."""
import importlib
import sys

import pytest

from support import run_python

# In load order.
MODULES = ["Ostrel", "_PelvaneBase", "_Mirtane", "_Pelvane"]
# The module each one needs loaded before it.
BEFORE = dict(zip(MODULES[1:], MODULES))
# A class each module defines.
CLASS = {"Ostrel": "Logger", "_PelvaneBase": "IoddBaseDriver", "_Mirtane": "SimCore",
         "_Pelvane": "Iq2UsbSerial"}
# The modules whose body runs once per process.
ONCE = ["_Mirtane", "_Pelvane"]


def full(name):
    return "brevant.base." + name


def test_modules_import_from_installed_package():
    for name in MODULES:
        mod = importlib.import_module(full(name))
        assert mod.__name__ == full(name)
        # The tests run against the installed package, never the source tree.
        assert "site-packages" in mod.__file__ or "dist-packages" in mod.__file__


def test_load_order_imports_siblings_first():
    # Importing the last module alone loads the ones it depends on.
    out = run_python("""
        import sys, brevant.base._Pelvane
        print(' '.join(n for n in ('Ostrel', '_PelvaneBase', '_Mirtane')
                       if 'brevant.base.' + n in sys.modules))
    """, timeout=60)
    assert out.split() == ["Ostrel", "_PelvaneBase", "_Mirtane"]


@pytest.mark.parametrize("name", MODULES)
def test_import_again_gives_the_loaded_module(name):
    mod = importlib.import_module(full(name))
    state = dict(vars(mod))
    again = importlib.import_module(full(name))
    assert again is mod and sys.modules[full(name)] is mod
    assert all(vars(again)[key] is value for key, value in state.items())


# (module, what its load built: read before and after the import)
REBUILT = [
    ("_Mirtane", lambda M, P: (M.SimCore, M.SimBaseDriver, M.SimBaseDriver._masterSerial)),
    ("_Pelvane", lambda V, P: (V.TmgMasterDriver, V.Iq2UsbSerial, P.IoddBaseDriver.globalStat,
                               len(V.TurckIpMasterDriver._masterEventsOwn[0]))),
]


@pytest.mark.parametrize("name,built", REBUILT, ids=[r[0] for r in REBUILT])
def test_taken_out_of_sys_modules_the_module_comes_back_unchanged(name, built):
    import brevant.base._PelvaneBase as P
    mod = importlib.import_module(full(name))
    before = built(mod, P)
    del sys.modules[full(name)]
    try:
        again = importlib.import_module(full(name))
    finally:
        sys.modules[full(name)] = mod
    assert again is mod
    after = built(again, P)
    assert all(a is b or a == b for a, b in zip(before, after))


@pytest.mark.parametrize("name", ONCE)
def test_initialisation_of_another_module_object_is_refused(name):
    out = run_python(f"""
        import ctypes, types
        import {full(name)} as M
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        moddef = api.PyModule_GetDef(M)
        fresh = types.ModuleType("{full(name)}")
        try:
            api.PyModule_ExecDef(fresh, moddef)
        except RuntimeError as e:
            print(e)
        print(vars(fresh).get("{CLASS[name]}"), api.PyModule_ExecDef(M, moddef))
    """)
    assert out.splitlines() == [
        f"Module '{name}' has already been imported. Re-initialisation is not supported.",
        "None 0"]


@pytest.fixture(scope="module")
def third_party():
    """What the modules import from outside the package."""
    return run_python("""
        import sys, brevant.base._Pelvane
        print(' '.join(n for n in sys.modules if not n.startswith('brevant')))
    """, timeout=60).split()


# The simulation module words its warning in its own way.
WARNING = {
    "_Mirtane": "compile time Python version {built} of module '{module}' does not match "
                "runtime version {running}",
}
BUILT_FOR = "module {module} was built for Python {built} but is loaded by Python {running}"


@pytest.mark.parametrize("name", MODULES)
def test_other_interpreter_version_warns_and_a_warning_made_an_error_refuses(name,
                                                                              third_party):
    # What the module imports is loaded first, under the real version, so
    # only the module itself sees the other one.
    code = f"""
        import importlib, sys, warnings
        for n in {third_party!r}:
            try:
                importlib.import_module(n)
            except Exception:
                pass
        if {BEFORE.get(name)!r}:
            importlib.import_module("brevant.base." + {BEFORE.get(name)!r})
        real = sys.version_info
        class Version(tuple):
            major, minor = real.major, real.minor + 1
        sys.version_info = Version(real)
    """ + "{body}"
    out = run_python(code.format(body=f"""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import {full(name)} as M
        print(len(caught), caught[0].category.__name__)
        print(caught[0].message)
        print(M.{CLASS[name]}.__name__)
    """))
    major, minor = sys.version_info[:2]
    text = WARNING.get(name, BUILT_FOR).format(module=full(name), built=f"{major}.{minor}",
                                               running=f"{major}.{minor + 1}")
    assert out.splitlines() == ["1 RuntimeWarning", text, CLASS[name]]

    # Refused: nothing is left behind, and the next import starts afresh.
    out = run_python(code.format(body=f"""
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import {full(name)}
        except RuntimeWarning:
            print("refused", "{full(name)}" in sys.modules)
        sys.version_info = real
        import {full(name)} as M
        print(M.{CLASS[name]}.__name__)
    """))
    assert out.split() == ["refused", "False", CLASS[name]]


# (module, required package, what its failed load leaves, what its load then builds)
MISSING = [
    ("Ostrel", "prettytable", None,
     "type(M._http).__name__, sorted(M.__test__), M.Logger.__name__"),
    ("Ostrel", "urllib3", None,
     "type(M._http).__name__, sorted(M.__test__), M.Logger.__name__"),
    ("_PelvaneBase", "psutil", None, "M.IoddBaseDriver.__name__"),
    ("_PelvaneBase", "getmac", None, "M.IoddBaseDriver.__name__"),
    ("_PelvaneBase", "icmplib", None, "M.IoddBaseDriver.__name__"),
    ("_Mirtane", "bitstring", None, "M.SimCore.__name__"),
    ("_Pelvane", "yaml", "P.IoddBaseDriver.globalStat",
     "len(M.driverlist), type(P.IoddBaseDriver.globalStat).__name__"),
]
OUTCOME = {"Ostrel": "PoolManager [] Logger", "_PelvaneBase": "IoddBaseDriver",
           "_Mirtane": "SimCore", "_Pelvane": "9 Statistics"}


@pytest.mark.parametrize("name,package,left,built", MISSING,
                         ids=[f"{r[0]}-{r[1]}" for r in MISSING])
def test_a_missing_required_package_fails_the_load_and_a_later_import_succeeds(
        name, package, left, built):
    out = run_python(f"""
        import importlib, sys
        if {BEFORE.get(name)!r}:
            importlib.import_module("brevant.base." + {BEFORE.get(name)!r})
        P = sys.modules.get("brevant.base._PelvaneBase")
        class Blocker:
            # Hides the package from the import system, as if it were not installed.
            def find_spec(self, fullname, path=None, target=None):
                if fullname.split('.')[0] == {package!r}:
                    raise ModuleNotFoundError(f"No module named {{fullname!r}}", name=fullname)
        for mod in list(sys.modules):
            if mod.split('.')[0] == {package!r}:
                del sys.modules[mod]
        blocker = Blocker()
        sys.meta_path.insert(0, blocker)
        try:
            import {full(name)}
        except ImportError as e:
            print(type(e).__name__, e.name)
        print("{full(name)}" in sys.modules)
        if {left!r}:
            print(eval({left!r}))
        sys.meta_path.remove(blocker)
        import {full(name)} as M
        print({built})
    """)
    expected = ["ModuleNotFoundError " + package, "False"]
    if left:
        expected.append("None")
    assert out.splitlines() == expected + [OUTCOME[name]]
