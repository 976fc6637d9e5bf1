"""The families the interrupt sweep drives, each on its fake master, and the
operations it cuts.

A family (`Family` subclass) starts its fakes once and then makes, as often
as asked, a base driver, its master driver on the fake, a device driver on
one port and a read of a known value. `Case` turns a family and one
operation into what `interrupt_sweep.sweep` asks: the world just before the
operation, the operation, its state probe, the restore by documented means,
the plain connect / read / disconnect, and a fresh world after a failure.

At rest no base driver is open; every cut starts from a new one, so a fault
a cut leaves in one base driver never spills into the next cut's.
"""
import logging
import socket
import threading
import time

import serial.tools.list_ports

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from host import Talvox
from peers.balluff_web import BalluffWeb
from peers.ifm_master import IfmMaster, smob_tree, smob_values
from peers.ifm_usb_pty import IfmUsbPty
from peers.ip_families import LOOPBACK_TABLE, FakePsutil
from peers.iq2_master import Iq2Pty
from peers.iq2_tcp import Iq2TcpMaster
from peers.rest_master import RestMaster
from peers.tmg_ip_peer import TmgIpPeer, TmgIpPeers, info_payload
from peers.tmg_master import Device as TmgDevice, TmgPeer, TmgPty
from peers.turck_master import TurckMaster
from serial_ports import PortList, port_entry
from support import wait_for

Mode = pb.IoddMasterDriver.Mode

# The value every family's device holds at index 0x10 (vendor name).
VALUE = b"brevant"
# Direct parameter page 1: cycle times, M-sequence, revision 1.1, two octets
# in, one out, vendor 0x0123, device 0x045678.
PAGE1 = bytes([0, 0, 0x1E, 0x01, 0x11, 0x02, 0x01, 0x01, 0x23, 0x04, 0x56, 0x78, 0, 0, 0, 0])


class SweepLogger(logging.Logger):
    """The host's logger as a real `logging` logger, so that its lines are
    cut points too; the product's own levels below debug go to debug."""

    _logLevel = 11

    def __init__(self):
        super().__init__("brevant.sweep", logging.DEBUG)
        self.records = 0
        self.addHandler(_Counting(self))

    def debugPeriodic(self, msg, *args):
        self.debug(msg, *args)

    def debugSendRecv(self, msg, *args):
        self.debug(msg, *args)

    def rw(self, msg, *args):
        self.debug(msg, *args)


class _Counting(logging.Handler):
    def __init__(self, owner):
        super().__init__()
        self.owner = owner

    def emit(self, record):
        self.owner.records += 1


class QuickTime:
    """The `time` module with sleeps of at most 20 ms."""

    def __getattr__(self, name):
        return getattr(time, name)

    @staticmethod
    def sleep(seconds):
        time.sleep(min(seconds, 0.02))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# Families


class Family:
    """One family on its fakes. Subclasses set `port` (the device's port),
    `device_class`, and give `_start`, `open_base`, `new_master`,
    `connect_master`; `streams` families also `stream_start`."""

    name = None
    port = 1
    index = 0x10
    streams = False
    device_class = None
    master_options = None

    def __init__(self, monkeypatch):
        self.mp = monkeypatch
        self.logger = SweepLogger()
        self.host = Talvox(self.logger)
        monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", self.host, raising=False)
        monkeypatch.setattr(pb, "psutil", FakePsutil(dict(LOOPBACK_TABLE)))
        # The drivers' settling waits cut short (the fakes settle at once),
        # so that a cut costs little; their clock stays the real one.
        for module in (pb, pv):
            monkeypatch.setattr(module, "time", QuickTime())
        self.fakes = []
        self.reset_registry()
        self._start()

    def reset_registry(self):
        self.manager = Ostrel.CommonDriverManager()
        self.mp.setattr(pb.IoddBaseDriver, "commonDrivers", self.manager)
        self.mp.setattr(pb.IoddBaseDriver, "_masterIps", {})
        self.mp.setattr(pb.IoddBaseDriver, "globalStat", Ostrel.Statistics([]))

    def close(self):
        for fake in reversed(self.fakes):
            fake.close()

    # what a family gives
    def _start(self):
        raise NotImplementedError

    def open_base(self):
        raise NotImplementedError

    def new_master(self, base):
        """The master driver on the fake, made without connecting."""
        return base.getMaster(self.address, dict(self.master_options or {}))

    def connect_master(self, master):
        master.connect()

    def after_connect(self, master):
        """What a device needs of a connected master (a port mode)."""

    def new_device(self, master):
        return self.device_class(master, self.port, self.host)

    def connect_device(self, dev):
        return dev.connect()

    def read(self, dev):
        return dev.read(self.index)

    def stream_start(self, master):
        master.streamProcessDataStart(self.port, sampleTimeMs=20)

    def stream_stop(self, master):
        master.streamProcessDataStop()

    def streaming(self, master):
        return master.isStreamingActive()

    def peer_streaming(self):
        """Whether the fake master still streams (None: it does not tell)."""
        return None

    def reset_fakes(self):
        """The fakes as they started, after a failed cut (a stream the
        driver left running stopped)."""

    def stream_leftovers(self, base):
        """After a stream operation, its master disconnected: what the base
        driver still holds for it that it should not (texts)."""
        return []

    def peer_addresses(self):
        """The "ip:port" addresses the fakes listen on."""
        found = []
        for fake in self.fakes:
            address = getattr(fake, "address", "")
            if ":" in address:
                found.append(address)
            elif hasattr(fake, "host") and isinstance(getattr(fake, "port", None), int):
                found.append("%s:%d" % (fake.host, fake.port))
        return found


