"""The ifm JSON request and reply, the value services and the subscription
requests, driven through a recording send function."""
import base64

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv

C = pv.IfmCommDriver


class _Stat:
    def __init__(self):
        self.samples = []
        self.receiveDuration = self

    def add(self, v):
        self.samples.append(v)


def test_request_text_is_the_compact_json_of_the_protocol(wire):
    w = wire({"code": 200, "cid": 7317, "data": {"value": "S1"}})
    stat = _Stat()
    assert C._getTlgValue("m", w, "/deviceinfo/serialnumber/getdata", stat, cid=7317,
                          timeout=2.5) == "S1"
    assert w.texts[0] == '{"code":"request","cid":7317,"adr":"/deviceinfo/serialnumber/getdata"}'
    assert len(w.texts[0]) == 70
    assert w.args == ("m", stat, None, False, 2.5)
    assert len(stat.samples) == 1 and stat.samples[0] >= 0


@pytest.mark.parametrize("data, auth, member", [
    ({}, None, {}),
    ("", (), {}),
    ({"a": [1, {"b": 2}]}, None, {"data": {"a": [1, {"b": 2}]}}),
    ('"index":16,"subindex":0', None, {"data": {"index": 16, "subindex": 0}}),
    (None, ("user", b"pw"), {"auth": {"user": "dXNlcg==", "passwd": "cHc="}}),
])
def test_data_and_auth_members(wire, data, auth, member):
    w = wire()
    C._getTlg("m", w, "x", None, data, auth)
    assert w.sent[0] == dict({"code": "request", "cid": -1, "adr": "x"}, **member)
    assert list(w.sent[0]) == [k for k in ("code", "cid", "adr", "data", "auth")
                               if k in w.sent[0]]
    assert " " not in w.texts[0]


HOSTILE = 'a"b\\c","adr":"firmware/reboot'


def test_outside_text_cannot_change_the_request(wire):
    """Addresses, values, callbacks and datatosend arrive as exactly the text given."""
    w = wire({"code": 200, "data": {}})
    C._getTlg("m", w, HOSTILE, None)
    C._setTlgValue("m", w, "/devicetag/x", None, HOSTILE)
    C._setTlgValueStr("m", w, HOSTILE, None, 5, duration=HOSTILE)
    C._getTlgMulti("m", w, [HOSTILE], None)
    C._subscribe("m", w, HOSTILE, None, HOSTILE, [HOSTILE, "b"])
    C._unsubscribe("m", w, "t", None, HOSTILE)
    s = w.sent
    assert s[0]["adr"] == HOSTILE
    assert s[1]["data"] == {"newvalue": HOSTILE}
    assert s[2]["adr"] == HOSTILE + "/setdata"
    assert s[2]["data"] == {"newvalue": "5", "duration": HOSTILE}
    assert s[3]["data"] == {"datatosend": [HOSTILE]}
    assert s[4]["adr"] == HOSTILE + "/datachanged/subscribe"
    assert s[4]["data"] == {"callback": HOSTILE, "datatosend": [HOSTILE, "b"]}
    assert s[5]["data"] == {"callback": HOSTILE}
    assert all(set(r) <= {"code", "cid", "adr", "data"} for r in s)


def test_text_data_that_is_no_json_members_is_refused(wire):
    with pytest.raises(Ostrel.DriverException, match="Invalid request data"):
        C._getTlg("m", wire(), "x", None, "not json")


@pytest.mark.parametrize("reply, result", [
    ({"code": 200, "data": {"value": 1}}, {"code": 200, "data": {"value": 1}}),
    ({"code": 230, "data": {"value": 1}}, "OK but needs reboot (230)"),
])
def test_getTlg_result_by_code(wire, reply, result):
    assert C._getTlg("m", wire(reply), "x", None) == result


def test_read_answered_with_230_returns_its_data(wire):
    w = wire({"code": 230, "data": {"value": 7}})
    assert C._getTlgValue("m", w, "a/getdata", None) == 7
    assert C._getTlgData("m", w, "a/getdata", None) == {"value": 7}


@pytest.mark.parametrize("reply, exc, code, text", [
    ({"code": 531, "error": "8030"}, Ostrel.IOLinkException, None, None),
    ({"code": 531}, Ostrel.RequestException, 531, "Request failed for m: IO-Link error (531)"),
    ({"code": 404}, Ostrel.RequestException, 404, "Request failed for m: Service not found (404)"),
    ({"code": 999}, Ostrel.RequestException, 999, "Request failed for m: code 999"),
])
def test_error_replies(wire, reply, exc, code, text):
    with pytest.raises(exc) as info:
        C._getTlg("m", wire(reply), "x", None)
    if exc is Ostrel.IOLinkException:
        assert info.value.message == 0x8030 or "0x8030" in str(info.value)
    else:
        assert info.value.code == code and info.value.message == text


@pytest.mark.parametrize("reply, what", [
    ("<html>", "not JSON"),
    (b"\xff\xfe", "not JSON"),
    ("[1, 2]", "not a JSON object"),
    ({"data": 1}, "no numeric code"),
    ({"code": "200"}, "no numeric code"),
    ({"code": 200, "cid": 99}, "correlation id 99, -1 expected"),
    ({"code": 2**64}, "code out of range: 18446744073709551616"),
    ({"code": -2**64}, "code out of range"),
    ({"code": 531, "error": "zz"}, "no hexadecimal"),
])
def test_hostile_replies_fail_with_clear_errors(wire, reply, what):
    with pytest.raises(Ostrel.CommException, match=what):
        C._getTlg("m", wire(reply), "x", None)


