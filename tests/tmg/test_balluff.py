"""The Balluff web-server master against a fake Balluff master: the TMG side
behind the UDP front on 127.0.0.3 and its web server on the same address.
Page generations, the merged master information, construction, the page
access, the web commands (V1) and the master clock (V2), HTTP errors and
secrets in the log."""
import base64
import datetime
import logging
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from peers.balluff_web import LABELS_2013
from peers.tmg_master import reply, telegram
from support import wait_for
from tmg_rig import B

Balluff = pv.BalluffMasterDriver
V1, V2 = Balluff.BalluffMasterCommandsV1, Balluff.BalluffMasterCommandsV2
OPTIONS = {"eventCheckPeriod": 0, "activatePorts": "off"}   # a master driver's own options


@pytest.fixture
def master(base, web):
    m = Balluff(base, B, OPTIONS)
    m.numPorts = 4
    return m


def posted(web, path):
    return [r["body"].decode() for r in web.posts(path)]


def header(request, name):
    return {k.lower(): v for k, v in request["headers"].items()}.get(name.lower())


# ---------------------------------------------------------------------------
# Web-server information and master information


@pytest.mark.parametrize("generation, mode, names, product", [
    (2013, 2013, ("EventFlag", "System Uptime"), "BNI IOL-302-000-K006"),
    (2016, 2016, ("EventFlag", "System Uptime"), "BNI IOL-302-000-K006"),
    (2017, 2017, ("eventFlag", "System uptime"), "BNI IOL-302-000-K006"),
])
def test_web_server_information_by_generation(master, web, generation, mode, names, product):
    web.generation = generation
    info = master.getMasterWebServerInfo()
    assert master._FwMode == mode and (master._strEventFlag, master._strSysUptime) == names
    assert info["Product Name"] == product and info["Product Code"] == "BNI0077"
    assert info["PLC Connection"] == "Not connected" and info["MAC Address"] == "00:19:31:AA:BB:CC"
    if generation == 2013:
        assert list(info) == ["Product Name", "Product Code"] + LABELS_2013[1:] + ["PLC Connection"]
        assert info["Module Description"] == "Line 1" and "Contact" not in info
    else:
        assert len(info) == 15 and (info["Name"], info["Contact"]) == ("Line 1", "J. Doe")
    paths = [r["path"] for r in web.requests[-3:]]
    assert ("/home.htm" in paths) == (generation == 2013)
    assert ("/js/BniData.js" in paths) == (generation == 2017)


def test_web_server_information_failures(master, web):
    web.generation = 2017
    web.missing.add("/js/BniData.js")
    master._strEvent = "unchanged"
    assert master.getMasterWebServerInfo() is None
    assert master._FwMode == 2016 and master._strEvent == "unchanged"
    web.generation = 2016
    web.missing.clear()
    web.omit.add("Contact")
    assert master.getMasterWebServerInfo() is None
    web.omit.clear()
    # Bytes outside ASCII on the start page are dropped.
    web.values["Location"] = "Halle\u00e4 3"
    assert master.getMasterWebServerInfo()["Location"] == "Halle 3"


def test_master_information_merges_tmg_and_web(master, web):
    info = master.getMasterInfo()
    assert master._masterInfo is info
    assert list(info)[:8] == ["Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name",
                              "Product Code", "Firmware Version", "Stack Version"]
    assert (info["Vendor ID"], info["Product Code"], info["Web Version"]) == (888, "BNI0077", "1.5.2")
    assert info["System uptime secs"] == 123.456 and info["Free flash space"] == "1024 kB"
    # The second form of the web version: the log page's text and the
    # revision of the script, directly joined.
    web.webVersion = None
    assert master.getMasterInfo()["Web Version"] == "2.0.1234"
    web.webVersion, web.uptimeMs = "1.5.2", "many"
    info = master.getMasterInfo()
    assert info["Web Version"] == "1.5.2"
    assert "System uptime secs" not in info and "Free flash space" not in info


