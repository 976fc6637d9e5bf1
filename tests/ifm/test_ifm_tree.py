"""Walking an ifm master's tree: nodes by address, service listings, value
information and the master's identification read from it."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from peers.ifm_master import default_tree

C = pv.IfmCommDriver
TREE = default_tree(2)


def idents(nodes):
    return [n["identifier"] for n in nodes]


def test_getTreeSub_addresses():
    top = idents(C._getTreeSub(TREE, ""))
    assert top[:3] == ["gettree", "getdatamulti", "deviceinfo"]
    assert idents(C._getTreeSub(TREE, "/")) == top
    forms = [C._getTreeSub(TREE, a) for a in ("deviceinfo", "/deviceinfo", "/deviceinfo/")]
    assert forms[0] == forms[1] == forms[2] and "productcode" in idents(forms[0])
    # With retData the node itself; a service node comes back as the node.
    assert C._getTreeSub(TREE, "deviceinfo", retData=True)["type"] == "structure"
    assert C._getTreeSub(TREE, "firmware/reboot") == {"identifier": "reboot", "type": "service"}
    assert C._getTreeSub(TREE, ["firmware", "signal"])["identifier"] == "signal"


@pytest.mark.parametrize("adr", ["//deviceinfo", "deviceinfo//productcode", "nothing",
                                 "deviceinfo/productcode/nothing"])
def test_missing_addresses(adr):
    assert C._getTreeSub(TREE, adr, raiseException=False) is None
    with pytest.raises(Ostrel.NotSupportedError, match='^"Status" is not supported'):
        C._getTreeSub(TREE, adr, name="Status")
    assert C._hasService(TREE, adr) is False


def test_hasService_is_true_for_any_node_with_content():
    empty = {"subs": [{"identifier": "a", "type": "structure", "subs": []}]}
    assert C._hasService(TREE, "/timer[1]/interval") is True
    assert C._hasService(empty, "a") is False


def test_getServices_listings():
    assert C._getServices(TREE, "/deviceinfo/serialnumber/getdata") == \
        ["/deviceinfo/serialnumber/getdata"]
    assert C._getServices(TREE, "deviceinfo/serialnumber/getdata", stripGetSetData=True) == \
        ["deviceinfo/serialnumber"]
    assert C._getServices(TREE, "devicetag", ident="getdata") == [
        "/devicetag/applicationtag/getdata", "/devicetag/machinecode/getdata"]
    # Both services of a data node when stripped; "data" does not match "getdata".
    assert C._getServices(TREE, "devicetag", stripGetSetData=True) == [
        "/devicetag/applicationtag", "/devicetag/applicationtag",
        "/devicetag/machinecode", "/devicetag/machinecode"]
    assert C._getServices(TREE, "devicetag", ident="data") == []
    assert C._getServices(TREE, "firmware", strip="/firmware/") == [
        "reboot", "factoryreset", "signal"]
    every = C._getServices(TREE)
    assert every[:2] == ["/gettree", "/getdatamulti"] and all(a.startswith("/") for a in every)
    assert C._getServicesEnd(TREE, "iotsetup") == ["accessrights", "accessrights",
                                                   "securitymode", "securitymode"]
    with pytest.raises(Ostrel.NotSupportedError, match='"Port Power Control"'):
        C._getServices(TREE, "nothing", name="Port Power Control")


def test_tree_value_information():
    values = {0: "read only", 1: "read write", 2: "none"}
    info = C._getTreeValueInfo(TREE, "iotsetup/accessrights")
    assert info == (values, "enum", {"valuelist": {"0": "read only", "1": "read write",
                                                   "2": "none"}})
    for adr in ("iotsetup/accessrights/getdata", "iotsetup/accessrights/setdata"):
        assert C._getTreeValueInfo(TREE, adr) == info
    assert C._getTreeValueList(TREE, "iotsetup/accessrights") == values
    assert C._getTreeValueInfo(TREE, "firmware/reboot", raiseException=False) == \
        (None, "service", None)
    assert C._getTreeValueInfo(TREE, "iotsetup", raiseException=False) == \
        (None, "structure", None)
    assert C._getTreeType(TREE, "deviceinfo/serialnumber", raiseException=False) == "string"
    with pytest.raises(TypeError, match="^ifm: cannot get enum list: deviceinfo/serialnumber "
                                        "is not an enum$"):
        C._getTreeType(TREE, "deviceinfo/serialnumber/getdata")


def test_master_information_from_the_tree(wire):
    w = wire({"code": 200, "data": {f"/deviceinfo/{k}": {"code": 200, "data": v} for k, v in [
        ("productcode", "AL1350"), ("serialnumber", "S1"), ("swrevision", "1.2"),
        ("hwrevision", "AB"), ("vendor", "ifm"), ("fieldbustype", 1), ("extra", "x")]}},
        {"code": 200, "data": {"/devicetag/applicationtag": {"code": 200, "data": "t"},
                               "/devicetag/machinecode": {"code": 200, "data": "M"}}})
    info = C._getMasterInfo("m", TREE, {"ignored": 1}, w, None)
    assert list(info) == ["Address", "Product Name", "Product Code", "Serial Number",
                          "Firmware Version", "Hardware Revision", "Vendor Name",
                          "Fieldbus Type", "extra", "Application Tag", "Machine Code"]
    assert info["Product Name"] == info["Product Code"] == "AL1350"
    assert info["Fieldbus Type"] == "PROFINET" and info["Address"] == "m"
    assert [r["cid"] for r in w.sent] == [-1, -1]
    assert "/deviceinfo/productcode" in w.sent[0]["data"]["datatosend"]