@pytest.mark.parametrize("reply, what", [
    ({"code": 200}, "no data"),
    ({"code": 200, "data": [1]}, "no value"),
    ({"code": 200, "data": {"other": 1}}, "no value"),
])
def test_value_reads_check_the_reply(wire, reply, what):
    with pytest.raises(Ostrel.CommException, match=what):
        C._getTlgValue("m", wire(reply), "x/getdata", None)


@pytest.mark.parametrize("value, kw, member", [
    (3, {}, {"newvalue": 3}),
    (0.5, {}, {"newvalue": 0.5}),
    (1e-05, {}, {"newvalue": 1e-05}),
    ("abc", {}, {"newvalue": "abc"}),
    (12, {"asStr": True}, {"newvalue": "12"}),
    (1, {"duration": C.Duration.UPTIME}, {"newvalue": 1, "duration": "uptime"}),
    (1, {"duration": ""}, {"newvalue": 1, "duration": ""}),
])
def test_setTlgValue_forms(wire, value, kw, member):
    w = wire()
    assert C._setTlgValue("m", w, "/iolinkmaster/port[1]/mode", None, value, **kw) is None
    C._setTlgValue("m", w, "/iolinkmaster/port[1]/mode/setdata", None, value, **kw)
    assert [r["adr"] for r in w.sent] == ["/iolinkmaster/port[1]/mode/setdata"] * 2
    assert w.sent[0]["data"] == member
    w = wire({"code": 230})
    assert C._setTlgValue("m", w, "a", None, 1) == "OK but needs reboot (230)"


def test_multi_read_addresses_keys_and_failures(wire):
    w = wire({"code": 200, "data": {
        "/deviceinfo/serialnumber": {"code": 200, "data": "S"},
        "deviceinfo/productcode": {"code": 200, "data": "P"}}})
    got = C._getTlgMulti("m", w, ["serialnumber", "productcode/getdata"], None,
                         base="/deviceinfo/")
    assert w.sent[0]["adr"] == "/getdatamulti"
    assert w.sent[0]["data"] == {"datatosend": ["/deviceinfo/serialnumber",
                                                "/deviceinfo/productcode"]}
    assert got == {"serialnumber": "S", "productcode": "P"}
    assert C._getTlgMulti("m", w, [], None, base="/deviceinfo/", strip="") == {
        "/deviceinfo/serialnumber": "S", "/deviceinfo/productcode": "P"}
    assert w.sent[1]["data"] == {"datatosend": []}
    for code, text in ((503, "Service Unavailable"), (999, "code 999")):
        w = wire({"code": 200, "data": {"/a": {"code": 200, "data": 1},
                                        "/deviceinfo/productcode": {"code": code}}})
        with pytest.raises(Ostrel.DriverException,
                           match=f"^Failed to read /deviceinfo/productcode: {text}$"):
            C._getTlgMulti("m", w, ["/a"], None)
    with pytest.raises(Ostrel.CommException, match="item"):
        C._getTlgMulti("m", wire({"code": 200, "data": {"/a": 5}}), ["/a"], None)


@pytest.mark.parametrize("datatosend, duration, data", [
    (["/a", "/b"], None, {"callback": "http://h/cb", "datatosend": ["/a", "/b"]}),
    ("", None, {"callback": "http://h/cb", "datatosend": [""]}),
    ([], None, {"callback": "http://h/cb", "datatosend": [""]}),
    ("/a", C.Duration.LIFETIME, {"callback": "http://h/cb", "datatosend": ["/a"],
                                 "duration": "lifetime"}),
])
def test_subscribe_requests(wire, datatosend, duration, data):
    w = wire({"code": 230})
    assert C._subscribe("m", w, "/timer[1]/counter", None, "http://h/cb", datatosend,
                        duration=duration) is None
    assert w.sent[0] == {"code": "request", "cid": -1,
                         "adr": "/timer[1]/counter/datachanged/subscribe", "data": data}
    assert list(w.sent[0]["data"]) == list(data)


def test_unsubscribe_and_subscription_info(wire):
    w = wire({"code": 200, "data": {"subscription": True}})
    assert C._getSubscriptionInfo("m", w, "/t", None, "cb", cid=5) == {"subscription": True}
    C._unsubscribe("m", w, "/t", None, "cb")
    assert [(r["adr"], r["cid"], r["data"]) for r in w.sent] == [
        ("/t/datachanged/getsubscriptioninfo", 5, {"callback": "cb"}),
        ("/t/datachanged/unsubscribe", -1, {"callback": "cb"})]
    with pytest.raises(TypeError):
        C._subscribe("m", w, "/t", None, "cb", ["/a", 3])


def test_code_table_readers_and_port_status():
    B = pv.IfmIpBaseDriver
    assert len(B._codes) == 14
    assert B._getCodeText(230) == "OK but needs reboot (230)"
    assert B._getCodeText(999) == B._getError(999) == "code 999"
    assert B._getError(503) == "Service Unavailable"
    assert B._getErrorDescription(404) == "Service not found"
    with pytest.raises(KeyError):
        B._getErrorDescription(999)
    PS = C.PortStatus
    assert [PS(v).active() for v in range(4)] == [False, True, True, False]


def test_auth_is_base64_of_utf8(wire):
    w = wire()
    C._getTlg("m", w, "x", None, auth=("ü", "p"))
    assert base64.b64decode(w.sent[0]["auth"]["user"]).decode() == "ü"
