"""The shared C++ helpers, proven through the throwaway classes of _selftest."""
import threading

import pytest

from brevant.base import _selftest as st
from brevant.base import Ostrel


def test_class_identity_and_docs():
    assert st.Greeter.__module__ == "brevant.base._selftest"
    assert st.Greeter.__qualname__ == "Greeter"
    assert st.Greeter.__doc__ == "A greeter."
    assert st.Color.Shade.__qualname__ == "Color.Shade"
    assert st.Color.Shade.__module__ == "brevant.base._selftest"


def test_methods_constructor_properties_static_and_class_methods():
    g = st.Greeter("Ada")
    assert g.name == "Ada" and vars(g) == {"name": "Ada"}
    assert st.Greeter().name == "world"
    assert g.greet() == "Hello, Ada"
    assert g.loud is False
    g.loud = 1
    assert g.loud is True and g._loud is True
    assert st.Greeter.twice(3) == 6 and g.twice("ab") == "abab"
    assert st.Greeter.make("Bo").name == "Bo"
    with pytest.raises(TypeError):
        st.Greeter("a", "b")


def test_python_subclass_override_is_reached_through_the_object():
    class Polite(st.Greeter):
        def salutation(self):
            return "Good day"

    made = Polite.make("Cy")
    assert isinstance(made, Polite)
    assert made.greet() == "Good day, Cy"


@pytest.mark.parametrize("cls, base", [
    ("Bag", dict), ("Oops", Exception), ("Ticker", threading.Timer),
])
def test_classes_derive_from_interpreter_types(cls, base):
    assert issubclass(getattr(st, cls), base)


def test_dict_exception_and_timer_subclasses_behave():
    bag = st.Bag(b=1, a=2)
    assert bag.keysSorted() == ["a", "b"] and bag["a"] == 2

    with pytest.raises(st.Oops) as info:
        raise st.Oops("bad", 7)
    assert str(info.value) == "bad" and info.value.code == 7 and info.value.message == "bad"

    fired = threading.Event()
    t = st.Ticker(0.01, fired.set)
    t.start()
    assert fired.wait(5)
    t.join(5)


def test_enum_namespace_keeps_methods_out_of_members():
    assert [m.name for m in st.Color] == ["RED", "GREEN"]
    assert st.Color.RED.describe() == "color RED"
    assert st.Color(2) is st.Color.GREEN


def test_raise_given_class():
    with pytest.raises(st.Oops) as info:
        st.fail(st.Oops, "broken")
    assert info.value.code == -1
    with pytest.raises(KeyError):
        st.fail(KeyError, "k")


class _Props:
    plain = 1

    @property
    def missing(self):
        raise AttributeError("missing")

    @property
    def interrupted(self):
        raise KeyboardInterrupt

    @property
    def exiting(self):
        raise SystemExit(3)

    @property
    def broken(self):
        raise OSError(9, "Bad file descriptor")


@pytest.mark.parametrize("name, found", [
    ("plain", (True, 1)), ("absent", (False, "d")), ("missing", (False, "d"))])
def test_optional_attribute_absent_only_on_attribute_error(name, found):
    assert st.look_up(_Props(), name, "d") == found


@pytest.mark.parametrize("name, error", [
    ("interrupted", KeyboardInterrupt), ("exiting", SystemExit), ("broken", OSError)])
def test_optional_attribute_lets_other_errors_through(name, error):
    with pytest.raises(error):
        st.look_up(_Props(), name, "d")


def test_import_sibling():
    assert st.sibling("Ostrel") is Ostrel


def test_log_goes_through_the_host_logger(monkeypatch, capsys):
    from host import Talvox
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", Talvox(Ostrel.Logger(9)))
    st.log("debug", "TMG-IP %s: send %s", "127.0.0.1", "50% %s")
    st.log("debugSendRecv", "dropped %s", "x")
    out = capsys.readouterr().out.splitlines()
    # The arguments are values, never formats.
    assert len(out) == 1 and out[0].endswith("] DEBUG: TMG-IP 127.0.0.1: send 50% %s")
