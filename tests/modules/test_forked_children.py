"""A child made by fork while a thread of its parent is inside an exchange
with a master (the fake master holds the reply until told): the child never
waits on the lock that thread held, and never sends on, reads from or closes
the parent's link. Its first call either runs on links of its own (HTTP
exchanges, the simulated master) or fails at once with CommException saying
to connect again; the parent's call and its next ones are right."""
import os

import pytest

from support import run_python

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(os.path.dirname(TESTS), "examples")

HARNESS = f"""
import os, select, signal, sys, threading, time
sys.path.insert(0, {TESTS!r})
from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from host.talvox import Talvox
from support import RecordingLogger
Ostrel.CommonDriverManager.iodd = Talvox(RecordingLogger())

def run_case(call, expected, hold, again=None):
    reached, go = threading.Event(), threading.Event()
    hold(reached, go)
    answers = []
    inside = threading.Thread(target=lambda: answers.append(call()))
    inside.start()
    assert reached.wait(10), "the fake master never had the request"
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        signal.alarm(10)            # a child that waits for ever ends here
        start = time.monotonic()
        try:
            out = "value " + repr(call())
        except Ostrel.TalvoxException as e:
            out = type(e).__name__ + " " + str(e)
        out += " | %.2f" % (time.monotonic() - start)
        if again is not None:
            # Connected again, the child has a link of its own.
            try:
                again()
                out += " | again " + repr(call() == expected)
            except Exception as e:
                out += " | again " + repr(e)
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    chunks = []
    end = time.monotonic() + 20
    while time.monotonic() < end:
        ready, _, _ = select.select([r], [], [], 0.1)
        if ready:
            chunk = os.read(r, 4096)
            if not chunk:
                break
            chunks.append(chunk)
    os.close(r)
    go.set()
    inside.join(10)
    end = time.monotonic() + 10
    while time.monotonic() < end and not os.waitpid(pid, os.WNOHANG)[0]:
        time.sleep(0.02)
    else:
        if time.monotonic() >= end:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    child = b"".join(chunks).decode() or "hung"
    print(child)
    print(answers == [expected], call() == expected)

# Runs `work` in a child made by fork now (10 s at most: a child that waits
# for ever ends there); what it returned or raised, and the seconds it took.
def in_child(work):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        signal.alarm(10)
        start = time.monotonic()
        try:
            out = repr(work())
        except Exception as e:
            out = type(e).__name__ + " " + str(e)
        os.write(w, (out + " | %.2f" % (time.monotonic() - start)).encode())
        os._exit(0)
    os.close(w)
    chunks = []
    while True:
        chunk = os.read(r, 4096)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(r)
    os.waitpid(pid, 0)
    said, _, took = (b"".join(chunks).decode() or "hung | 99").rpartition(" | ")
    return said, float(took)

# A master's lock whose acquire, on the thread `stall_on`, stops right after
# the lock was granted, before it returns to the driver (as a thread does
# that waits there for the interpreter lock).
class Stalling:
    def __init__(self, lock, stall_on):
        self.lock, self.stall_on = lock, stall_on
        self.granted, self.go = threading.Event(), threading.Event()
    def acquire(self, blocking=True, timeout=-1):
        got = self.lock.acquire(blocking, timeout)
        if got and threading.current_thread() is self.stall_on[0] and not self.granted.is_set():
            self.granted.set()
            self.go.wait(20)
        return got
    def release(self):
        self.lock.release()
    def locked(self):
        return self.lock.locked()

# A child forked while a thread of its parent has been granted the master's
# lock and is not yet back in the driver; what the child's `call` gave.
def fork_while_granted(master, call):
    stall_on = []
    stalled = Stalling(master._threadLock, stall_on)
    master._threadLock = stalled
    inside = threading.Thread(target=lambda: [call() for _ in range(2)])
    stall_on.append(inside)
    inside.start()
    assert stalled.granted.wait(10)
    said, took = in_child(call)
    stalled.go.set()
    inside.join(10)
    return said, took

# What `work` gives in a child forked while a thread of the parent holds
# `lock` (a `with` block of its own); the thread lets go once the child is
# done.
def in_child_while_held(lock, work):
    inside, go = threading.Event(), threading.Event()
    def hold():
        with lock:
            inside.set()
            go.wait(20)
    holder = threading.Thread(target=hold)
    holder.start()
    assert inside.wait(10)
    try:
        return in_child(work)
    finally:
        go.set()
        holder.join(10)
"""

TURCK = """
from peers.turck_master import TurckMaster
fake = TurckMaster("127.0.0.41")
base = pv.TurckIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}]})
master = base.getMaster(fake.host, {"general": {"tcpTimeout": 2.0, "receiveRetries": 1,
                                                "eventCheckPeriod": 0}}, connect=True)
run_case(lambda: master.read(1, 0x40), b"\\x00\\x2A",
         lambda reached, go: fake.faults.append(("hold", reached, go)), master.connect)
"""