class Sim(Family):
    name = "sim"
    address = "sim"
    streams = True

    def _start(self):
        from sim_host import SWITCH_POINT, level_sensor
        self.index = SWITCH_POINT
        self.host = level_sensor()
        self.host._logger = self.logger
        self.mp.setattr(Ostrel.CommonDriverManager, "iodd", self.host, raising=False)
        self.mp.setattr(M.SimBaseDriver, "_masterSerial", 0)
        self.expected = None

    def reset_registry(self):
        super().reset_registry()
        self.mp.setattr(M.SimBaseDriver, "_masterSerial", 0)

    def open_base(self):
        return M.SimBaseDriver()

    def new_master(self, base):
        return base.getMaster(base.discover("sim"), {})

    def new_device(self, master):
        sim = M.Sim(master, self.port, self.host)
        self.host._simdrv, self.host._dev, self.host._mastercore = sim, sim.core, master.core
        return sim

    def connect_device(self, dev):
        return dev.connect({"portMode": "operate"}, self.host)

    def read(self, dev):
        value = dev.read(self.index)
        if self.expected is None:
            self.expected = value          # the simulated device's default
        assert value == self.expected, (value, self.expected)
        return value


class TmgIp(Family):
    name = "tmg-udp"
    address = "127.0.0.2"
    vid = 0x0177
    streams = True
    device_class = pv.TmgIp
    master_options = {"general": {"activatePorts": "off"}}
    base_options = {"timeout": 0.2}

    def _start(self):
        self.peers = TmgIpPeers()
        self.fakes.append(self.peers)
        self.fake = self.peers.add(self.address, TmgIpPeer(info=info_payload(vid=self.vid)))
        self.fake.peer.plug(self.port, TmgDevice(params={(0, 0): PAGE1, (0x10, 0): VALUE}))
        self.fake.peer.pdIn[self.port] = b"\x12\x34"

    def open_base(self):
        self.mp.setattr(pv.TmgIpBaseDriver, "initUdp",
                        lambda drv, bindPort: pb.UdpBaseDriver.initUdp(drv, 0))
        base = pv.TmgIpBaseDriver(options=dict(self.base_options))
        base._udpport = self.peers.port
        return base

    def after_connect(self, master):
        master.setPortConfig(self.port, Mode.OPERATE)

    def peer_streaming(self):
        return self.fake.peer.streaming is not None

    def reset_fakes(self):
        self.fake.peer.streaming = None


class Balluff(TmgIp):
    name = "balluff"
    address = "127.0.0.3"
    vid = 888
    streams = False

    def _start(self):
        super()._start()
        self.web = BalluffWeb(self.address)
        self.fakes.append(self.web)

    def open_base(self):
        base = super().open_base()
        # Its web pages come from the fake web server's port.
        real, web = base._reqHttp, self.web

        def request(meth, addr, body, headers, timeout=0):
            host, _, path = addr.partition("/")
            if host == self.address:
                addr = "%s:%d/%s" % (host, web.port, path)
            return real(meth, addr, body, headers, timeout)
        base._reqHttp = request
        return base


class TmgUsb(Family):
    name = "tmg-usb"
    streams = True
    device_class = pv.TmgUsbSerial
    master_options = {"timeout": 0.2, "receiveRetries": 1}

    def _start(self):
        listing = PortList()
        self.mp.setattr(serial.tools.list_ports, "comports", listing)
        self.mp.setattr(pb.IoddBaseDriver, "globalStat", Ostrel.Statistics([pv.TmgUsbSerial]))
        self.pty = TmgPty(TmgPeer(numPorts=2))
        self.fakes.append(self.pty)
        listing.entries.append(port_entry(self.pty.path))
        self.address = self.pty.path
        self.pty.peer.plug(self.port, TmgDevice(params={(0, 0): PAGE1, (0x10, 0): VALUE}))
        self.pty.peer.pdIn[self.port] = b"\x0A\x0B"

    def reset_registry(self):
        super().reset_registry()
        self.mp.setattr(pb.IoddBaseDriver, "globalStat", Ostrel.Statistics([pv.TmgUsbSerial]))

    def open_base(self):
        return pv.TmgUsbSerialBaseDriver(None, {})

    def after_connect(self, master):
        master.setPortConfig(self.port, Mode.OPERATE)

    def peer_streaming(self):
        return self.pty.peer.streaming is not None

    def reset_fakes(self):
        self.pty.peer.streaming = None


