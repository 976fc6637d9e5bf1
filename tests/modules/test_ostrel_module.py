"""Ostrel as loaded: imports, the HTTP pool, the classes of the registry layer,
and numpy as an optional package. (Loading itself: test_package.py.)"""
import importlib
import importlib.util
import subprocess
import sys
import textwrap
import threading

import urllib3

from brevant.base import Ostrel as O
from support import run_python


def run(code):
    """Run `code` in a fresh interpreter; returns (returncode, stdout, stderr)."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=60)
    return out.returncode, out.stdout, out.stderr

IMPORTS = ["deque", "time", "datetime", "re", "hashlib", "threading", "array", "traceback",
           "sys", "json", "copy", "importlib", "packaging", "prettytable", "urllib3",
           "_http"]
CLASSES = ["RepeatTimer", "DriverOptions", "CommonDriverManager", "Logger", "ErrorHandler",
           "NotImplementedAbstract", "NotImplementedYet", "TalvoxException"]


def test_names_in_their_order():
    # numpy is bound as `np` when first read, at whatever place that leaves it.
    names = [n for n in vars(O) if n != "np"]
    ours = [n for n in names if not (n.startswith("__") and n.endswith("__"))]
    assert ours[:len(IMPORTS)] == IMPORTS
    positions = [names.index(c) for c in CLASSES]
    assert positions == sorted(positions)
    assert names[-1] == "__test__" and O.__test__ == {}
    import collections
    import packaging
    assert O.deque is collections.deque and O.importlib.metadata and O.packaging is packaging
    assert O.packaging.version and O.urllib3 is urllib3


def test_http_pool():
    assert importlib.import_module("brevant.base.Ostrel")._http is O._http
    assert isinstance(O._http, urllib3.PoolManager)
    kw = O._http.connection_pool_kw
    assert kw["timeout"] == 10.0
    r = kw["retries"]
    assert (r.connect, r.read, r.status, r.redirect) == (0, 0, 0, 3)


def test_class_identity_and_state_after_load():
    for name in CLASSES:
        cls = getattr(O, name)
        assert (cls.__module__, cls.__qualname__) == ("brevant.base.Ostrel", name)
    assert O.CommonDriverManager.iodd is None
    assert issubclass(O.DriverOptions, dict) and issubclass(O.RepeatTimer, threading.Timer)
    assert O.Logger.__bases__ == (object,) and O.ErrorHandler.__bases__ == (object,)
    default = O.ErrorHandler()._logger
    assert default is O.ErrorHandler()._logger and type(default) is O.Logger
    assert default._logLevel == 0 and default._prefix == ""


def test_numpy_is_optional_and_bound_when_first_read():
    # Loading leaves numpy alone; `np` (and is_list) work without importing it
    # until `np` is read.
    rc, out, err = run("""
        import sys
        from brevant.base import Ostrel
        loaded = 'numpy' in sys.modules
        answers = Ostrel.is_list({}), Ostrel.is_list([1])
        loaded = loaded or 'numpy' in sys.modules
        try:
            import numpy
        except ImportError:
            numpy = None
        print(loaded, answers, 'np' in dir(Ostrel), Ostrel.np is numpy, 'np' in vars(Ostrel))
    """)
    assert rc == 0, err
    not_a_list = "False" if importlib.util.find_spec("numpy") else "None"
    assert out == f"False ({not_a_list}, True) True True True\n"
    rc, out, err = run("""
        import sys
        sys.modules['numpy'] = None
        from brevant.base import Ostrel
        print(Ostrel.np, Ostrel.is_list({}), Ostrel.Logger.__name__)
    """)
    assert (rc, out) == (0, "None None Logger\n"), err


BLOCKER = """
    import importlib.abc, sys
    class Blocker(importlib.abc.MetaPathFinder):
        def __init__(self, name, error):
            self.name, self.error = name, error
        def find_spec(self, fullname, path, target=None):
            if fullname.split('.')[0] == self.name:
                raise self.error(f"No module named {fullname!r}")
"""


def test_other_numpy_failures_reach_the_reader_of_np():
    rc, out, err = run(BLOCKER + """
    sys.modules.pop('numpy', None)
    sys.meta_path.insert(0, Blocker('numpy', RuntimeError))
    import brevant.base.Ostrel as O
    for _ in range(2):          # nothing is bound: every read tries again
        try:
            O.np
        except RuntimeError as e:
            print('failed:', e)
    try:
        O.nonesuch
    except AttributeError as e:
        print(e)
    """)
    assert rc == 0, err
    assert out.splitlines() == ["failed: No module named 'numpy'"] * 2 + [
        "module 'brevant.base.Ostrel' has no attribute 'nonesuch'"]


def test_ctrl_c_while_looking_for_numpy_reaches_the_caller():
    out = run_python("""
        import importlib.util
        from brevant.base import Ostrel
        find_spec = importlib.util.find_spec
        def interrupted(*args):
            importlib.util.find_spec = find_spec
            raise KeyboardInterrupt
        importlib.util.find_spec = interrupted
        try:
            Ostrel.is_list({})
        except KeyboardInterrupt:
            print('interrupted')
        print(Ostrel.is_list({}) in (False, None), Ostrel.is_list([1]))
    """)
    assert out == "interrupted\nTrue True\n"