TMG_IP = """
from peers.tmg_ip_peer import TmgIpPeers
peers = TmgIpPeers()
peer = peers.add("127.0.0.2")
pv.TmgIpBaseDriver.initUdp = lambda self, port: pb.UdpBaseDriver.initUdp(self, 0)
base = pv.TmgIpBaseDriver(options={"timeout": 2.0, "interfaces": [{"addr": "127.0.0.1", "netmask": "/8"}]})
base._udpport = peers.port
master = pv.TmgIpMasterDriver(base, "127.0.0.2", connect=True)
expected = master.getPortConfig(0)

def hold(reached, go):
    peer.hold_next()
    def watch():
        while not peer.held:
            time.sleep(0.002)
        reached.set()
        go.wait(10)
        peer.release()
    threading.Thread(target=watch, daemon=True).start()
run_case(lambda: master.getPortConfig(0), expected, hold)
"""

IQ2_IP = """
from peers.iq2_tcp import Iq2TcpMaster
peer = Iq2TcpMaster("127.0.0.41")
peer.threaded = True     # the parent's connection and the child's own
base = pv.Iq2IpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1", "netmask": "/8",
                                                   "broadcast": "127.255.255.255"}]})
master = base.getMaster("127.0.0.41", {"general": {"tcpTimeout": 2.0, "receiveRetries": 1}},
                        connect=True)
expected = master.getMasterInfo()

def hold(reached, go):
    def held():
        reached.set()
        go.wait(10)
    peer.faults.append(held)
run_case(lambda: master.getMasterInfo(), expected, hold, master.connect)
"""

IQ2_USB = """
from peers.iq2_master import Iq2Pty
pty = Iq2Pty()
base = pv.Iq2UsbSerialBaseDriver()
master = pv.Iq2UsbSerialMasterDriver(base, pty.path, {"timeout": 2.0}, connect=True)
expected = master.getMasterInfo()

def hold(reached, go):
    def held():
        reached.set()
        go.wait(10)
    pty.faults.append(held)
run_case(lambda: master.getMasterInfo(), expected, hold)
"""

LINK_REFUSED = "connect again in this process"


@pytest.mark.parametrize("setup, child", [
    (TURCK, "CommException Master 127.0.0.41: its link belongs to the process this one "
            "was forked from; " + LINK_REFUSED + " | again True"),
    (IQ2_IP, "CommException Master 127.0.0.41: its link belongs to the process this one "
             "was forked from; " + LINK_REFUSED + " | again True"),
    (IQ2_USB, "CommException Master %s: its link belongs to the process this one "
              "was forked from; " + LINK_REFUSED),
    (TMG_IP, "CommException TmgIpBaseDriver: its UDP socket belongs to the process this one "
             "was forked from; close this driver and make a new one in this process"),
], ids=["Turck", "IQ2-IP", "IQ2-USB", "TMG-IP"])
def test_a_child_forked_during_an_exchange_refuses_the_parents_link(setup, child):
    out = run_python(HARNESS + setup, timeout=90).splitlines()
    said, took, *again = out[0].split(" | ")
    if "%s" in child:       # a serial line: named by its path
        child = child % said.split()[2].rstrip(":")
    assert " | ".join([said, *again]) == child and float(took) < 1.0
    assert out[1] == "True True"


SIM = """
from brevant.base import _Mirtane as M
sim_base = M.SimBaseDriver(None, {"initMaster": None})
def sim_master(**options):
    master = M.SimMasterDriver(sim_base, "sim", numPorts=2, options=dict(options))
    master.connect()
    return master
"""

RIG = """
sys.path.insert(0, {master!r})
import teardown_rigs
from peers.ip_families import FakePsutil, LOOPBACK_TABLE
from peers.iq2_tcp import Iq2TcpMaster
pb.psutil = FakePsutil(dict(LOOPBACK_TABLE))
Iq2TcpMaster.threaded = True     # the parent's connection and the child's own
class Patch:
    def setattr(self, obj, name, value):
        setattr(obj, name, value)
rig = teardown_rigs.build({family!r}, Patch())
base = rig.new_base()
master = rig.make(base, True)
"""


def rig(family):
    return RIG.format(master=os.path.join(TESTS, "master"), family=family)