class Rest(Family):
    name = "rest"
    port = 0
    device_class = pv.RestIp
    master_options = {"activatePorts": "off"}

    def _start(self):
        self.fake = RestMaster()
        self.fakes.append(self.fake)
        self.address = self.fake.address
        self.fake.ports[self.port]["params"][(0x10, 0)] = list(VALUE)

    def open_base(self):
        return pv.RestIpBaseDriver(options={"timeout": 3})


# ---------------------------------------------------------------------------
# ifm over Ethernet streams: the master pushes the streamed port's process
# data through a timer subscription (50 ms), or from 500 ms on through timer
# 0 after the SMOB set-up ("ifm-ip-500ms", stream operations only).


class IfmStreams:
    streams = True
    sample_ms = 50

    def stream_start(self, master):
        master.streamProcessDataStart(self.port, sampleTimeMs=self.sample_ms)
        assert not master._pdTimedReading, "the stream fell back to timed reading"

    def peer_streaming(self):
        with self.fake.lock:
            timers = [k for k in self.fake.subscriptions if k[0].startswith("timer[")]
        sending = [k for k, v in self.fake.values.items()
                   if k.endswith("/senddatatosmob") and v]
        return bool(timers or sending)

    def reset_fakes(self):
        with self.fake.lock:
            for key in [k for k in self.fake.subscriptions if k[0].startswith("timer[")]:
                del self.fake.subscriptions[key]
            for key in [k for k in self.fake.values if k.endswith("/senddatatosmob")]:
                self.fake.values[key] = 0

    def stream_leftovers(self, base):
        found = []
        for name in ("_timerListenerAdrs", "_smobListenerPorts", "_eventListenerPorts",
                     "_timerListenerDtMs", "_smobListenerDtMs"):
            held = {k: v for k, v in getattr(base, name).items() if v}
            if held:
                found.append("after the master's disconnect %s holds %s" % (name, held))
        deadline = time.monotonic() + 3
        while any(t.is_alive() for t in base._eventListenerThreads.values()):
            if time.monotonic() > deadline:
                found.append("a listener thread runs after the master's disconnect")
                break
            time.sleep(0.01)
        if self.peer_streaming():
            found.append("the fake master still pushes after the master's disconnect")
        return found


class IfmIp(IfmStreams, Family):
    name = "ifm-ip"
    device_class = pv.IfmIp
    master_options = {"activatePorts": "off", "checkDevSetPortRepeats": 0}

    def _start(self):
        self.fake = IfmMaster()
        self.fakes.append(self.fake)
        self.address = self.fake.address
        self.listen = free_port()
        # The fake numbers its ports from 1.
        self.fake.params[(self.port + 1, 0x10, 0)] = VALUE

    def open_base(self):
        return pv.IfmIpBaseDriver(options={"timeout": 3, "eventListenerPort": self.listen})


class IfmIp500ms(IfmIp):
    name = "ifm-ip-500ms"
    sample_ms = 500
    only_operations = ("stream-start", "stream-stop")

    def _start(self):
        self.fake = IfmMaster(tree=smob_tree())
        self.fake.values.update(smob_values())
        self.fakes.append(self.fake)
        self.address = self.fake.address
        self.listen = free_port()
        self.fake.params[(self.port + 1, 0x10, 0)] = VALUE


class IfmUsb(Family):
    name = "ifm-usb"
    device_class = pv.IfmUsbSerial
    master_options = {"timeout": 0.2, "receiveRetries": 2, "activatePorts": "off",
                      "eventCheckPeriod": 0}

    def _start(self):
        self.pty = IfmUsbPty()
        self.fakes.append(self.pty)
        self.address = self.pty.path
        self.pty.master.params[(self.port + 1, 0x10, 0)] = VALUE

    def open_base(self):
        return pv.IfmUsbSerialBaseDriver()


class Turck(Family):
    name = "turck"
    address = "127.0.0.41"
    device_class = pv.TurckIp
    master_options = {"general": {"tcpTimeout": 0.3, "receiveRetries": 3}}

    def _start(self):
        self.fake = TurckMaster(self.address)
        self.fakes.append(self.fake)
        self.fake.devices[self.port].params[(0x10, 0)] = VALUE

    def open_base(self):
        return pv.TurckIpBaseDriver(None, {
            "interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}],
            "discoverRetries": 1, "udpTimeout": 0.3})


