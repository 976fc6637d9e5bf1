"""Ostrel as loaded: imports, the HTTP pool, the classes of the registry layer,
and numpy as an optional package. (Loading itself: test_package.py.)"""
import importlib
import threading

import urllib3

from brevant.base import Ostrel as O
from support import run_python

IMPORTS = ["deque", "time", "datetime", "re", "hashlib", "threading", "array", "traceback",
           "sys", "json", "copy", "importlib", "packaging", "np", "prettytable", "urllib3",
           "_http"]
CLASSES = ["RepeatTimer", "DriverOptions", "CommonDriverManager", "Logger", "ErrorHandler",
           "NotImplementedAbstract", "NotImplementedYet", "TalvoxException"]


def test_names_in_their_order():
    names = list(vars(O))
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


def test_numpy_is_optional():
    try:
        import numpy
    except ImportError:
        assert O.np is None
    else:
        assert O.np is numpy
    assert run_python("""
        import sys
        sys.modules['numpy'] = None
        from brevant.base import Ostrel
        print(Ostrel.np, Ostrel.Logger.__name__)
    """) == "None Logger\n"


BLOCKER = """
    import importlib.abc, sys
    class Blocker(importlib.abc.MetaPathFinder):
        def __init__(self, name, error):
            self.name, self.error = name, error
        def find_spec(self, fullname, path, target=None):
            if fullname.split('.')[0] == self.name:
                raise self.error(f"No module named {fullname!r}")
"""


def test_other_numpy_failures_fail_the_load():
    assert run_python(BLOCKER + """
    sys.modules.pop('numpy', None)
    sys.meta_path.insert(0, Blocker('numpy', RuntimeError))
    try:
        import brevant.base.Ostrel
    except RuntimeError as e:
        print('failed:', e)
    """) == "failed: No module named 'numpy'\n"
