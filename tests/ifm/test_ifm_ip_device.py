"""The device driver of a port of an ifm pmaster on Ethernet."""
import json
import socket
import threading
import time

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from support import sigint_rig, wait_for
from test_ifm_push import pdrv, pmaster  # noqa: F401  (fixtures: a listening base driver)

EVENT_NODE = "iolinkmaster/port[%d]/iolinkdevice/iolinkevent"


@pytest.fixture
def sigint():
    yield from sigint_rig()


def test_connect_read_write_disconnect(pmaster, fake, manager):
    dev = pv.IfmIp(pmaster, 1, None)
    with pytest.raises(Ostrel.NotConnectedException, match="not connected"):
        dev.read(0x10)
    assert dev.connect() is True and dev.connected()
    assert manager.getPortDriver(pmaster.address, 1) is dev
    fake.params[(2, 0x10, 0)] = b"ACME"
    assert dev.read(0x10) == b"ACME"
    dev.write(0x18, 0, b"tag")
    assert fake.params[(2, 0x18, 0)] == b"tag"
    fake.clear()
    with pmaster._threadLock:        # the text form never waits for the lock
        text = json.loads(repr(dev))["IoddDriver"]
    assert text["port"] == 1 and text["connected"] is True and text["mode"] == "OPERATE"
    assert text["deviceInfo"] == "undefined" and fake.requests == []
    with pytest.raises(Ostrel.NotSupportedError):
        dev.setWriteProcessDataValid(True)
    dev.disconnect()
    assert not dev.connected() and 1 not in manager.getConnectedDevPorts(pmaster.address)


def test_stale_driver_disconnect_leaves_the_new_one(pmaster, fake, manager):
    old = pv.IfmIp(pmaster, 1, None)
    old.connect()
    old.disconnect()
    new = pv.IfmIp(pmaster, 1, None)
    new.connect()
    fake.clear()
    old.disconnect()
    assert manager.getPortDriver(pmaster.address, 1) is new and new.connected()
    assert fake.requests == []
    new.disconnect()


def test_timeout_update_keeps_the_other_settings(pmaster, pdrv):
    pdrv._addresses = ["127.0.0.1"]
    pdrv._smobEnabled, pdrv._timersEnabled = False, (2,)
    old_pool = pdrv._http
    dev = pv.IfmIp(pmaster, 1, None)
    dev._updateTimeout(1.0)
    assert pdrv._httpTimeout == 3 and pdrv._http is old_pool
    dev._updateTimeout(7.5)
    assert pdrv._httpTimeout == 7.5 and pdrv._http is not old_pool
    assert pdrv._addresses == ["127.0.0.1"]
    assert (pdrv._smobEnabled, pdrv._timersEnabled) == (False, (2,))
    assert pmaster.getMasterInfo()["Product Code"] == "AL1350"


class Raising:
    """The time module of the base-driver module, its pauses raising `failure`."""

    def __init__(self, failure):
        self.failure = failure

    def __getattr__(self, name):
        return getattr(time, name)

    def sleep(self, seconds):
        raise self.failure


def failing_subscription(master, failure):
    """The master's send function, the subscription request raising `failure`."""
    send = master._sendRcv

    def sendRcv(address, text, *args):
        if "/datachanged/subscribe" in text:
            raise failure
        return send(address, text, *args)
    return sendRcv


@pytest.mark.parametrize("failure", [RuntimeError("no answer"), KeyboardInterrupt()],
                         ids=["exception", "interrupt"])
