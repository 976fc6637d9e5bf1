"""EthBaseDriver: the host's IPv4 interfaces from the options or from the
operating system's table (a loopback-only view in place of psutil), and the
broadcast address of a network."""
import ipaddress
import socket

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from peers.ip_families import (  # noqa: F401  (fixtures)
    FakeHttpBase, close_driver, loopback_interfaces, snic)


@pytest.fixture
def drv(logger, manager):
    d = FakeHttpBase({"interfaces": "127.0.0.1"})
    logger.lines.clear()
    yield d
    close_driver(d)


@pytest.mark.parametrize("addr,netmask,expected", [
    ("192.168.1.10", "24", "192.168.1.255"),
    ("192.168.1.10", "/24", "192.168.1.255"),
    ("10.1.2.3", "255.255.0.0", "10.1.255.255"),
    ("10.1.2.3", "", "10.1.2.3"),
    ("127.0.0.1", "/8", "127.255.255.255"),
])
def test_broadcast_ip(addr, netmask, expected):
    assert pb.HttpBaseDriver._getBroadcastIP(addr, netmask) == expected


def test_broadcast_ip_of_a_bad_network():
    with pytest.raises(ValueError):
        pb.HttpBaseDriver._getBroadcastIP("300.1.2.3", "24")


def record(addr, netmask, broadcast):
    return {"addr": addr, "netmask": netmask, "broadcast": broadcast}


@pytest.mark.parametrize("options,expected", [
    ({"interfaces": "192.168.1.10"}, [record("192.168.1.10", "/24", "192.168.1.255")]),
    ({"interfaces": ["10.0.0.5", "10.0.1.5"], "netmask": "/16"},
     [record("10.0.0.5", "/16", "10.0.255.255"), record("10.0.1.5", "/16", "10.0.255.255")]),
    ({"interfaces": ("127.0.0.1", "127.0.0.1")},
     [record("127.0.0.1", "/24", "127.0.0.255")] * 2),
    ({"interfaces": [{"addr": "10.0.0.5", "netmask": "255.255.0.0"}]},
     [record("10.0.0.5", "255.255.0.0", "10.0.255.255")]),
])
def test_interfaces_from_options(drv, options, expected):
    drv.refreshOptions(options)
    assert drv._addresses == expected


def test_given_records_are_copied(drv):
    given = {"addr": "10.0.0.5", "netmask": "255.255.0.0"}
    drv.refreshOptions({"interfaces": [given]})
    assert given == {"addr": "10.0.0.5", "netmask": "255.255.0.0"}


@pytest.mark.parametrize("interfaces", [[], "", None])
def test_empty_option_uses_the_system_table(drv, interfaces):
    drv.refreshOptions({"interfaces": interfaces})
    assert drv._addresses == [record("127.0.1.1", "255.255.255.248", "127.0.1.7")]


def test_options_none_is_an_empty_dictionary(drv):
    drv.refreshOptions(None)
    assert [r["addr"] for r in drv._addresses] == ["127.0.1.1"]


def test_exist_reads_the_system_table(loopback_interfaces):
    loopback_interfaces.table = {
        "lo": [snic("127.0.0.1", "255.0.0.0"), snic("127.0.1.1", "255.255.255.0")],
        "lo:1": [snic("127.0.1.2", "255.255.255.0", "127.0.1.255"),      # same network
                 snic("127.0.2.1", "255.255.255.0", "127.0.2.200"),      # as reported
                 snic("fe80::1", "ffff::", family=socket.AF_INET6)],
    }
    found, second, third, error = pb.EthBaseDriver.exist()
    assert found == [record("127.0.1.1", "255.255.255.0", "127.0.1.255"),
                     record("127.0.2.1", "255.255.255.0", "127.0.2.200")]
    assert (second, third, error) == (None, None, None)


def test_no_ipv4_interface(drv, loopback_interfaces, logger):
    loopback_interfaces.table = {"lo": [snic("::1", "ffff::", family=socket.AF_INET6),
                                        snic("127.0.0.1", "255.0.0.0")]}
    assert pb.EthBaseDriver.exist() == ([], None, None, "no network interfaces found or specified")
    before = list(drv._addresses)
    with pytest.raises(Ostrel.DriverException,
                       match=r"^HTTPFAKE: failed to get interfaces \(not connected to network\)$"):
        drv.refreshOptions({"debugEventTimer": 3})
    assert drv._addresses == before
    assert drv.debugEventTimer == 3          # the root's part stays applied


def test_interfaces_logged_when_they_change(drv, logger):
    drv.refreshOptions({"interfaces": ["127.0.0.2", "127.0.0.3"]})
    drv.refreshOptions({"interfaces": ["127.0.0.2", "127.0.0.3"]})
    assert logger.texts("debug") == ["HTTPFAKE: using host interface: 127.0.0.2, netmask /24",
                                  "HTTPFAKE: using host interface: 127.0.0.3, netmask /24"]
    drv.refreshOptions({})
    drv.refreshOptions({})
    assert logger.texts("debug")[2:] == [
        "HTTPFAKE: host interface found: 127.0.1.1, netmask 255.255.255.248"]


@pytest.mark.parametrize("entry,error", [
    ({"addr": "10.0.0.5"}, KeyError),
    ({"netmask": "/24"}, KeyError),
    ("10.0.0.500", ipaddress.AddressValueError),
    ({"addr": "10.0.0.5", "netmask": "/40"}, ipaddress.NetmaskValueError),
    (42, Ostrel.DriverException),
])
def test_bad_entries_leave_the_list(drv, entry, error):
    before = list(drv._addresses)
    with pytest.raises(error):
        drv.refreshOptions({"interfaces": [entry]})
    assert drv._addresses == before