class Iq2Ip(Family):
    name = "iq2-ip"
    address = "127.0.0.21"
    port = 0
    device_class = pv.Iq2Ip
    master_options = {"general": {"tcpTimeout": 0.3, "receiveRetries": 3}}

    def _start(self):
        self.fake = Iq2TcpMaster(self.address)
        self.fakes.append(self.fake)
        self.fake.master.isdu.update({(0, 0): PAGE1, (0x10, 0): VALUE})

    def open_base(self):
        return pv.Iq2IpBaseDriver(options={"interfaces": [
            {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}]})


class Iq2Usb(Family):
    name = "iq2-usb"
    port = 0
    device_class = pv.Iq2UsbSerial
    master_options = {"timeout": 0.2}

    def _start(self):
        self.pty = Iq2Pty()
        self.fakes.append(self.pty)
        self.address = self.pty.path
        listing = PortList()
        listing.entries = [port_entry(self.pty.path, vid=0x1234, pid=0x77, serial_number="Q1")]
        self.mp.setattr(serial.tools.list_ports, "comports", listing)
        self.pty.master.isdu.update({(0, 0): PAGE1, (0x10, 0): VALUE})

    def open_base(self):
        return pv.Iq2UsbSerialBaseDriver()


FAMILIES = {f.name: f for f in (Sim, TmgIp, TmgUsb, Balluff, Rest, IfmIp, IfmIp500ms, IfmUsb,
                                Turck, Iq2Ip, Iq2Usb)}


# ---------------------------------------------------------------------------
# Operations


class Case:
    """One family and one operation, as `interrupt_sweep.sweep` drives it."""

    # operation -> (master connected, device connected, streaming) before it
    BEFORE = {
        "master-connect": (False, False, False),
        "device-connect": (True, False, False),
        "read": (True, True, False),
        "device-disconnect": (True, True, False),
        "master-disconnect": (True, False, False),
        "master-disconnect-force": (True, True, False),
        "stream-start": (True, True, False),
        "stream-stop": (True, True, True),
        "close": (True, True, False),
    }

    def __init__(self, family, operation):
        self.family = family
        self.operation = operation
        self.name = "%s %s" % (family.name, operation)
        self.base = self.master = self.dev = None

    def manager(self):
        return self.family.manager

    def peers(self):
        return self.family.peer_addresses()

    # -- the world before the operation ------------------------------------

    def prepare(self):
        f = self.family
        up, dev_up, streaming = self.BEFORE[self.operation]
        self.base = f.open_base()
        self.master = f.new_master(self.base)
        self.dev = None
        if up:
            f.connect_master(self.master)
            f.after_connect(self.master)
            self.dev = f.new_device(self.master)
            if dev_up:
                f.connect_device(self.dev)
            if streaming:
                f.stream_start(self.master)

    def op(self):
        f, m = self.family, self.master
        if self.operation == "master-connect":
            f.connect_master(m)
        elif self.operation == "device-connect":
            f.connect_device(self.dev)
        elif self.operation == "read":
            f.read(self.dev)
        elif self.operation == "device-disconnect":
            self.dev.disconnect()
        elif self.operation == "master-disconnect":
            m.disconnect()
        elif self.operation == "master-disconnect-force":
            m.disconnect(force=True)
        elif self.operation == "stream-start":
            f.stream_start(m)
        elif self.operation == "stream-stop":
            f.stream_stop(m)
        elif self.operation == "close":
            self.base.close()

    # -- the probe ----------------------------------------------------------

    def _master_state(self):
        m, mgr = self.master, self.family.manager
        up = m.connected()
        active = mgr.checkActiveMasterDriver(self.family.address)
        if up and active and mgr.getActiveMasterDriver(self.family.address) is m:
            return True
        if not up and not active:
            return False
        return "connected() %s, registered as active %s" % (up, active)

    def _device_state(self):
        if self.dev is None:
            return False
        mgr, f = self.family.manager, self.family
        up = self.dev.connected()
        ports = mgr._ports.get(f.address, {})
        registered = ports.get(f.port) is self.dev
        if up and registered:
            return True
        if not up and not registered:
            return False
        return "device connected() %s, its port registered %s" % (up, registered)

    def state(self):
        """"before", "done" or what is not whole."""
        f = self.family
        master, dev = self._master_state(), self._device_state()
        for part in (master, dev):
            if isinstance(part, str):
                return part
        streaming = f.streams and master is True and f.streaming(self.master)
        now = (master, dev, bool(streaming))
        before = self.BEFORE[self.operation]
        after = {
            "master-connect": (True, False, False),
            "device-connect": (True, True, False),
            "read": before,
            "device-disconnect": (True, False, False),
            "master-disconnect": (False, False, False),
            "master-disconnect-force": (False, False, False),
            "stream-start": (True, True, True),
            "stream-stop": (True, True, False),
            "close": (False, False, False),
        }[self.operation]
        if self.operation == "close":
            if not self.base._active:
                return "done" if now == after else \
                    "the base driver closed, master, device: %s" % (now[:2],)
            # A close cut short may have closed some of what it holds:
            # whole, as long as each part is (the registry check).
            return "before" if now == before else "partly done"
        if self.operation == "read" and now == before:
            value = f.read(self.dev)
            if f.name != "sim" and value != VALUE:
                return "the next read gave %r" % (value,)
            return "done"
        if now == after:
            return "done"
        if now == before:
            return "before"
        if self.operation == "master-disconnect-force" and now == (True, False, False):
            # The device disconnected, the master not yet: each part whole.
            return "partly done"
        return "master, device, streaming: %s (before %s, done %s)" % (now, before, after)

    # -- back to rest -------------------------------------------------------

    def restore(self):
        """Undoes or finishes, by the documented means: the device
        disconnected, the stream stopped, the master disconnected (also one
        left registered without its link), the base driver closed. What is
        still not whole afterwards: texts."""
        f, mgr = self.family, self.family.manager
        found = []
        m, dev, base = self.master, self.dev, self.base
        self.base = self.master = self.dev = None
        try:
            if dev is not None and (dev.connected() or
                                    mgr._ports.get(f.address, {}).get(f.port) is dev):
                dev.disconnect()
            if f.streams and m.connected() and f.streaming(m):
                f.stream_stop(m)
            if m.connected() or mgr.checkActiveMasterDriver(f.address):
                m.disconnect(force=True)
            if self.operation.startswith("stream"):
                found.extend(f.stream_leftovers(base))
        finally:
            # A close cut short leaves its driver inactive but registered:
            # the user closes it again.
            if base._active or mgr.checkBaseDriverActive(type(base)):
                base.close()
        # The stop may still be on its way to the fake, or not yet handled
        # there: its state is waited for, within a bound.
        if not wait_for(lambda: not f.peer_streaming(), timeout=3.0):
            found.append("the fake master still streams after the stop and close")
        if mgr._openMasters or mgr._drivers:
            found.append("after the close the registry still holds %s, %s"
                         % (list(mgr._drivers), list(mgr._openMasters)))
        return found

    def plain(self):
        """A new base driver, the master connected, the device connected and
        read, both disconnected, the base driver closed."""
        f = self.family
        base = f.open_base()
        try:
            master = f.new_master(base)
            f.connect_master(master)
            f.after_connect(master)
            dev = f.new_device(master)
            f.connect_device(dev)
            value = f.read(dev)
            if f.name != "sim":
                assert value == VALUE, "read %r, expected %r" % (value, VALUE)
            dev.disconnect()
            master.disconnect()
        finally:
            if base._active:
                base.close()
        if f.peer_streaming():
            raise AssertionError("the fake master streams after a plain cycle")

    def reset(self):
        """A fresh registry; what the old one held is left to itself."""
        base, self.base = self.base, None
        self.master = self.dev = None
        if base is not None:
            # Collected later, it must not close what the next cut made.
            base._active = False
        self.family.reset_registry()
        self.family.reset_fakes()


