"""One master of each family against its fake, for the tests of a master's
teardown: a base driver (`base`, a new one from `new_base`), a master driver
on `address` made by `make(base, connect)`, and what the fake saw of the
session's end (`ended()`: the disconnect telegrams a TMG master over
Ethernet received; None for families without one)."""
import os
import types

import serial.tools.list_ports

from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.balluff_web import BalluffWeb
from peers.ifm_master import IfmMaster
from peers.ifm_usb_pty import IfmUsbPty
from peers.iq2_master import Iq2Pty
from peers.iq2_tcp import Iq2TcpMaster
from peers.rest_master import RestMaster
from peers.tmg_ip_peer import DISCONNECT, TmgIpPeer, TmgIpPeers, info_payload
from peers.tmg_master import TmgPeer, TmgPty
from peers.turck_master import TurckMaster
from serial_ports import PortList, port_entry

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}
TMG_ADDRESS = "127.0.0.3"

ETHERNET = ["TMG-IP", "Balluff", "REST", "ifm-IP", "Turck", "IQ2-IP"]
USB = ["TMG-USB", "ifm-USB", "IQ2-USB"]
FAMILIES = ETHERNET + USB


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


class Rig(types.SimpleNamespace):
    usb = False

    def ended(self):
        return None


def _tmg_base(monkeypatch, peers):
    # An ephemeral local port in place of 2000, the fakes' port in place of 1999.
    def init_udp(self, bindPort):
        pb.UdpBaseDriver.initUdp(self, 0)
    monkeypatch.setattr(pv.TmgIpBaseDriver, "initUdp", init_udp)

    def new_base():
        d = pv.TmgIpBaseDriver(options={"timeout": 0.2})
        d._udpport = peers.port
        return d
    return new_base


def tmg_ip(monkeypatch, balluff=False):
    peers = TmgIpPeers()
    # Vendor 888 makes a Balluff master; the plain TMG master is another maker's.
    peer = peers.add(TMG_ADDRESS, TmgIpPeer(info=info_payload(vid=888 if balluff else 0x123)))
    closers = [peers.close]
    web = None
    if balluff:
        web = BalluffWeb(TMG_ADDRESS)
        closers.append(web.close)
    new_plain = _tmg_base(monkeypatch, peers)

    def new_base():
        d = new_plain()
        if web is not None:
            real = d._reqHttp

            def request(meth, addr, body, headers, timeout=0):
                host, _, path = addr.partition("/")
                if host == TMG_ADDRESS:
                    addr = "%s:%d/%s" % (host, web.port, path)
                return real(meth, addr, body, headers, timeout)
            d._reqHttp = request
        return d

    return Rig(address=TMG_ADDRESS, new_base=new_base, closers=closers,
               make=lambda base, connect: base.getMaster(
                   TMG_ADDRESS, {"activatePorts": "off", "eventCheckPeriod": 0}, connect),
               ended=lambda: len(peer.peer.requests_of(DISCONNECT)))


def rest(monkeypatch):
    fake = RestMaster()
    return Rig(address=fake.address, closers=[fake.close],
               new_base=lambda: pv.RestIpBaseDriver(options={"timeout": 3}),
               make=lambda base, connect: base.getMaster(
                   fake.address, options={"activatePorts": "off"}, connect=connect))


def ifm_ip(monkeypatch):
    fake = IfmMaster()
    return Rig(address=fake.address, closers=[fake.close],
               new_base=lambda: pv.IfmIpBaseDriver(options={"timeout": 3}),
               make=lambda base, connect: base.getMaster(
                   fake.address, options={"activatePorts": "off", "checkDevSetPortRepeats": 0},
                   connect=connect))


def turck(monkeypatch):
    fake = TurckMaster("127.0.0.41")
    options = {"general": {"tcpTimeout": 0.3, "receiveRetries": 3, "eventCheckPeriod": 0}}
    return Rig(address=fake.host, closers=[fake.close],
               new_base=lambda: pv.TurckIpBaseDriver(
                   None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}],
                          "discoverRetries": 1, "udpTimeout": 0.3}),
               make=lambda base, connect: base.getMaster(fake.host, options, connect=connect))


def iq2_ip(monkeypatch):
    fake = Iq2TcpMaster("127.0.0.21")
    options = {"general": {"tcpTimeout": 0.3, "receiveRetries": 3}}
    return Rig(address="127.0.0.21", closers=[fake.close],
               new_base=lambda: pv.Iq2IpBaseDriver(options={"interfaces": [LOOPBACK]}),
               make=lambda base, connect: base.getMaster("127.0.0.21", options, connect=connect))


def _usb(monkeypatch, line, base_class, options, **ids):
    listing = PortList()
    listing.entries = [port_entry(line.path, **ids)]
    monkeypatch.setattr(serial.tools.list_ports, "comports", listing)
    return Rig(address=line.path, closers=[line.close], usb=True, new_base=base_class,
               make=lambda base, connect: base.getMaster(line.path, dict(options), connect))


def tmg_usb(monkeypatch):
    return _usb(monkeypatch, TmgPty(TmgPeer(numPorts=2)), pv.TmgUsbSerialBaseDriver,
                {"timeout": 0.2, "receiveRetries": 1, "activatePorts": "off"})


def ifm_usb(monkeypatch):
    return _usb(monkeypatch, IfmUsbPty(), pv.IfmUsbSerialBaseDriver,
                {"timeout": 0.2, "receiveRetries": 2, "activatePorts": "off",
                 "eventCheckPeriod": 0}, vid=0x2630, pid=2)


def iq2_usb(monkeypatch):
    return _usb(monkeypatch, Iq2Pty(), pv.Iq2UsbSerialBaseDriver, {"timeout": 0.2},
                vid=0x1234, pid=0x77, serial_number="Q1")


BUILDERS = {"TMG-IP": tmg_ip, "Balluff": lambda mp: tmg_ip(mp, balluff=True), "REST": rest,
            "ifm-IP": ifm_ip, "Turck": turck, "IQ2-IP": iq2_ip, "TMG-USB": tmg_usb,
            "ifm-USB": ifm_usb, "IQ2-USB": iq2_usb}


def build(family, monkeypatch):
    rig = BUILDERS[family](monkeypatch)
    rig.family = family
    return rig
