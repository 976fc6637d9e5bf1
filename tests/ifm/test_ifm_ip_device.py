"""The device driver of a port of an ifm pmaster on Ethernet."""
import json
import socket
import time

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from test_ifm_push import pdrv, pmaster  # noqa: F401  (fixtures: a listening base driver)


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
