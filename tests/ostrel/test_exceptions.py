"""The exception tree: classes, bases, constructors, messages and codes."""
import pytest

from brevant.base import Ostrel as O
from host import Talvox

# (class, base, documentation text) in the order the module defines them.
TREE = [
    ("NotImplementedAbstract", NotImplementedError, "Not implemented abstract exception"),
    ("NotImplementedYet", NotImplementedError, "Not implemented yet exception"),
    ("TalvoxException", Exception, "Base class for Talvox exceptions"),
    ("NonConformIoddException", "TalvoxException", "Non conform IODD exception"),
    ("IoddCollectionException", "TalvoxException", "IoddCollection exception"),
    ("DriverException", "TalvoxException", "Talvox driver exception"),
    ("CouldNotOpenMasterException", "DriverException", "Could not open master driver exception"),
    ("InvalidCallException", "DriverException", "Invalid driver call exception"),
    ("MasterException", "DriverException", "Talvox master exception"),
    ("NotConnectedException", "TalvoxException", "Not connected exception"),
    ("MasterNotConnectedException", "NotConnectedException", "Master not connected exception"),
    ("NotSupportedError", "DriverException", "Not supported exception"),
    ("CommunicationFailedError", "DriverException", "Communication failed exception"),
    ("MasterMalfunctionException", "DriverException", "Master malfunction exception"),
    ("CommException", "DriverException", "Communication exception"),
    ("RequestException", "DriverException", "Request exception"),
    ("PermissionDeniedException", "RequestException", "Permission denied exception"),
    ("IOLinkException", "TalvoxException", "IO-Link exception"),
    ("InvalidIoddException", "TalvoxException", "Invalid IODD exception"),
    ("NotSupportedBySimDeviceException", "TalvoxException",
     "Function not supported by simulation device exception"),
    ("SimNotPluggedinException", "TalvoxException",
     "Simulation device or master not plugged in exception"),
    ("NotSimulatorException", "TalvoxException", "Not simulator exception"),
    ("NotAvailableException", "TalvoxException",
     "Operation not available exception, check port config"),
    ("NoIoLinkException", "NotAvailableException", "IO-Link not active exception"),
    ("IndexUnavailableException", "TalvoxException", "Index unavailable exception."),
    ("TTimeException", "TalvoxException", "TTime exception."),
    ("RecordFieldException", "TalvoxException", "Record field exception."),
    ("BlockParameterException", "TalvoxException", "Block parameter exception"),
    ("BlockParameterNotAllowedException", "BlockParameterException",
     "Block parameter command not allowed exception"),
    ("BlockParameterAlreadyActiveException", "BlockParameterException",
     "Block parameter already active exception"),
    ("BlockParameterWritingNotActiveException", "BlockParameterException",
     "Block parameter writing not active exception"),
    ("BlockParameterReadingNotActiveException", "BlockParameterException",
     "Block parameter reading not active exception"),
]


def test_tree_is_exact():
    for name, base, doc in TREE:
        cls = getattr(O, name)
        base = getattr(O, base) if isinstance(base, str) else base
        assert cls.__bases__ == (base,), name
        assert cls.__doc__ == doc
        assert cls.__module__ == "brevant.base.Ostrel" and cls.__qualname__ == name
        # Each class defines its constructor and nothing else.
        assert set(vars(cls)) - {"__module__", "__qualname__", "__doc__", "__dict__",
                                  "__weakref__"} == {"__init__"}, name
    names = [n for n, _, _ in TREE]
    defined = [n for n in vars(O) if n in names]
    assert defined == names
    assert not issubclass(O.NotImplementedAbstract, O.TalvoxException)
    assert issubclass(O.PermissionDeniedException, O.DriverException)


@pytest.mark.parametrize("args, kwargs, message, code", [
    (("x",), {}, "x", -1),
    (("x", 7), {}, "x", 7),
    ((), {"message": "x", "code": 7}, "x", 7),
    (("x", None), {}, "x", None),
    (("x", "7"), {}, "x", None),
    ((None,), {}, None, -1),
])
def test_root_stores_message_and_only_integer_codes(args, kwargs, message, code):
    e = O.TalvoxException(*args, **kwargs)
    assert e.message == message and e.args == (message,)
    assert str(e) == str(message)
    if code is None:
        assert not hasattr(e, "code")
    else:
        assert e.code == code


@pytest.mark.parametrize("cls, catchers", [
    ("DriverException", ["TalvoxException"]),
    ("CouldNotOpenMasterException", ["DriverException", "TalvoxException"]),
    ("CommException", ["DriverException", "TalvoxException"]),
    ("NonConformIoddException", ["TalvoxException"]),
    ("IoddCollectionException", ["TalvoxException"]),
    ("IndexUnavailableException", ["TalvoxException"]),
    ("TTimeException", ["TalvoxException"]),
    ("RecordFieldException", ["TalvoxException"]),
    ("BlockParameterException", ["TalvoxException"]),
])
def test_pass_through_classes(cls, catchers):
    e = getattr(O, cls)("x")
    assert (e.message, e.code, str(e)) == ("x", -1, "x")
    for c in catchers:
        assert isinstance(e, getattr(O, c))