@pytest.mark.parametrize("text, version, commands", [
    ("1.5.2", 1.5, V1), ("2.0.1", 2.0, V2), ("1.99", 1.9, V1), ("10.1", 10.0, V2)])
def test_web_version_chooses_the_command_set(base, web, text, version, commands):
    web.webVersion = text
    m = Balluff(base, B, OPTIONS)
    assert m.webVersion == version and type(m.commands) is commands
    assert m.getDriverInfo() == {"name": "Balluff", "version": "1.5.0", "build": "0005",
                                 "date": "2021/10/13"}
    names = m.commands.getNames()
    assert "configNames" in names and ("getRTC" in names) == (commands is V2)


def refuse_web(web):
    web.close()


def no_log_page(web):
    web.missing.add("/log.htm")


# A full connect is tried with one of the faults: after the master's disconnect
# the next connect waits for the master to settle.
@pytest.mark.parametrize("fault, answered, connect", [
    (no_log_page, r"answered HTTP error 404 \(Not Found\) for /log\.htm$", False),
    (no_log_page, r"answered HTTP error 404 \(Not Found\) for /log\.htm$", True),
    (lambda web: web.status.update({"/log.htm": 500}),
     r"answered HTTP error 500 \(Internal Server Error\) for /log\.htm$", False),
    (refuse_web, r"did not answer for /log\.htm: .*Connection refused", False),
    (lambda web: (setattr(web, "webVersion", None), web.missing.add("/js/SvnRev.js")),
     r"gave no web version on /log\.htm$", False),
], ids=["404", "404-connected", "500", "refused", "no-version"])
def test_failed_construction_leaves_nothing_behind(base, web, manager, connect, fault, answered):
    # Without the log page the web version is unknown: the construction fails
    # after the TMG-IP construction (with its event timer) has run, and says
    # which web server answered what.
    options = {"activatePorts": "off"}
    fault(web)
    with pytest.raises(Ostrel.CouldNotOpenMasterException,
                       match=r"^Balluff web server at 127\.0\.0\.3 " + answered):
        base.getMaster(B, options, connect)
    assert not manager.checkMasterDriver(B) and not manager.checkActiveMasterDriver(B)
    assert wait_for(lambda: not [t for t in threading.enumerate()
                                 if t.name.startswith("EventTimer")]), "an event timer still runs"
    if fault is refuse_web:
        return
    web.missing.clear()
    web.status.clear()
    web.webVersion = "1.5.2"
    m = Balluff(base, B, options, connect)
    assert m.webVersion == 1.5 and m.connected() == connect
    if connect:
        m.disconnect()


def test_already_active_master_is_refused_before_anything_is_sent(base, masters, web):
    m = Balluff(base, B, OPTIONS, True)
    try:
        masters[1].peer.requests.clear()
        count = len(web.requests)
        with pytest.raises(Ostrel.DriverException, match=r"^Master already active for 127\.0\.0\.3$"):
            Balluff(base, B, OPTIONS)
        assert masters[1].peer.requests == [] and len(web.requests) == count
    finally:
        m.disconnect()


# ---------------------------------------------------------------------------
# Page access


def test_page_access(master, web):
    assert Balluff._findLineData(["<td>Name:</td>", "<td> abc </td>"], "Name:", 1, "<td>", "</td>") \
        == "abc"
    with pytest.raises(Ostrel.DriverException, match='^Identifier "Web Version" not found$'):
        Balluff._findLineData(["nothing"], "Web Version", 0, ">", "<")
    master._postHtmlRaw("/config.htm", {"a": "1 2", "b": "x&y"})
    request = web.requests[-1]
    assert request["body"] == b"a=1+2&b=x%26y" and header(request, "Authorization") is None
    assert header(request, "Content-Type") is None
    master._postHtmlRaw("/reset", "cnf=true", ("user", ""))
    assert header(web.requests[-1], "Authorization") == "Basic " + base64.b64encode(b"user:").decode()
    assert master._getJson("/index.jsn")[1] == {"other": 1}
    assert master._getHtml("/js/SvnRev.js") == ['var SvnRevision="1234";']


