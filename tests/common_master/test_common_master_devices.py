"""Device listing: the devices on the activated ports with their identification
and the master's name and product code; the master's own bridge record."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb

CMD = pb.CommonMasterDriver
Mode = pb.IoddMasterDriver.Mode
ADDR = "127.0.0.9"


@pytest.fixture
def vendors(monkeypatch):
    monkeypatch.setattr(pb.IoddMasterDriver, "_vendors", {888: "Balluff GmbH"}, raising=False)
    monkeypatch.setattr(pb.IoddMasterDriver, "_readVendorList", staticmethod(lambda: None),
                        raising=False)


@pytest.mark.parametrize("vid,did,pair", [
    (1, 1, ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")),
    (26, 3, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
    (888, 0x515042, ("BNI PNT-502-105-Z015", "BNI004U")),
    (888, 0x515342, ("BNI PNT-508-105-Z015", "BNI005H")),
    (888, 0x515445, ("BNI PNT-509-105-Z033", "BNI007M")),
    (888, 7, ("Balluff GmbH, did 7", "")),
    (26, 0x10, ("vid 26, did 16", "")),
    (5, 1, ("vid 5, did 1", "")),
])
def test_usb_master_names(vendors, vid, did, pair):
    assert CMD._didToNameCode(vid, did) == pair


def test_usb_master_name_with_an_empty_vendor_table(vendors, monkeypatch):
    monkeypatch.setattr(pb.IoddMasterDriver, "_vendors", {})
    assert CMD._didToNameCode(888, 7) == ("vid 888, did 7", "")


def page(vid, did, isdu):
    return {"Device ID": did, "Vendor ID": vid, "IO-Link Version ID": "1.1",
            "Frame Capability": {"IsduSupport": isdu}}


@pytest.fixture
def lister(family):
    """A connected master whose activation returns the ports named in
    `family.active` and whose devices identify themselves from `family.idents`."""
    family.active = [0, 1, 2]
    family.idents = {}
    family._masterInfo = {"Vendor ID": 26, "Device ID": 3, "Product Name": "AL1350"}

    def activate(ports=None, options=None, noLock=False):
        family.calls.append(("_activatePorts", ports, options))
        return family.active

    def getDeviceInfo(ports=None, identIndexes=range(16, 25), logger=None):
        family.calls.append(("getDeviceInfo", ports, identIndexes))
        return family.idents[ports]

    family._activatePorts = activate
    family.getDeviceInfo = getDeviceInfo
    return family


@pytest.mark.parametrize("driver,name,code", [
    ("TMG-USB", "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"),
    ("TMG-IP", "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"),
    ("Balluff", "AL1350", "AL1350"),
    ("REST", "AL1350", "AL1350"),
])
def test_listing_names_the_master(lister, logger, driver, name, code):
    lister.driverName = lambda: driver
    lister.pages = {0: page(310, 0x20, True), 2: page(1, 2, False)}
    lister.idents = {0: {"vendorName": "ACME", "productName": "Sensor",
                         "firmwareRevision": "V1.2"}}
    opts = {"activatePorts": "off"}
    devices = lister.getDevices(0, [0, 2], opts)
    assert devices == [
        (lister, ADDR, 0, name, code, lister.idents[0], lister.pages[0]),
        (lister, ADDR, 2, name, code, {}, lister.pages[2]),
    ]
    assert devices[0][0] is lister
    assert lister.calls[0] == ("_activatePorts", [0, 2], opts)
    assert [c for c in lister.calls if c[0] == "readPage1"] == \
        [("readPage1", p, True, False) for p in (0, 1, 2)]
    assert [c[:2] for c in lister.calls if c[0] == "getDeviceInfo"] == [("getDeviceInfo", 0)]
    assert logger.lines == [
        ("debug", ADDR + ": read device infos"),
        ("debug", ADDR + " port 0: device found: ACME Sensor (V1.2)"),
        ("warning", ADDR + " port 1: failed to read device."),
        # Without identification the page names the device.
        ("debug", ADDR + " port 2: device found: 1 2 (None)"),
    ]


def test_listing_options(lister):
    lister.active = [1]
    lister.pages = {1: page(1, 2, True)}
    lister.idents = {1: {}}
    lister.getDevices()
    assert lister.calls[0] == ("_activatePorts", None, {})
    assert list(lister.calls[-1][2]) == list(range(16, 25))
    lister.getDevices(options={"identIndexes": [16, 18]})
    assert lister.calls[-1] == ("getDeviceInfo", 1, [16, 18])


def test_listing_errors_pass_on(lister):
    lister.pages = {0: page(1, 2, True)}
    lister.idents = {0: {}}
    lister._masterInfo = {"Vendor ID": 26}
    with pytest.raises(KeyError):
        lister.getDevices()

    def refuse(ports=None, identIndexes=None, logger=None):
        raise Ostrel.IOLinkException("refused", 0x8011)

    lister._masterInfo = {"Product Name": "AL1350"}
    lister.getDeviceInfo = refuse
    with pytest.raises(Ostrel.IOLinkException):
        lister.getDevices()


def test_listing_only_the_ports_activation_returns(family, registry):
    family._masterInfo = {"Product Name": "AL1350"}
    family._portModes = [Mode.OPERATE, Mode.INACTIVE, Mode.OPERATE, Mode.OPERATE]
    family.pages = {p: page(1, p, False) for p in range(4)}
    registry.ports[ADDR] = {2: "drv", 1: "drv"}
    devices = family.getDevices(0, None, {"activatePorts": "off", "onlyConnected": True})
    assert [d[2] for d in devices] == [2]
    devices = family.getDevices(0, [1, 3], {"activatePorts": "off"})
    assert [d[2] for d in devices] == [3]


def test_bridge_record_from_a_discovery_of_the_master(family):
    class Base:
        def discover(self, address=None, options=None, match=None):
            self.asked = (address, options, match)
            return "bridge record"

    family.baseDrv = Base()
    family.mac = "00:11:22:33:44:55"
    assert family.getIoddMasterBridge() == "bridge record"
    assert family.baseDrv.asked == (ADDR, {"mac": "00:11:22:33:44:55"}, None)
