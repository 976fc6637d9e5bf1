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