OPERATIONS = list(Case.BEFORE)


def operations(family_class):
    only = getattr(family_class, "only_operations", None)
    return [op for op in OPERATIONS
            if (family_class.streams or not op.startswith("stream")) and
            (only is None or op in only)]


# ---------------------------------------------------------------------------
# Operations that change what a master holds: its data storage, its event
# settings, a port's configuration, an ifm device's push subscription.
#
# Each is judged against the fake (for the simulated master: its master
# core, which is the simulated master): what the fake holds after a cut is
# what it held before the call or what the whole call gives, and the same
# driver then reads and writes it right.

Cfg = pb.IoddMasterDriver.DataStorageCfg
Insp = pb.IoddMasterDriver.InspectionLevel


def _ds_content(tag):
    """Data-storage content of two indexes, larger than one chunk of any
    family, each octet `tag`: the three contents a sweep writes tell apart
    in every octet."""
    return (0x0123, 0x045678, 0x01010101 * tag, [(0x40, 0), (0x41, 0)],
            {0x40: {0: bytes([tag]) * 150}, 0x41: {0: bytes([tag + 0x10]) * 150}}, None)


DS_OLD, DS_NEW, DS_LATER = _ds_content(1), _ds_content(2), _ds_content(3)


def ds_key(content):
    """What every family gives back of a content: IDs, index list, data."""
    if content is None or not content[3]:
        return None
    return (content[0], content[1], [tuple(i) for i in content[3]],
            {i: {s: bytes(v) for s, v in subs.items()} for i, subs in content[4].items()})


class PeerView:
    """What a family's fake holds of these operations' state. `None` hooks:
    the family or its fake has no such thing."""

    ds = False           # the master keeps a data-storage image
    config_steps = 1     # requests a port configuration takes

    def __init__(self, family):
        self.f = family

    def ds_image(self, case):
        raise NotImplementedError

    def set_ds_image(self, case, image):
        raise NotImplementedError

    def port_config(self, case):
        raise NotImplementedError


    def subscribed(self):
        """Whether the fake pushes the port's device events (ifm)."""
        return None


