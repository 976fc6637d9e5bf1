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

    def _start(self):
        self.peers = TmgIpPeers()
        self.fakes.append(self.peers)
        self.fake = self.peers.add(self.address, TmgIpPeer(info=info_payload(vid=self.vid)))
        self.fake.peer.plug(self.port, TmgDevice(params={(0, 0): PAGE1, (0x10, 0): VALUE}))
        self.fake.peer.pdIn[self.port] = b"\x12\x34"

    def open_base(self):
        self.mp.setattr(pv.TmgIpBaseDriver, "initUdp",
                        lambda drv, bindPort: pb.UdpBaseDriver.initUdp(drv, 0))
        base = pv.TmgIpBaseDriver(options={"timeout": 0.2})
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
        if f.peer_streaming():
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
