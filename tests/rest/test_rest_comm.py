"""RestCommDriver: JSON requests through a send function, the mapping of the
master's error replies, the API description and its error codes."""
import os

import pytest
import urllib3
import yaml

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from brevant.base import _Pelvane as pv
from fake_master import StatRecord
from host import Talvox

Rest = pv.RestCommDriver
ADDR = "127.0.0.9"


class Send:
    """A send function that records its calls and answers `reply`."""

    def __init__(self, reply=None):
        self.reply = reply
        self.calls = []

    def __call__(self, address, adr, data, stat, auth, noLock, timeout, req=None):
        self.calls.append(dict(address=address, adr=adr, data=data, stat=stat, auth=auth,
                               noLock=noLock, timeout=timeout, req=req))
        if isinstance(self.reply, Exception):
            raise self.reply
        return self.reply


@pytest.mark.parametrize("data, sent", [
    (None, None),
    ("not json {", "not json {"),
    ({"a": 1, "b": [1, 2]}, '{"a":1,"b":[1,2]}'),
    (b"\x01\x02", "[1,2]"),
    ([{"x": "y"}], '[{"x":"y"}]'),
])
def test_body_encoding(data, sent):
    send = Send('{"ok": true}')
    assert Rest._getTlg(ADDR, send, "/p", None, data, "Basic x", None, True, 3) == {"ok": True}
    call = send.calls[0]
    assert (call["data"], call["adr"], call["auth"], call["noLock"], call["timeout"],
            call["req"]) == (sent, "/p", "Basic x", True, 3, None)


@pytest.mark.parametrize("reply, result", [
    ("", None), (None, None),
    ("[1, 2]", [1, 2]),
    ('[{"code": 5, "text": "x"}]', [{"code": 5, "text": "x"}]),
    ("7", 7),
    ('{"code": 0, "iolinkError": {"code": 32785}}', {"code": 0, "iolinkError": {"code": 32785}}),
    ('{"value": [1]}', {"value": [1]}),
    ('{"code": "", "text": "t"}', {"code": "", "text": "t"}),
])
def test_replies_that_are_no_error(reply, result):
    stat = StatRecord("receiveDuration")
    assert Rest._getTlg(ADDR, Send(reply), "/p", stat) == result
    assert len(stat.receiveDuration.samples) == 1 and stat.receiveDuration.samples[0] >= 0


def test_error_replies():
    with pytest.raises(Ostrel.RequestException) as e:
        Rest._getTlg(ADDR, Send('{"code": 103, "text": "Resource not found"}'), "/p", None)
    assert (str(e.value), e.value.code) == (
        "Request failed for 127.0.0.9: Resource not found (103)", 103)
    assert not isinstance(e.value, Ostrel.PermissionDeniedException)

    with pytest.raises(Ostrel.RequestException) as e:
        Rest._getTlg(ADDR, Send('{"code": 150, "text": "Permission denied"}'), "/p", None)
    assert isinstance(e.value, Ostrel.PermissionDeniedException)
    assert (str(e.value), e.value.code) == ("Permission denied for 127.0.0.9 (150)", 150)

    # A missing text shows as None.
    with pytest.raises(Ostrel.RequestException, match=r"^Request failed for 127.0.0.9: None \(7\)$"):
        Rest._getTlg(ADDR, Send('{"code": 7}'), "/p", None)

    # An "iolinkError" that is no object is no IO-Link error.
    with pytest.raises(Ostrel.RequestException, match=r"\(303\)"):
        Rest._getTlg(ADDR, Send('{"code": 303, "text": "t", "iolinkError": "x"}'), "/p", None)


def test_iolink_errors():
    reply = '{"code": 303, "text": "IO-Link error", "iolinkError": {"code": 32785, "text": "%s"}}'
    with pytest.raises(Ostrel.IOLinkException) as e:
        Rest._getTlg(ADDR, Send(reply % "Index not available"), "/p", None)
    assert (e.value.message, e.value.code) == ("Index not available", 0x8011)
    assert not isinstance(e.value, Ostrel.RequestException)
    # Without a text the host names the error.
    with pytest.raises(Ostrel.IOLinkException) as e:
        Rest._getTlg(ADDR, Send(reply % ""), "/p", None, iodd=Talvox())
    assert e.value.code == 0x8011 and e.value.message == Talvox()._getErrorText(0x8011)


def test_invalid_json_and_failing_send():
    stat = StatRecord("receiveDuration")
    for bad in ("{not json", b"\xff\xfe", "[" * 100000 + "]" * 100000):
        with pytest.raises(Ostrel.RequestException) as e:
            Rest._getTlg(ADDR, Send(bad), "/p", stat)
        assert str(e.value) == "Request failed for 127.0.0.9: Invalid JSON data"
    err = Ostrel.DriverException("Failed to read request for 127.0.0.9: 404")
    with pytest.raises(Ostrel.DriverException) as e:
        Rest._getTlg(ADDR, Send(err), "/p", stat)
    assert e.value is err
    assert stat.receiveDuration.samples == []


@pytest.mark.parametrize("error", [
    urllib3.exceptions.MaxRetryError(None, "/p", "refused"),
    urllib3.exceptions.ReadTimeoutError(None, "/p", "Read timed out."),
    urllib3.exceptions.ProtocolError("Connection broken"),
    urllib3.exceptions.LocationParseError("::"),
    ConnectionResetError(104, "Connection reset by peer"),
], ids=lambda e: type(e).__name__)
def test_transport_errors_are_comm_errors(error):
    with pytest.raises(Ostrel.CommException, match=rf"^Request failed for {ADDR}: ") as e:
        Rest._getTlg(ADDR, Send(error), "/p", None)
    assert e.value.__context__ is error