@pytest.mark.parametrize("setup, call, child", [
    (SIM + "master = sim_master()\n", "master.readEvent", "(None, None, False)"),
    (rig("TMG-USB"), "lambda: master.getPortConfig(0)",
     "CommException Master %s: its link belongs to the process this one was forked from; "
     + LINK_REFUSED),
], ids=["sim", "TMG-USB"])
def test_a_child_never_waits_on_a_lock_a_thread_was_granted_at_the_fork(setup, call, child):
    out = run_python(HARNESS + setup + f"""
print(*fork_while_granted(master, {call}), sep=" | ")
print(master.getPortConfig(0) == master.getPortConfig(0), master.address)
""", timeout=90).splitlines()
    said, took = out[0].split(" | ")
    same, address = out[1].split()
    assert said == child.replace("%s", address) and float(took) < 1.0
    assert same == "True"


def test_a_rest_child_never_waits_on_the_parents_pool_manager():
    # A thread of the parent inside the pool manager's lock at the fork.
    out = run_python(HARNESS + """
from peers.rest_master import RestMaster
fake = RestMaster()
base = pv.RestIpBaseDriver(options={"timeout": 3, "interfaces": [
    {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}]})
master = base.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
expected = master.getPortConfig(0)
said, took = in_child_while_held(base._http.pools.lock, lambda: master.getPortConfig(0) == expected)
print(said, took < 2.0, master.getPortConfig(0) == expected)
""", timeout=90).split()
    assert out == ["True", "True", "True"]


def test_a_simulated_master_delivers_its_events_in_a_child():
    # The callback was set in the parent; the child's first call starts the
    # master's event timer there.
    out = run_python(HARNESS + SIM + """
EvType, EvMode = pb.Pelvane.EventType, pb.Pelvane.EventMode
master = sim_master(eventCheckPeriod=0.05)
got = threading.Event()
master.setEventCallback(1, lambda *event: got.set())
master.triggerEvent(1, 16, EvType.ERROR, EvMode.APPEARED)
assert got.wait(5)
got.clear()
def child():
    master.triggerEvent(1, 17, EvType.ERROR, EvMode.APPEARED)
    return got.wait(5)
said, took = in_child(child)
print(said, took < 2.0, master._eventTimer.is_alive())
""", timeout=90).split()
    assert out == ["True", "True", "True"]


def test_a_child_never_waits_for_an_event_check_of_its_parent():
    # The parent's event check is inside a callback at the fork; the child's
    # disconnect goes through at once.
    out = run_python(HARNESS + SIM + """
EvType, EvMode = pb.Pelvane.EventType, pb.Pelvane.EventMode
master = sim_master(eventCheckPeriod=0.05)
inside, go = threading.Event(), threading.Event()
def callback(*event):
    inside.set()
    go.wait(20)
master.setEventCallback(1, callback)
master.triggerEvent(1, 16, EvType.ERROR, EvMode.APPEARED)
assert inside.wait(10)
said, took = in_child(lambda: (master.disconnect(), master.connected())[1])
go.set()
print(said, "%.1f" % took, master.connected())
""", timeout=90).split()
    assert out[0] == "False" and float(out[1]) < 1.0 and out[2] == "True"


UDP_REFUSED = ("CommException TmgIpBaseDriver: its UDP socket belongs to the process this one "
               "was forked from; close this driver and make a new one in this process")


@pytest.mark.parametrize("family, connect", [
    ("Turck", "None"), ("IQ2-IP", "None"), ("IQ2-USB", "None"), ("TMG-USB", "None"),
    ("ifm-USB", "None"), ("TMG-IP", UDP_REFUSED), ("Balluff", UDP_REFUSED),
])
def test_in_a_child_an_inherited_link_counts_as_absent(family, connect):
    # The child's first call is connect(): a link of its own where the family
    # may open one, the UDP base driver's refusal where it may not; the
    # parent's link is untouched.
    out = run_python(HARNESS + rig(family) + """
def child():
    said = [master.connected()]
    try:
        said.append(repr(master.connect()))
    except Ostrel.TalvoxException as e:
        said.append(type(e).__name__ + " " + str(e))
    if said[1] == "None":
        said.append(master.connected() and master.getPortConfig(0)["status"] == "ok")
    return said
said, took = in_child(child)
print(said)
print(took < 5, master.connected(), master.getPortConfig(0)["status"] == "ok")
""", timeout=90).splitlines()
    expected = [False, connect] + ([True] if connect == "None" else [])
    assert out == [repr(expected), "True True True"]