class TmgView(PeerView):
    ds = True

    def peer(self):
        f = self.f
        return f.pty.peer if hasattr(f, "pty") else f.fake.peer

    def ds_image(self, case):
        return self.peer().images.get(self.f.port)

    def set_ds_image(self, case, image):
        self.peer().images[self.f.port] = image

    def port_config(self, case):
        peer = self.peer()
        fields = dict(vars(peer.ports[self.f.port]))
        fields.pop("actual")
        return fields


class RestView(PeerView):
    ds = True

    def ds_image(self, case):
        import copy
        return copy.deepcopy(self.f.fake.ports[self.f.port]["datastorage"]) or None

    def set_ds_image(self, case, image):
        import copy
        port = self.f.fake.ports[self.f.port]
        port["datastorage"] = copy.deepcopy(image or {})
        # The read takes the checksum from the device's data-storage index.
        port["params"][(3, 4)] = [0, 0, 0x12, 0x34]

    def port_config(self, case):
        import copy
        return copy.deepcopy(self.f.fake.ports[self.f.port]["configuration"])


class IfmView(PeerView):
    ds = True
    config_steps = 4

    def master(self):
        f = self.f
        return f.pty.master if hasattr(f, "pty") else f.fake

    def ds_image(self, case):
        return self.master().ds.get(self.f.port + 1)

    def set_ds_image(self, case, image):
        self.master().ds[self.f.port + 1] = image

    def port_config(self, case):
        prefix = "iolinkmaster/port[%d]/" % (self.f.port + 1)
        values = self.master().values
        return {k: values.get(prefix + k) for k in (
            "mode", "pin2mode", "validation_datastorage_mode", "validation_vendorid",
            "validation_deviceid")}

    def subscribed(self):
        node = "iolinkmaster/port[%d]/iolinkdevice/iolinkevent" % (self.f.port + 1)
        return bool(self.f.fake.subscribers(node))


class TurckView(PeerView):
    def port_config(self, case):
        s = 6 + 16 * self.f.port
        return {"block": bytes(self.f.fake.port_config[s:s + 16]),
                "head": bytes(self.f.fake.port_config[:6])}


class Iq2View(PeerView):
    config_steps = 5

    def master(self):
        f = self.f
        return f.pty.master if hasattr(f, "pty") else f.fake.master

    def port_config(self, case):
        m = self.master()
        return {p: m.params.get(p) for p in (24, 25, 26, 27, 60, 61, 62)}

    def upload_asked(self):
        """Whether the device got the system command that asks the master
        for a data-storage upload (the one data-storage step of IQ2)."""
        return self.master().isdu.get((2, 0)) == b"\x05"

    def forget_upload(self):
        self.master().isdu.pop((2, 0), None)


class SimView(PeerView):
    ds = True

    def ds_image(self, case):
        return case.master.core._dataStorage[self.f.port]

    def set_ds_image(self, case, image):
        case.master.core._dataStorage[self.f.port] = image

    def port_config(self, case):
        core = case.master.core
        return {"cfg": core.getPortConfig(self.f.port)}


VIEWS = {"sim": SimView, "tmg-udp": TmgView, "tmg-usb": TmgView, "balluff": TmgView,
         "rest": RestView, "ifm-ip": IfmView, "ifm-usb": IfmView, "turck": TurckView,
         "iq2-ip": Iq2View, "iq2-usb": Iq2View}



def _callback(*event):
    """An event callback of the host's (what it gets is not judged)."""