# ---------------------------------------------------------------------------
# Command set V1


def test_config_names(master, web):
    c = master.commands
    assert c.configNames() == {"Name": "Line 1", "Location": "Hall 3", "Contact": "J. Doe"}
    assert web.posts("/config.htm") == []
    assert c.configNames("A") is None
    assert posted(web, "/config.htm")[-1] == "ModuleDesc=A&ModuleLoca=Hall+3&ModuleCont=J.+Doe"
    assert c.configNames({"location": "X"}, location="ignored") is None
    assert posted(web, "/config.htm")[-1] == "ModuleDesc=A&ModuleLoca=X&ModuleCont=J.+Doe"
    c.configNames("")
    assert posted(web, "/config.htm")[-1] == "ModuleDesc=&ModuleLoca=X&ModuleCont=J.+Doe"


def test_config_names_on_the_oldest_pages(master, web):
    # These pages show the description and location under their own labels
    # and have no contact: an unknown contact is never posted.
    web.generation = 2013
    c = master.commands
    assert c.configNames() == {"Name": "Line 1", "Location": "Hall 3", "Contact": None}
    c.configNames(location="Hall 4")
    assert posted(web, "/config.htm")[-1] == "ModuleDesc=Line+1&ModuleLoca=Hall+4"
    c.configNames(contact="me")
    assert posted(web, "/config.htm")[-1] == "ModuleDesc=Line+1&ModuleLoca=Hall+4&ModuleCont=me"


def test_login_logout_reboot(master, web):
    c = master.commands
    assert c.login("balluff") is None
    with pytest.raises(Ostrel.DriverException, match=r"^Login failed: Wrong password\.$"):
        c.login("guess")
    web._login_answer, real = (lambda code, message: real("12", message)), web._login_answer
    with pytest.raises(Ostrel.DriverException, match="^Login failed: unknown result$"):
        c.login("balluff")
    web._login_answer = real
    c.logout()
    assert posted(web, "/user.htm") == ["Password=balluff", "Password=guess", "Password=balluff",
                                        "Logout=Logout"]
    c.reboot("admin", "secret-reboot")
    assert web.reboots == 1
    with pytest.raises(Ostrel.DriverException, match=r"^Reboot failed: Unauthorized \(401\)$"):
        c.reboot("admin", "wrong")


def test_log(master, web):
    assert master.commands.getLog() == [[1, "Error", "2024-01-01 12:00:00", "SYS", "System started"],
                                        [2, "Informational", "2024-01-01 12:00:01", "IOL_DEVICE",
                                         "Device plugged"]]
    master.commands.clearLog()
    assert posted(web, "/intf.jsn") == ["command=ClearLog"]
    assert master.commands.getLog() == []


@pytest.mark.parametrize("severity, origin, what", [
    (8, 0, "severity"), (2 ** 64, 0, "severity"), (-1, 0, "severity"), (-2 ** 64, 0, "severity"),
    ("3", 0, "severity"), (3.0, 0, "severity"), (None, 0, "severity"),
    (0, 12, "origin"), (0, 2 ** 64, "origin"), (0, [9], "origin"),
])
def test_log_number_outside_its_table(master, web, severity, origin, what):
    web.log = [[1, 3, "d", 9, "m"], [2, severity, "d", origin, "m"]]
    with pytest.raises(IndexError, match="^%s " % what):
        master.commands.getLog()


def test_led_status(master, web):
    web.leds.update(p02Led="gnfl", p01Led="rdst", p03Led="rdfl", p05Led="xxxx")
    s = master.commands.getStatus()
    assert list(s) == ["C/Q", "DIO", "US", "UA", "SF", "BF", "US2", "UA2"]
    assert s["C/Q"] == ["IO-Link", "n.C.", "IO-Link", "IO-Link"]
    assert s["DIO"] == ["> Imax", "short circuit", "xxxx", "green"]
    assert (s["US"], s["UA"], s["SF"], s["BF"], s["US2"], s["UA2"]) == \
        ("OK", "off", "DCP signal service", "No Error", "OK", "Error")
    raw = master.commands.getStatus(False)
    assert raw["C/Q"][1] == "green flashing" and raw["DIO"][2] == "xxxx" and raw["SF"] == "red flashing"
    del web.leds["p07Led"]
    with pytest.raises(KeyError):
        master.commands.getStatus()