@pytest.mark.parametrize("cls, text, catcher", [
    ("NotConnectedException", "not connected", "TalvoxException"),
    ("MasterNotConnectedException", "Master not connected", "NotConnectedException"),
    ("CommunicationFailedError", "Communication failed", "DriverException"),
    ("NotSupportedBySimDeviceException", "Function not supported by simulation device",
     "TalvoxException"),
    ("NotSimulatorException", "not simulator", "TalvoxException"),
    ("BlockParameterNotAllowedException", "Block parameter command not allowed",
     "BlockParameterException"),
    ("BlockParameterAlreadyActiveException", "Block parameter already active",
     "BlockParameterException"),
    ("BlockParameterWritingNotActiveException", "Block parameter writing not active",
     "BlockParameterException"),
    ("BlockParameterReadingNotActiveException", "Block parameter reading not active",
     "BlockParameterException"),
    ("NoIoLinkException", "IO-Link not active", "NotAvailableException"),
])
def test_fixed_texts_take_no_argument(cls, text, catcher):
    c = getattr(O, cls)
    e = c()
    assert (str(e), e.message, e.code, e.args) == (text, text, -1, (text,))
    assert isinstance(e, getattr(O, catcher))
    with pytest.raises(TypeError):
        c("x")


@pytest.mark.parametrize("args, text", [
    ((), "Not implemented yet"),
    (("",), "Not implemented yet"),
    ((None,), "Not implemented yet"),
    (("ifm USB: HW streaming not implemented",), "ifm USB: HW streaming not implemented"),
])
def test_not_implemented_yet(args, text):
    e = O.NotImplementedYet(*args)
    assert str(e) == text and e.args == (text,)
    assert not hasattr(e, "message") and not hasattr(e, "code")
    assert not isinstance(e, O.TalvoxException)


def test_not_implemented_abstract():
    with pytest.raises(NotImplementedError) as info:
        raise O.NotImplementedAbstract()
    assert str(info.value) == "Abstract not implemented"
    assert not hasattr(info.value, "message")
    with pytest.raises(TypeError):
        O.NotImplementedAbstract("x")


class FakeMaster:
    def __init__(self, info, address="A"):
        self._masterInfo = info
        self.address = address

    @staticmethod
    def driverName():
        return "TMG-IP"


@pytest.mark.parametrize("make, message", [
    (lambda: O.MasterException("M1", bytes([0x01, 0xA0, 0xFF])), "Master Error (M1): 01.a0.ff"),
    (lambda: O.MasterException(address="M1", bytesdata=bytearray()), "Master Error (M1): "),
    (lambda: O.NotSupportedError(), "Not supported by this master"),
    (lambda: O.NotSupportedError("x", "readX"), "x"),
    (lambda: O.NotSupportedError(name="readX"), '"readX" is not supported by this master'),
    (lambda: O.MasterMalfunctionException(FakeMaster({"Product Name": "P"})),
     'TMG-IP: master malfunction detected: "P" (A). Please restart the master.'),
    (lambda: O.MasterMalfunctionException(FakeMaster({})),
     'TMG-IP: master malfunction detected: "None" (A). Please restart the master.'),
    # Information not read yet: no product, no crash.
    (lambda: O.MasterMalfunctionException(FakeMaster(None)),
     'TMG-IP: master malfunction detected: "None" (A). Please restart the master.'),
    (lambda: O.InvalidCallException("x"), "x Please send us traceback for analyse."),
    (lambda: O.NotAvailableException("SIO input"), "SIO input not active"),
    (lambda: O.InvalidIoddException("dev.xml"), 'Not a valid IODD: "dev.xml"'),
    (lambda: O.SimNotPluggedinException(), "Simulation device or master not plugged in"),
    (lambda: O.SimNotPluggedinException(""), "Simulation device or master not plugged in"),
    (lambda: O.SimNotPluggedinException("gone"), "gone"),
])
def test_composed_messages(make, message):
    e = make()
    assert e.message == message and str(e) == message and e.code == -1


def test_composed_constructors_refuse_bad_input_before_storing():
    with pytest.raises(AttributeError):
        O.MasterException("M1", [1, 2])     # a list has no hexadecimal form
    with pytest.raises(TypeError):
        O.InvalidCallException(None)


def test_request_codes():
    assert O.RequestException("x").code == 0
    e = O.PermissionDeniedException("x", 403)
    assert (e.message, e.code) == ("x", 403)
    for c in ("RequestException", "DriverException", "TalvoxException"):
        assert isinstance(e, getattr(O, c))
    assert not hasattr(O.RequestException("x", "403"), "code")
    with pytest.raises(TypeError):
        O.PermissionDeniedException("x")


class LookupFails:
    def _getError(self, text):
        raise O.DriverException("no such text")


class LookupBroken:
    def _getError(self, text):
        raise RuntimeError("host broken")


@pytest.mark.parametrize("message, code, text, number", [
    (0x8011, None, "IO-Link error code 0x8011", 0x8011),
    ([0x80, 0x11], None, "IO-Link error code 0x8011", 0x8011),
    ((0x80, 0x11), 0, "IO-Link error code 0x8011", 0x8011),
    (0x10, None, "IO-Link error code 0x0010", 0x10),
    (0x8011, Talvox(), "Index not available", 0x8011),
    ((0x80, 0x23), Talvox(), "Access denied", 0x8023),
    ("Some text", 0x8023, "Some text", 0x8023),
    ("Access denied", Talvox(), "Access denied", 0x8023),
    ("Unknown", Talvox(), "Unknown", -1),
    ("Unknown", LookupFails(), "Unknown", -1),
    # No usable code: the number is unknown, not a crash.
    ("Some text", None, "Some text", -1),
    (b"\x80\x11", None, b"\x80\x11", -1),
])
def test_iolink_exception(message, code, text, number):
    e = O.IOLinkException(message, code)
    assert (e.message, e.code) == (text, number)
    assert isinstance(e, O.TalvoxException) and not isinstance(e, O.DriverException)


def test_iolink_exception_failures_reach_the_caller():
    with pytest.raises(RuntimeError, match="host broken"):
        O.IOLinkException("x", LookupBroken())
    with pytest.raises(IndexError):
        O.IOLinkException([0x80], None)
    with pytest.raises(TypeError):
        O.IOLinkException(0x8011)