@pytest.mark.parametrize("step", ["subscription", "listener start"])
def test_a_connect_failing_after_registration_leaves_the_port_free(pmaster, fake, manager,
                                                                   monkeypatch, step, failure):
    netAddr = pmaster._getEventCallbackAddr()
    dev = pv.IfmIp(pmaster, 1, None)
    with monkeypatch.context() as m, socket.socket() as busy:
        if step == "subscription":
            m.setattr(pmaster, "_sendRcv", failing_subscription(pmaster, failure))
        else:   # interrupted between the attempts to bind the callback address
            busy.bind(netAddr)
            busy.listen(1)
            m.setattr(pb, "time", Raising(failure))
        with pytest.raises(type(failure)):
            dev.connect()
    assert not dev.connected() and not manager.checkActivePorts(pmaster.address, 1)
    assert not pmaster._hasEventListener(1)
    assert not pmaster.baseDrv._getEventListenerAddrPorts(netAddr)
    assert not pmaster.baseDrv._eventListenerThreads.get(netAddr, None) or \
        not pmaster.baseDrv._eventListenerThreads[netAddr].is_alive()
    # The port connects again, from the same driver or another one.
    for drv in (dev, pv.IfmIp(pmaster, 1, None)):
        assert drv.connect() is True and pmaster._hasEventListener(1)
        assert fake.subscribers("iolinkmaster/port[2]/iolinkdevice/iolinkevent")
        drv.disconnect()


def answered_then(master, tail, failure):
    """The master's send function: the request whose text holds `tail` is
    sent and answered, and then `failure` is raised as the answer comes."""
    send = master._sendRcv

    def sendRcv(address, text, *args):
        reply = send(address, text, *args)
        if tail in text:
            raise failure
        return reply
    return sendRcv


@pytest.mark.parametrize("failure", [RuntimeError("no answer"), KeyboardInterrupt()],
                         ids=["exception", "interrupt"])
def test_a_disconnect_failing_at_the_unsubscription_takes_the_port_off_the_listener(
        pmaster, fake, manager, monkeypatch, failure):
    netAddr = pmaster._getEventCallbackAddr()
    dev = pv.IfmIp(pmaster, 1, None)
    dev.connect()
    thread = pmaster.baseDrv._eventListenerThreads[netAddr]
    with monkeypatch.context() as m:
        m.setattr(pmaster, "_sendRcv",
                  answered_then(pmaster, "/datachanged/unsubscribe", failure))
        try:
            dev.disconnect()
        except KeyboardInterrupt:
            assert isinstance(failure, KeyboardInterrupt)
    assert not pmaster._hasEventListener(1)
    assert not pmaster.baseDrv._getEventListenerAddrPorts(netAddr)
    assert not thread.is_alive()
    # The port connects again and its events are pushed and read.
    again = pv.IfmIp(pmaster, 1, None)
    assert again.connect() is True and pmaster._hasEventListener(1)
    seen = []
    pmaster.setEventCallback(1, lambda *a: seen.append(a[1]))
    fake.push_event(2, "00C00400001018")
    deadline = time.monotonic() + 5
    while not seen and time.monotonic() < deadline:
        time.sleep(0.01)
    assert seen == [0x1810]
    again.disconnect()


def listener_state(md):
    netAddr = md._getEventCallbackAddr()
    return (md._hasEventListener(1), md.baseDrv._getEventListenerAddrPorts(netAddr),
            md.baseDrv._eventListenerThreads.get(netAddr))


def off_the_listener(md, thread):
    subscribed, registered, _ = listener_state(md)
    assert not subscribed and not registered
    assert wait_for(lambda: not thread.is_alive()), "the listener runs on for nobody"


def connects_and_disconnects_cleanly(md, fake):
    again = pv.IfmIp(md, 1, None)
    assert again.connect() is True and fake.subscribers(EVENT_NODE % 2)
    assert md.baseDrv._eventSubscribedPorts[md.address] == [1]
    again.disconnect()
    assert not fake.subscribers(EVENT_NODE % 2) and not listener_state(md)[0]


class PausesSaid:
    """The time module of the base-driver module; a pause of the main thread
    says so (`pausing`), then passes as usual."""

    def __init__(self):
        self.pausing = threading.Event()

    def __getattr__(self, name):
        return getattr(time, name)

    def sleep(self, seconds):
        if threading.current_thread() is threading.main_thread():
            self.pausing.set()
        time.sleep(seconds)


class LockSaid:
    """A master's lock that says when the main thread waits for it."""

    def __init__(self, lock):
        self.lock, self.waiting = lock, threading.Event()

    def acquire(self, *args, **kwargs):
        if threading.current_thread() is threading.main_thread() and self.lock.locked():
            self.waiting.set()
        return self.lock.acquire(*args, **kwargs)

    def release(self):
        self.lock.release()

    def locked(self):
        return self.lock.locked()

    def __enter__(self):
        self.acquire()

    def __exit__(self, *exc):
        self.release()


