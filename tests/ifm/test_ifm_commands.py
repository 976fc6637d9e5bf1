"""The ifm command set: vendor commands, typed tree values and the tree
introspection, against the fake ifm master."""
import copy

import pytest

from brevant.base import Ostrel

P1 = "/iolinkmaster/port[1]/"


def writes(fake):
    return [(r["adr"], r["data"]["newvalue"]) for r in fake.requests
            if r["adr"].endswith("/setdata")]


def without(master, ident):
    """The master's cached tree without one top-level node."""
    tree = copy.deepcopy(master.baseDrv._tree[master.address])
    tree["subs"] = [n for n in tree["subs"] if n["identifier"] != ident]
    master.baseDrv._tree[master.address] = tree


def test_command_names(master):
    assert list(master.commands.getNames()) == [
        "configNames", "discoveryBlink", "execTreeService", "factoryReset", "getAccessRights",
        "getFieldbusSetup", "getIotSecurity", "getIotSetup", "getPortPowerControl", "getStatus",
        "getTimerSubscriptionInfo", "getTree", "getTreeValue", "getTreeValueRaw", "helpTree",
        "reboot", "setAccessRights", "setTreeValue", "unsubscribeTimer"]


def test_status_and_setups(master, fake):
    c = master.commands
    assert c.getStatus() == {"temperature": 31, "supervision_current": 120}
    assert c.getIotSetup() == {"accessrights": "read write", "security/securitymode": 0}
    assert c.getIotSecurity() == {"securitymode": 0}
    assert c.getFieldbusSetup() == {"ipaddress": "127.0.0.1"}
    assert fake.adrs().count("/getdatamulti") == 4
    without(master, "processdatamaster")
    with pytest.raises(Ostrel.NotSupportedError, match='^"Status" is not supported'):
        c.getStatus()


def test_access_rights(master, fake, capsys):
    c = master.commands
    assert c.getAccessRights() == "read write"
    assert c.setAccessRights("READ ONLY") is None
    assert c.setAccessRights(2) is None
    assert writes(fake) == [("iotsetup/accessrights/setdata", 0),
                            ("iotsetup/accessrights/setdata", 2)]
    fake.clear()
    assert c.setAccessRights() is None
    assert capsys.readouterr().out == ("Access Rights\n  value 0 : read only\n"
                                       "  value 1 : read write\n  value 2 : none\n")
    with pytest.raises(Ostrel.DriverException, match="Value not unique"):
        c.setAccessRights("o")
    with pytest.raises(ValueError, match="Value not found"):
        c.setAccessRights(7)
    assert writes(fake) == []


def test_port_power_control(master, fake):
    c = master.commands
    every = c.getPortPowerControl()
    assert every == [{"/enable": 1, "/current": 40}] * 4
    assert c.getPortPowerControl(0) == c.getPortPowerControl([0]) == every[0]
    fake.clear()
    c.getPortPowerControl(2)
    assert fake.requests[0]["data"]["datatosend"] == [
        "/iolinkmaster/port[3]/powercontrol/enable", "/iolinkmaster/port[3]/powercontrol/enable",
        "/iolinkmaster/port[3]/powercontrol/current"]
    without(master, "iolinkmaster")
    with pytest.raises(Ostrel.NotSupportedError, match='"Port Power Control"'):
        c.getPortPowerControl(0)


def test_config_names(master, fake):
    c = master.commands
    assert c.configNames() == c.configNames({}) == {"applicationtag": "tag one",
                                                    "machinecode": "M1"}
    hostile = 'a"b\\c","adr":"firmware/reboot'
    assert c.configNames(applicationtag=hostile) is None
    assert fake.values["devicetag/applicationtag"] == hostile
    names = {"applicationtag": "x"}
    fake.clear()
    c.configNames(names, applicationtag="y")
    assert names == {"applicationtag": "y"} and writes(fake) == [("/devicetag/applicationtag/setdata", "y")]
    fake.clear()
    assert c.configNames({}, applicationtag="x") is None and fake.requests == []
    fake.codes["devicetag/applicationtag/setdata"] = 230
    assert c.configNames(applicationtag="z", machinecode="m") == "OK but needs reboot (230)"