@pytest.mark.parametrize("command, path", [
    (lambda c: c.configNames("A"), "/config.htm"), (lambda c: c.login("balluff"), "/user.htm"),
    (lambda c: c.logout(), "/user.htm"), (lambda c: c.clearLog(), "/intf.jsn")])
@pytest.mark.parametrize("status", [403, 500])
def test_http_error_is_a_failure(master, web, command, path, status):
    web.status[path] = status
    with pytest.raises(Ostrel.DriverException, match=r"^HTTP error %d " % status):
        command(master.commands)


# ---------------------------------------------------------------------------
# Command set V2 and the master clock


@pytest.fixture
def v2(base, web):
    web.webVersion = "2.1.0"
    return Balluff(base, B, OPTIONS)


@pytest.mark.parametrize("clock, text", [
    (0, "1970-01-01 00:00:00"), (0x5F5E1000, "2020-09-13 12:26:40"),
    (0xFFFFFFFF, "2106-02-07 06:28:15")])
def test_read_clock(v2, masters, clock, text):
    masters[1].peer.clock = clock
    assert v2.commands.getRTC() == text
    assert masters[1].peer.requests[-1] == bytes.fromhex("050002B600")


def test_clock_formats_and_round_trip(v2, masters):
    masters[1].peer.clock = 0x5F5E1000
    assert v2.commands.getRTC("%H:%M") == "12:26"
    for empty in ("", None):
        assert v2.commands.getRTC(empty) == datetime.datetime(2020, 9, 13, 12, 26, 40)
    # Set and read back: the same instant.
    v2.commands.setRTC()
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert abs((v2.commands.getRTC(None) - now).total_seconds()) < 5
    masters[1].peer.answer_next(telegram(0x55))
    with pytest.raises(Ostrel.MasterException):
        v2.commands.getRTC()


@pytest.mark.parametrize("seconds, text", [
    (253402300799, "9999-12-31 23:59:59"),      # the last second a date can carry
    (253402300800, None), (2 ** 64 - 1, None), (2 ** 200, None),
])
def test_clock_beyond_the_last_date(v2, masters, seconds, text):
    data = seconds.to_bytes(max(4, (seconds.bit_length() + 7) // 8), "big")
    masters[1].peer.answer_next(reply(0xB6, 0, data))
    if text:
        assert v2.commands.getRTC() == text
        return
    with pytest.raises(Ostrel.DriverException, match=r"clock .*%s" % hex(seconds)):
        v2.commands.getRTC()


def test_factory_reset_password_is_a_setting(master, masters, base):
    master.commands.factoryReset("vimbo")
    assert masters[1].peer.requests[-1][:4] == bytes.fromhex("3200029D")
    base.refreshOptions({"factoryResetPassword": "other"})
    with pytest.raises(Ostrel.DriverException, match="^Invalid factory reset password$"):
        master.commands.factoryReset("vimbo")
    master.commands.factoryReset("other")


# ---------------------------------------------------------------------------
# Secrets


def test_no_secret_in_any_log_line(master, web, logger, caplog):
    caplog.set_level(logging.DEBUG)
    c = master.commands
    c.login("balluff")
    with pytest.raises(Ostrel.DriverException):
        c.login("my-pa55word")
    c.reboot("admin", "secret-reboot")
    with pytest.raises(Ostrel.DriverException):
        c.reboot("admin", "other-secret")
    secrets = ["balluff", "my-pa55word", "secret-reboot", "other-secret"]
    secrets += [base64.b64encode(("admin:" + s).encode()).decode() for s in secrets]
    lines = [text for _, text in logger.lines] + [r.getMessage() for r in caplog.records]
    assert lines
    for line in lines:
        assert not any(s in line for s in secrets), line