def test_a_disconnect_cut_while_an_event_callback_runs_still_unsubscribes(
        pmaster, fake, manager, monkeypatch, sigint):
    """Ctrl-C while the disconnect waits for an event callback running on the
    event timer: the port goes off the listener and the master is told."""
    dev = pv.IfmIp(pmaster, 1, None)
    dev.connect()
    thread = listener_state(pmaster)[2]
    entered, release = threading.Event(), threading.Event()

    def callback(*event):
        entered.set()
        release.wait(10)
    pmaster.setEventCallback(1, callback)
    fake.push_event(2, "00C00400001018")
    assert entered.wait(10)
    pauses = PausesSaid()
    with monkeypatch.context() as m:
        m.setattr(pb, "time", pauses)
        try:
            sigint.interrupts(pauses.pausing.is_set, dev.disconnect)
        finally:
            release.set()
    assert not dev.connected() and not manager.checkActivePorts(pmaster.address, 1)
    off_the_listener(pmaster, thread)
    assert not fake.subscribers(EVENT_NODE % 2)
    connects_and_disconnects_cleanly(pmaster, fake)


def test_a_disconnect_cut_while_it_waits_for_the_master_takes_the_port_off(
        pmaster, fake, manager, sigint):
    """Ctrl-C while the unsubscription waits for the master's lock: the port
    goes off the listener without a word to the master, whose subscription
    the port's next one replaces."""
    dev = pv.IfmIp(pmaster, 1, None)
    dev.connect()
    thread = listener_state(pmaster)[2]
    lock = LockSaid(pmaster._threadLock)
    pmaster._threadLock = lock
    held, release = threading.Event(), threading.Event()

    def hold():
        with lock.lock:
            held.set()
            release.wait(10)
    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert held.wait(5)
        sigint.interrupts(lock.waiting.is_set, dev.disconnect)
    finally:
        release.set()
        holder.join(5)
        pmaster._threadLock = lock.lock
    assert not dev.connected() and not manager.checkActivePorts(pmaster.address, 1)
    off_the_listener(pmaster, thread)
    connects_and_disconnects_cleanly(pmaster, fake)


def test_a_connect_cut_once_the_subscription_took_effect_takes_it_back(pmaster, fake, manager,
                                                                       monkeypatch):
    dev = pv.IfmIp(pmaster, 1, None)
    real = pmaster._addEventListener

    def subscribed_then_cut(port):
        real(port)
        raise KeyboardInterrupt
    with monkeypatch.context() as m:
        m.setattr(pmaster, "_addEventListener", subscribed_then_cut, raising=False)
        with pytest.raises(KeyboardInterrupt):
            dev.connect()
    assert not dev.connected() and not manager.checkActivePorts(pmaster.address, 1)
    subscribed, registered, thread = listener_state(pmaster)
    assert not subscribed and not registered and not fake.subscribers(EVENT_NODE % 2)
    assert thread is None or wait_for(lambda: not thread.is_alive())
    connects_and_disconnects_cleanly(pmaster, fake)


@pytest.mark.parametrize("stop", [SystemExit, KeyboardInterrupt])
def test_a_pushed_event_callback_that_raises_a_stop_leaves_delivery_serving(pmaster, fake,
                                                                            logger, stop):
    dev = pv.IfmIp(pmaster, 1, None)
    dev.connect()
    seen = []

    def callback(*event):
        seen.append(event[1])
        if len(seen) == 1:
            raise stop()
    pmaster.setEventCallback(1, callback)
    timer = pmaster._eventTimer
    for code in (0x1810, 0x1811, 0x1812):
        fake.push_event(2, "00C0040000%02X18" % (code & 0xFF))
        assert wait_for(lambda: seen and seen[-1] == code), "event delivery ended"
    assert timer.is_alive()
    assert any("event callback failed: " + stop.__name__ in text
               for text in logger.texts("error"))
    dev.disconnect()