def test_a_rest_master_delivers_its_events_in_a_child():
    # The callback was set in the parent; the child's first call starts the
    # master's event timer there, and an event logged after it reaches the
    # child's callback.
    out = run_python(HARNESS + """
from peers.rest_master import RestMaster
from support import wait_for
fake = RestMaster()
def event(code):
    return {"severity": "NOTICE", "origin": {"portNumber": 1},
            "message": {"code": code, "mode": "APPEARS"}, "time": "PT1S"}
def log_read():
    return sum(r["path"].startswith("/iolink/v1/gateway/events") for r in list(fake.requests))
fake.events.append(event(0x1700))     # taken as seen by the first read of the log
base = pv.RestIpBaseDriver(options={"timeout": 3, "interfaces": [
    {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}]})
master = base.getMaster(fake.address, options={"activatePorts": "off", "eventCheckPeriod": 0.05},
                        connect=True)
got = threading.Event()
master.updateEventSettings(None, None, None, lambda *event: got.set(), None)
assert wait_for(lambda: log_read() > 0)
started, told = os.pipe(), os.pipe()
pid = os.fork()
if pid == 0:
    signal.alarm(15)
    master.getPortConfig(0)
    os.write(started[1], b"x")
    os.write(told[1], repr(got.wait(8)).encode())
    os._exit(0)
assert os.read(started[0], 1) == b"x"
fake.events.append(event(0x1800))
print(os.read(told[0], 16).decode(), got.wait(5))
os.waitpid(pid, 0)
""", timeout=90).split()
    assert out == ["True", "True"]


def test_a_child_cancels_a_timer_of_its_parent_without_waiting():
    # A timer thread of the parent holds its wake-up event's lock at the fork
    # (a stream's or an event timer's tick ends that way); the child's cancel,
    # as a stream stop or a base driver's close makes it, returns at once.
    out = run_python(HARNESS + """
timer = Ostrel.RepeatTimer("StreamTimer (test)", 0.05, lambda: None, None)
timer.start()
said, took = in_child_while_held(timer.finished._cond, timer.cancel)
print(said, took < 1.0, timer.is_alive())
timer.cancel()
timer.join(5)
""", timeout=90).split()
    assert out == ["None", "True", "True"], out


@pytest.mark.parametrize("call", ["device.disconnect"])
def test_a_simulated_master_stops_its_parents_stream_in_a_child(call):
    # The stream's stop holds the master's lock and calls into the simulated
    # master, whose first call in a child starts its event timer there: it
    # must see that its own thread holds the lock already.
    out = run_python(HARNESS + SIM + f"""
sys.path.insert(0, {EXAMPLES!r})
from sim_host import SWITCH_POINT, level_sensor
host = level_sensor()
Ostrel.CommonDriverManager.iodd = host
master = sim_master(eventCheckPeriod=0.05)
device = M.Sim(master, 1, host)
host._simdrv, host._dev, host._mastercore = device, device.core, master.core
device.connect({{"portMode": "operate"}}, host)
master.setEventCallback(1, lambda *event: None)
master.streamProcessDataStart(1, sampleTimeMs=20)
said, took = in_child({call})
print(said, took < 1.0, master.isStreamingActive(), device.read(SWITCH_POINT) == b"\\x01,")
""", timeout=90).splitlines()[-1].split()     # the host's log comes first
    assert out == ["None", "True", "True", "True"], " ".join(out)


def test_a_child_never_waits_on_the_module_wide_http_pool():
    # A thread of the parent inside the module-wide pool manager's lock at
    # the fork; the child's request goes through a pool of its own.
    out = run_python(HARNESS + """
import http.server
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d/" % server.server_address[1]
pool = Ostrel._http
said, took = in_child_while_held(pool.pools.lock, lambda: Ostrel.readUrl(url).data)
print(said, took < 2.0, Ostrel.readUrl(url).data, Ostrel._http is pool)
""", timeout=90).split()
    assert out == ["b'ok'", "True", "b'ok'", "True"]


def test_a_simulated_master_never_waits_on_its_parents_stream_queue():
    # A thread of the parent holds the stream sample queue's lock at the
    # fork; the child's stream stop and disconnect go through at once, and
    # the parent's stream goes on.
    out = run_python(HARNESS + SIM + """
master = sim_master()
master.streamProcessDataStart(1, sampleTimeMs=20)
queue = master.core._pdStreamData
said, took = in_child_while_held(queue.mutex, lambda: (master._hasData()[0], master.disconnect(), master.connected()))
print(said.replace(" ", ""), took < 1.0, master.isStreamingActive(), master.core._pdStreamData is queue)
""", timeout=90).split()
    assert out == ["(False,None,False)", "True", "True", "True"], out


def test_a_tmg_usb_child_never_waits_on_its_parents_stream_buffer():
    # A thread of the parent holds the stream buffer's lock at the fork (a
    # stream telegram being set aside); the child's own buffer takes its
    # telegrams, the parent's stays as it is.
    out = run_python(HARNESS + rig("TMG-USB") + """
master.clearStreamBuffer()
queue = master.getStreamBuffer()
said, took = in_child_while_held(queue.mutex, lambda: (master.getStreamBuffer().put(b"x"), master.getStreamBuffer().qsize()))
print(said.replace(" ", ""), took < 1.0, master.getStreamBuffer() is queue, queue.qsize())
""", timeout=90).split()
    assert out == ["(None,1)", "True", "True", "0"], out
