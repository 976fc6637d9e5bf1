import importlib
import subprocess
import sys


MODULES = ["Ostrel", "_PelvaneBase", "_Mirtane", "_Pelvane"]


def test_modules_import_from_installed_package():
    for name in MODULES:
        mod = importlib.import_module("brevant.base." + name)
        assert mod.__name__ == "brevant.base." + name
        # The tests run against the installed package, never the source tree.
        assert "site-packages" in mod.__file__ or "dist-packages" in mod.__file__


def test_load_order_imports_siblings_first():
    # Importing the last module alone loads the ones it depends on.
    code = ("import sys, brevant.base._Pelvane; "
            "print(' '.join(n for n in ('Ostrel','_PelvaneBase','_Mirtane') "
            "if 'brevant.base.' + n in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, timeout=60)
    assert out.stdout.split() == ["Ostrel", "_PelvaneBase", "_Mirtane"]


def test_same_module_object_on_reimport():
    import brevant.base.Ostrel as a
    b = importlib.import_module("brevant.base.Ostrel")
    assert a is b


def test_other_interpreter_version_only_warns():
    # Loaded by an interpreter that reports another version, each module warns
    # and still loads. What the modules import is loaded first, under the real
    # version, so only our own modules see the other one.
    listing = subprocess.run(
        [sys.executable, "-c", "import sys, brevant.base._Pelvane; print(' '.join("
         "n for n in sys.modules if not n.startswith('brevant')))"],
        capture_output=True, text=True, check=True, timeout=60).stdout.split()
    code = ("import sys, warnings, importlib\n"
            f"for n in {listing!r}:\n"
            "    try:\n        importlib.import_module(n)\n    except Exception:\n        pass\n"
            "class V(tuple):\n"
            "    major, minor = 3, 99\n"
            "sys.version_info = V((3, 99))\n"
            "warnings.simplefilter('always')\n"
            "import brevant.base._Pelvane\n"
            "print('loaded')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, timeout=60)
    assert out.stdout.strip() == "loaded"
    for name in MODULES:
        if name == "_Mirtane":
            # The simulation module words its warning in its own way.
            assert f"of module 'brevant.base.{name}' does not match runtime version 3.99" \
                in out.stderr
        else:
            assert f"module brevant.base.{name} was built for Python" in out.stderr
        assert "RuntimeWarning" in out.stderr