def test_undecodable_reply_is_invalid_json():
    # The send function decodes the body as UTF-8; a body that is not is no
    # JSON either.
    with pytest.raises(Ostrel.RequestException, match="^Request failed for 127.0.0.9: Invalid JSON"):
        Rest._getTlg(ADDR, Send(UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid")), "/p", None)


def test_none_code_and_set_value():
    denied = Send('{"code": 150, "text": "Permission denied"}')
    assert Rest._getTlgWithNoneCode(ADDR, denied, "/p", None, 150) is None
    with pytest.raises(Ostrel.PermissionDeniedException):
        Rest._getTlgWithNoneCode(ADDR, denied, "/p", None, 103)
    iol = Send('{"code": 303, "iolinkError": {"code": 32785, "text": "x"}}')
    with pytest.raises(Ostrel.IOLinkException):
        Rest._getTlgWithNoneCode(ADDR, iol, "/p", None, 303)

    for op in (Rest._setTlgValue, Rest._setTlgValueStr):
        send = Send("")
        assert op(ADDR, send, "/v", None, b"\x0a\x0b", "A", None, True) is None
        call = send.calls[0]
        assert (call["data"], call["auth"], call["noLock"], call["timeout"], call["req"]) == (
            '{"value":[10,11]}', "A", True, 0, None)


def test_port_status():
    ps = Rest.PortStatus
    assert [(m.name, int(m), m.active()) for m in ps] == [
        ("NOT_CONNECTED", 0, False), ("PREOPERATE", 1, True), ("OPERATE", 2, True),
        ("COMM_ERROR", 3, False)]
    assert str(ps.OPERATE) == "OPERATE" and ps.fromStr("comm_error") is ps.COMM_ERROR
    assert pv.RestIpCommDriver.__mro__[1:3] == (Rest, pb.IpCommDriver)
    assert pv.RestIpCommDriver._checkUpdateEvents is Rest._checkUpdateEvents


# ---------------------------------------------------------------------------
# The API description


def test_shipped_description_loads_safely():
    path = os.path.join(os.path.dirname(os.path.abspath(pv.__file__)), "JSON_for_IO-Link.yaml")
    with open(path) as f:
        doc = yaml.safe_load(f)
    assert "/gateway/events" in doc["paths"]
    assert all(isinstance(line, str) for line in doc["info"]["description"])


@pytest.fixture
def description(monkeypatch, tmp_path):
    """Points the module at a description of the test's own."""
    fake = tmp_path / "mod" / "_Pelvane.so"
    fake.parent.mkdir()
    monkeypatch.setattr(pv, "__file__", str(fake))
    monkeypatch.setattr(Rest, "_tree", None)
    monkeypatch.setattr(Rest, "_jsonCodes", {})

    def write(lines):
        (fake.parent / "JSON_for_IO-Link.yaml").write_text(
            yaml.safe_dump({"info": {"description": lines}, "paths": {}}))
    return write


@pytest.mark.parametrize("lines, codes", [
    (["## Error messages", "* [150] Permission denied: M", "- Remark: R", ""],
     {"150": ("M", "R")}),
    (["## Error messages", "* [1] E: M", "", "* [2] F: N", "X", ""],
     {"1": ("M", ""), "2": ("N", " X")}),
    (["* [1] early: M", "", "## Error messages", "  * [2] F: a: b  ", "X", "- Remark: R", ""],
     {"2": ("a: b", "R")}),
    (["## Error messages", "* [1] E: M", "version: 2", "", "version: 3", "* [2] F: N", ""],
     {"1": ("M", " version: 2")}),
    # The last entry counts also without an empty line after it.
    (["## Error messages", "* [1] E: M", "", "* [2] F: N", "- Remark: R"],
     {"1": ("M", ""), "2": ("N", "R")}),
])
def test_error_codes(description, lines, codes):
    description(lines)
    pv.RestCommDriver()
    assert Rest._jsonCodes == codes
    assert Rest._tree["info"]["description"] == lines


def test_description_read_once_while_it_yields_codes(description, tmp_path):
    description(["## Error messages"])
    pv.RestCommDriver()
    assert Rest._jsonCodes == {} and Rest._tree is not None
    description(["## Error messages", "* [9] E: M", ""])
    pv.RestIpCommDriver()
    assert Rest._jsonCodes == {"9": ("M", "")}
    description(["## Error messages", "* [8] E: M", ""])
    pv.RestCommDriver()
    assert Rest._jsonCodes == {"9": ("M", "")}


def test_bad_descriptions(description, monkeypatch, tmp_path):
    description(["## Error messages", "* [1] E: M", "", "* [x] bad", "* [2] F: N", ""])
    with pytest.raises(Ostrel.DriverException, match="invalid error line"):
        pv.RestCommDriver()
    assert Rest._jsonCodes == {"1": ("M", "")}

    monkeypatch.setattr(Rest, "_jsonCodes", {})
    monkeypatch.setattr(Rest, "_tree", None)
    path = tmp_path / "mod" / "JSON_for_IO-Link.yaml"
    path.write_text("!!python/object/apply:os.system ['true']\n")
    with pytest.raises(yaml.YAMLError):
        pv.RestCommDriver()
    path.unlink()
    with pytest.raises(FileNotFoundError):
        pv.RestCommDriver()
    path.write_text("paths: {}\n")
    with pytest.raises(KeyError):
        pv.RestCommDriver()
    assert Rest._tree == {"paths": {}} and Rest._jsonCodes == {}