class StateCase(Case):
    """One family and one operation that changes what the master holds."""

    BEFORE = dict(Case.BEFORE, **{
        "ds-read": (True, True, False),
        "ds-write": (True, True, False),
        "ds-command": (True, True, False),
        "event-settings": (True, True, False),
        "event-period": (True, True, False),
        "port-config": (True, True, False),
        "push-device-connect": (True, False, False),
        "push-device-disconnect": (True, True, False),
    })

    def __init__(self, family, operation):
        super().__init__(family, operation)
        self.view = VIEWS[family.name](family)
        self.images = None          # data-storage images, old / new / later
        self.configs = None         # port configurations, old / new
        self.callbacks = None
        self.periods = None         # event-check periods, old / new

    # -- what the fake holds, as the whole call makes it ---------------------

    def _config_args(self, new):
        # Every field given: a family may keep what a None leaves out.
        f = self.family
        iol = pb.IoddMasterDriver.IolVersion.IOL_11
        if not new:
            return (f.port, Mode.OPERATE, None, 32, 32, Cfg.DISABLED, iol, Insp.NO_CHECK, 0, 0)
        return (f.port, Mode.OPERATE, None, 32, 32, Cfg.DISABLED, iol, Insp.COMPATIBLE,
                0x0123, 0x045678)

    def _calibrate(self):
        """Once: the images and configurations the whole calls leave at the
        fake, taken through a world of their own."""
        op = self.operation
        if op == "ds-write" and self.images is None:
            self.images = []
            self._prepare_world()
            try:
                for content in (DS_OLD, DS_NEW, DS_LATER):
                    self.master.setDataStorage(self.family.port, *content)
                    self.images.append(self.view.ds_image(self))
            finally:
                self.restore_world()
            assert len({repr(i) for i in self.images}) == 3, self.images
        if op == "ds-read" and self.images is None:
            self.images = []
            self._prepare_world()
            try:
                for content in (DS_OLD, DS_NEW):
                    self.master.setDataStorage(self.family.port, *content)
                    self.images.append(self.view.ds_image(self))
            finally:
                self.restore_world()
        if op == "port-config" and self.configs is None:
            self._prepare_world()
            try:
                self.master.setPortConfig(*self._config_args(False))
                old = self.view.port_config(self)
                self.master.setPortConfig(*self._config_args(True))
                self.configs = (old, self.view.port_config(self))
            finally:
                self.restore_world()
            assert self.configs[0] != self.configs[1], self.configs

    def _prepare_world(self):
        Case.prepare(self)

    def restore_world(self):
        found = Case.restore(self)
        assert not found, found

    # -- the world before the operation ------------------------------------

    def _set_periods(self):
        # Event-check periods before and after a change: twice the
        # family's shortest, and the shortest (not under 0.15 s).
        if self.periods is None:
            fastest = max(float(self.master.getMinEventCheckPeriod()), 0.15)
            self.periods = (2 * fastest, fastest)

    def prepare(self):
        self._calibrate()
        f, op = self.family, self.operation
        if op in ("push-device-connect", "push-device-disconnect"):
            up, dev_up, _ = self.BEFORE[op]
            self.base = f.open_base()
            self.master = f.new_master(self.base)
            f.connect_master(self.master)
            f.after_connect(self.master)
            self._set_periods()
            self.callbacks = [_callback]
            self.master.updateEventSettings(f.port, self.periods[0], 10, self.callbacks[0], None)
            self.dev = f.new_device(self.master)
            if dev_up:
                f.connect_device(self.dev)
            return
        Case.prepare(self)
        m = self.master
        if op in ("ds-read", "ds-write"):
            self.view.set_ds_image(self, self.images[0])
        elif op == "ds-command":
            self.view.forget_upload()
        elif op in ("event-settings", "event-period"):
            self._set_periods()
            self.callbacks = [_callback, lambda *event: None]
            m.updateEventSettings(f.port, self.periods[0], 10, self.callbacks[0], None)
        elif op == "port-config":
            m.setPortConfig(*self._config_args(False))
            # A master may keep fields the old configuration does not
            # name (the validation's device IDs): what it holds now.
            self.configs = (self.view.port_config(self), self.configs[1])

    def op(self):
        f, m, op = self.family, self.master, self.operation
        if op == "ds-read":
            m.getDataStorage(f.port)
        elif op == "ds-write":
            m.setDataStorage(f.port, *DS_NEW)
        elif op == "ds-command":
            m.dataStorageCommand(f.port, pb.IoddMasterDriver.DataStorageCmd.UPLOAD)
        elif op == "event-settings":
            m.updateEventSettings(f.port, self.periods[1], None, self.callbacks[1], None)
        elif op == "event-period":
            m.eventCheckPeriod = self.periods[1]
        elif op == "port-config":
            m.setPortConfig(*self._config_args(True))
        elif op == "push-device-connect":
            f.connect_device(self.dev)
        elif op == "push-device-disconnect":
            self.dev.disconnect()
        else:
            Case.op(self)

    # -- the probe ----------------------------------------------------------

    def state(self):
        op = self.operation
        master, dev = self._master_state(), self._device_state()
        for part in (master, dev):
            if isinstance(part, str):
                return part
        if op in ("push-device-connect", "push-device-disconnect"):
            return self._push_state(master, dev)
        if (master, dev) != (True, True):
            return "master, device: %s, %s (before and after: both connected)" % (master, dev)
        return {"ds-read": self._ds_read_state, "ds-write": self._ds_write_state,
                "ds-command": self._ds_command_state,
                "event-settings": self._event_state, "event-period": self._event_state,
                "port-config": self._config_state}[op]()

    def _read_back(self, want, what):
        """A read of the data storage through the driver gives `want`."""
        got = ds_key(self.master.getDataStorage(self.family.port))
        if got != ds_key(want):
            return "%s: the next read gave %s" % (what, _brief(got))
        return None

    def _ds_read_state(self):
        # A read changes nothing at the master; the next read gives what
        # the master holds now, not an earlier image or answer.
        if self.view.ds_image(self) != self.images[0]:
            return "the master's image changed by a read"
        self.view.set_ds_image(self, self.images[1])
        return self._read_back(DS_NEW, "the master's image replaced") or "done"

    def _settled(self, read, old):
        """What `read()` gives once a request the cut call had sent, which
        the fake may still be working on, has had its moment: the old
        value only if it stays."""
        deadline = time.monotonic() + SETTLE_REQUEST
        value = read()
        while value == old and time.monotonic() < deadline:
            time.sleep(0.01)
            value = read()
        return value

    def _ds_write_state(self):
        image = self._settled(lambda: self.view.ds_image(self), self.images[0])
        if image == self.images[0]:
            verdict, held = "before", DS_OLD
        elif image == self.images[1]:
            verdict, held = "done", DS_NEW
        else:
            return "the master holds neither the old nor the new image: %s" % _brief(image)
        fault = self._read_back(held, "after the cut")
        if fault:
            return fault
        self.master.setDataStorage(self.family.port, *DS_LATER)
        if self.view.ds_image(self) != self.images[2]:
            return "a later write left %s at the master" % _brief(self.view.ds_image(self))
        return self._read_back(DS_LATER, "after a later write") or verdict

    def _ds_command_state(self):
        # The device was asked for the upload or not; the next exchanges
        # get their own answers, and the next command goes through.
        asked = self._settled(self.view.upload_asked, False)
        value = self.family.read(self.dev)
        if value != VALUE:
            return "after the cut a read gave %r" % (value,)
        self.view.forget_upload()
        self.master.dataStorageCommand(self.family.port,
                                       pb.IoddMasterDriver.DataStorageCmd.UPLOAD)
        if not self.view.upload_asked():
            return "a later upload command did not reach the device"
        return "done" if asked else "before"

    def _config_state(self):
        old, new = self.configs
        now = self._settled(lambda: self.view.port_config(self), old)
        if now == old:
            verdict = "before"
        elif now == new:
            verdict = "done"
        elif (self.view.config_steps > 1 and
              all(now[k] in (old[k], new[k]) for k in now)):
            # One request after the other, each whole.
            verdict = "partly done"
        else:
            return "port configuration %s, neither the old %s nor the new %s" % (now, old, new)
        self.master.setPortConfig(*self._config_args(True))
        if self.view.port_config(self) != new:
            return "a later configuration left %s (expected %s)" % (
                self.view.port_config(self), new)
        self.family.read(self.dev)
        return verdict

    def _timers(self):
        address = str(self.family.address)
        return [t for t in threading.enumerate()
                if t.name.startswith("EventTimer") and address in t.name and t.is_alive()]

    def _one_timer(self):
        """The one event timer, once any cancelled one has ended; or what
        is wrong."""
        deadline = time.monotonic() + SETTLE_TIMERS
        while True:
            timers = self._timers()
            if len(timers) == 1 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        if len(timers) != 1:
            return "%d event timer thread(s) run: %s" % (len(timers), [t.name for t in timers])
        return timers[0]

    def _event_state(self):
        # The timer runs with the old period or the new one, alone; then a
        # later change takes whole. (Which callback an event reaches is not
        # judged here: the fakes raise events each their own way.)
        timer = self._one_timer()
        if isinstance(timer, str):
            return timer
        period = timer.interval
        if period not in self.periods:
            return "the event timer runs every %s s (old %s, new %s)" % (
                period, self.periods[0], self.periods[1])
        verdict = "done" if period == self.periods[1] else "before"
        self.master.updateEventSettings(self.family.port, self.periods[0], None,
                                        self.callbacks[1], None)
        timer = self._one_timer()
        if isinstance(timer, str):
            return "after a later change: " + timer
        if timer.interval != self.periods[0]:
            return "after a later change the timer runs every %s s" % timer.interval
        return verdict

    def _push_state(self, master, dev):
        if master is not True:
            return "the master is no longer connected"
        subscribed = self.view.subscribed()
        if subscribed != dev:
            return "device connected %s, the master pushes its events %s" % (dev, subscribed)
        if self.operation == "push-device-connect":
            return "done" if dev else "before"
        return "before" if dev else "done"

    # -- back to rest -------------------------------------------------------

    def restore(self):
        found = Case.restore(self)
        if self.operation in ("push-device-connect", "push-device-disconnect") and \
                self.view.subscribed():
            found.append("the master still pushes the port's events after the close")
        return found


SETTLE_TIMERS = 2.0
# How long a fake may take to act on a request it has been sent.
SETTLE_REQUEST = 0.3


def _brief(value):
    text = repr(value)
    return text if len(text) < 120 else text[:117] + "..."


# operation -> the families that have it
STATE_OPERATIONS = {
    "ds-read": [n for n, v in VIEWS.items() if v.ds],
    "ds-write": [n for n, v in VIEWS.items() if v.ds],
    # IQ2 masters keep no data-storage image: their one step is the upload
    # the device is asked for.
    "ds-command": ["iq2-ip", "iq2-usb"],
    "event-settings": list(VIEWS),
    "event-period": list(VIEWS),
    "port-config": list(VIEWS),
    "push-device-connect": ["ifm-ip"],
    "push-device-disconnect": ["ifm-ip"],
}
