"""Bound functions behave like functions written in Python: every one has its
signature, and a call that does not fit raises the interpreter's own TypeError
without looking at the arguments (a driver's text form may ask its master)."""
import inspect
import types

import pytest

from brevant.base import Ostrel, _Mirtane, _Pelvane, _PelvaneBase
from brevant.base import _selftest as st
from peers.ip_families import (  # noqa: F401  (fixtures)
    logger, loopback_interfaces, manager)
from rest_fixtures import drv, fake, master  # noqa: F401  (fixtures)
from support import run_python

MODULES = (Ostrel, _PelvaneBase, _Mirtane, _Pelvane)
VAR_POSITIONAL = inspect.Parameter.VAR_POSITIONAL


def ours(f):
    """A function bound by the helpers (pybind11 keeps its record as __self__)."""
    return (isinstance(f, types.BuiltinFunctionType)
            and type(f.__self__).__name__.startswith("pybind11_detail_function_record"))


def bound_functions():
    """(where, function, leading parameter) of every bound function of the modules."""
    found = []

    def walk(scope, module, seen):
        for name, value in list(vars(scope).items()):
            if isinstance(value, type) and value.__module__ == module and value not in seen:
                seen.add(value)
                walk_class(value)
                walk(value, module, seen)

    def walk_class(cls):
        for name, value in vars(cls).items():
            where = f"{cls.__module__}.{cls.__qualname__}.{name}"
            if isinstance(value, property):
                found.extend((where, f, "self") for f in (value.fget, value.fset) if ours(f))
            elif isinstance(value, staticmethod) and ours(value.__func__):
                found.append((where, value.__func__, None))
            elif isinstance(value, classmethod) and ours(value.__func__):
                found.append((where, value.__func__, "cls"))
            elif ours(getattr(value, "__func__", None)):      # an instance method
                found.append((where, value.__func__, "self"))
                if name == "__init__":                         # the class takes its signature
                    found.append((f"{cls.__module__}.{cls.__qualname__}", cls, None))

    for module in MODULES:
        found += [(f"{module.__name__}.{name}", f, None)
                  for name, f in vars(module).items() if ours(f)]
        walk(module, module.__name__, set())
    return found


def test_every_bound_function_has_its_signature():
    functions = bound_functions()
    assert len(functions) > 1000
    wrong = []
    for where, f, first in functions:
        try:
            sig = inspect.signature(f)
        except (ValueError, TypeError) as e:
            wrong.append(f"{where}: {e}")
            continue
        params = list(sig.parameters)
        starred = params[:1] and sig.parameters[params[0]].kind == VAR_POSITIONAL
        if first and params[:1] != [first] and not starred:
            wrong.append(f"{where}: first parameter {params[:1]}, not {first!r}")
        if any(p.startswith("arg") and p[3:].isdigit() for p in params):
            wrong.append(f"{where}: unnamed parameters {params}")
        if f.__doc__ and f.__doc__.startswith(f.__name__ + "("):
            wrong.append(f"{where}: the signature shows in __doc__")
    assert wrong == []


def test_signature_parameters_kinds_defaults_and_docs():
    sig = inspect.signature(st.Greeter.scaled)
    assert str(sig) == "(self, factor, offset=0, *args, unit='m', **kwargs)"
    assert st.Greeter.scaled.__doc__ == "Scale, with every kind of parameter."
    assert str(inspect.signature(st.Greeter("a").scaled)) == (
        "(factor, offset=0, *args, unit='m', **kwargs)")
    assert str(inspect.signature(st.Greeter.__init__)) == "(self, name='world')"
    assert str(inspect.signature(st.Greeter)) == "(name='world')"      # the class itself
    assert str(inspect.signature(type("Polite", (st.Greeter,), {}))) == "(name='world')"
    assert str(inspect.signature(st.Greeter.make)) == "(name)"            # bound to the class
    assert str(inspect.signature(st.Greeter.twice)) == "(x)"
    assert str(inspect.signature(st.Greeter.loud.fset)) == "(self, value)"
    assert str(inspect.signature(st.log)) == "(level, fmt, *args)"
    # Real methods, as their callers know them.
    md = _PelvaneBase.IoddMasterDriver
    assert str(inspect.signature(md.read)) == (
        "(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)")
    assert str(inspect.signature(md.getIdentName)) == "(index, var=None)"
    # An enumeration member as default is named, and inspect reads it back.
    assert inspect.signature(md.setPortConfig).parameters["dsCfg"].default is (
        md.DataStorageCfg.DISABLED)
    assert str(inspect.signature(Ostrel.toHex)) == "(arr, pre='0x')"
    assert Ostrel.toHex.__doc__ == "Convert byte array to hex string '0x...'"