def test_reboot_and_factory_reset(master, fake):
    assert master.commands.reboot() is None and master.commands.factoryReset() is None
    assert fake.adrs() == ["firmware/reboot", "firmware/factoryreset"]
    assert master.connected() and master.baseDrv._tree.get(master.address)


def test_help_tree(master, capsys):
    c = master.commands
    c.helpTree()
    plain = capsys.readouterr().out
    c.helpTree("?")
    assert capsys.readouterr().out == plain
    lines = plain.splitlines()
    assert "/iolinkmaster/port[x]/mode/getdata" in lines and "/firmware/reboot" in lines
    assert not any("port[2]" in line for line in lines)
    typed = c.helpTree("iotsetup??", doPrint=False)
    assert typed.splitlines()[0] == "/iotsetup/accessrights/getdata: enum"
    assert not typed.endswith("\n")
    assert c.helpTree("iotsetup", typeFilter="Enum", doPrint=False) == ""
    assert c.helpTree("iotsetup", typeFilter="enum", doPrint=False).splitlines() == [
        "/iotsetup/accessrights/getdata", "/iotsetup/accessrights/setdata"]
    c.helpTree("iotsetup", typeFilter="nothing")
    assert capsys.readouterr().out == "\n"


def test_tree_listings(master):
    c = master.commands
    assert c.getTree("firmware/reboot") == ["firmware/reboot"]
    assert c.getTree("iolinkmaster/port[2]") == []
    assert c.getTree("iolinkdevice", port=True)[:2] == ["iolinkdevice/status/getdata",
                                                          "iolinkdevice/deviceid/getdata"]
    assert c.getTree(port=3)[0] == "mode/getdata" and c.getTree(port=0)[0] == "/gettree"
    assert c.helpTree("iolinkdevice??", port=True, doPrint=False).splitlines()[0] == \
        "iolinkdevice/status/getdata: number"
    assert c._rawGetTree("firmware", mode=-1) == (
        ["/firmware/reboot", "/firmware/factoryreset", "/firmware/signal"], ["service"] * 3)
    with pytest.raises(Ostrel.NotSupportedError, match='^"/iolinkdevice" is not supported'):
        c.getTree("/iolinkdevice", port=True)


def test_tree_values(master, fake, capsys):
    c = master.commands
    assert c.getTreeValue("iotsetup/accessrights") == "read write"
    assert c.getTreeValue("/iotsetup/accessrights/getdata") == "read write"
    assert c.getTreeValueRaw("iotsetup/accessrights") == 1
    assert c.getTreeValue("mode", port=0) == "IO-Link"
    assert c.getTreeValue("iolinkdevice", port=1)["deviceid"] == 1236
    fake.values["iotsetup/accessrights"] = 9
    assert c.getTreeValue("iotsetup/accessrights") is None
    del master.baseDrv._tree[master.address]
    fake.clear()
    assert c.getTreeValueRaw("deviceinfo/serialnumber", check=False) == "000174210147"
    assert fake.adrs() == ["deviceinfo/serialnumber/getdata"]
    with pytest.raises(Ostrel.NotSupportedError, match='"nothing"'):
        c.getTreeValue("nothing")
    assert c.setTreeValue("mode", "disabled", port=0) is None
    assert fake.values["iolinkmaster/port[1]/mode"] == 0
    fake.clear()
    c.setTreeValue("deviceinfo/serialnumber")
    assert capsys.readouterr().out == "deviceinfo/serialnumber: string\n"
    assert fake.requests == []


def test_exec_tree_service(master, fake):
    c = master.commands
    fake.params[(1, 16, 0)] = b"AB"
    assert c.execTreeService("iolinkdevice/iolreadacyclic", {"index": 16, "subindex": 0},
                             port=0) == {"value": "4142"}
    assert c.execTreeService("firmware/reboot", cid=5) is None
    hostile = {"value": 'x"}, "adr": "firmware/reboot'}
    c.execTreeService("devicetag/machinecode/setdata", {"newvalue": hostile["value"]})
    assert fake.values["devicetag/machinecode"] == hostile["value"]
    fake.clear()
    with pytest.raises(Ostrel.NotSupportedError, match='"nothing/here"'):
        c.execTreeService("nothing/here")
    assert fake.requests == []
    with pytest.raises(Ostrel.RequestException):
        c.execTreeService("nothing/here", check=False)
    assert {r["cid"] for r in fake.requests} == {7317}