G = st.Greeter


@pytest.mark.parametrize("call, text", [
    (lambda: G("a").scaled(), "Greeter.scaled() missing 1 required positional argument: 'factor'"),
    (lambda: G.scaled(), "Greeter.scaled() missing 2 required positional arguments: "
                         "'self' and 'factor'"),
    (lambda: G("a").scaled(1, factor=2), "Greeter.scaled() got multiple values for argument "
                                         "'factor'"),
    (lambda: G("a").greet(1), "Greeter.greet() takes 1 positional argument but 2 were given"),
    (lambda: G("a", "b"), "Greeter.__init__() takes from 1 to 2 positional arguments but 3 were "
                          "given"),
    (lambda: G(nom="a"), "Greeter.__init__() got an unexpected keyword argument 'nom'"),
    (lambda: G.twice(), "Greeter.twice() missing 1 required positional argument: 'x'"),
    (lambda: G().tagged("a", "?"), "Greeter.tagged() takes 2 positional arguments but 3 were "
                                   "given"),
    (lambda: G.make(), "Greeter.make() missing 1 required positional argument: 'name'"),
    (lambda: G.make("a", "b"), "Greeter.make() takes 2 positional arguments but 3 were given"),
    (lambda: G.loud.fset(G()), "Greeter.loud() missing 1 required positional argument: 'value'"),
    (lambda: st.Color.RED.describe(1), "Color.describe() takes 1 positional argument but 2 "
                                       "were given"),
    (lambda: st.log(), "log() missing 2 required positional arguments: 'level' and 'fmt'"),
    (lambda: Ostrel.toHex(), "toHex() missing 1 required positional argument: 'arr'"),
    (lambda: Ostrel.toHex(b"", "", ""), "toHex() takes from 1 to 2 positional arguments but 3 "
                                        "were given"),
    (lambda: _PelvaneBase.IoddMasterDriver.getIdentName(var=1),
     "IoddMasterDriver.getIdentName() missing 1 required positional argument: 'index'"),
    (lambda: _PelvaneBase.DrvEnum.fromStr(), "DrvEnum.fromStr() missing 1 required positional "
                                             "argument: 'name'"),
    (lambda: Ostrel.TalvoxException(), "TalvoxException.__init__() missing 1 required "
                                       "positional argument: 'message'"),
])
def test_a_call_that_does_not_fit_raises_the_interpreters_type_error(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_fitting_calls_still_reach_the_function():
    assert G("a").scaled(3, 4, 5, unit="s", extra=1) == 3
    assert G().tagged("a") == "a!" and G().tagged("a", mark="?") == "a?"
    assert G.make(name="b").name == "b"
    assert G.half(3) == 1.5                # converted to a C++ double on the way in
    with pytest.raises(TypeError, match=r"^log\(\): incompatible argument types \(int, int\)$"):
        st.log(1, 2)                       # fits the parameters, not their types


def test_a_call_that_does_not_fit_sends_nothing(master, fake):
    dev = _Pelvane.RestIp(master, 0, None)
    assert dev.connect()
    fake.requests.clear()
    repr(dev)
    assert fake.paths() != []              # the text form asks the master
    fake.requests.clear()
    calls = {
        "RestIp.read() missing 1 required positional argument: 'index'": lambda: dev.read(),
        "RestIp.write() missing 2 required positional arguments: 'subIdx' and 'data'":
            lambda: dev.write(1),
        "RestIp.read() takes from 2 to 5 positional arguments but 6 were given":
            lambda: dev.read(1, 2, 3, 4, 5),
        "RestIp.read() got an unexpected keyword argument 'subindex'":
            lambda: dev.read(1, subindex=0),
        "RestMasterDriver.read() got multiple values for argument 'port'":
            lambda: master.read(0, 16, port=0),
    }
    for text, call in calls.items():
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
    assert fake.paths() == []
    dev.disconnect()


def test_ctrl_c_while_signatures_are_written_reaches_the_importer():
    # The text of a default is tried as a literal; an interrupt of that try
    # is no answer that the default has no text.
    out = run_python("""
        import ast
        literal_eval = ast.literal_eval
        def interrupted(text):
            ast.literal_eval = literal_eval
            raise KeyboardInterrupt
        ast.literal_eval = interrupted
        try:
            from brevant.base import _Pelvane
        except KeyboardInterrupt:
            print('interrupted')
        from brevant.base import _Pelvane
        print(_Pelvane.__name__)
    """)
    assert out == "interrupted\nbrevant.base._Pelvane\n"
