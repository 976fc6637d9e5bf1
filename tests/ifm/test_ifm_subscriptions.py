"""Subscriptions of ifm masters on Ethernet kept in step with the listener
registry: timer lists, the clean-up at connect, period entries, and event
subscriptions removed at disconnect."""
import copy

import pytest

from brevant.base import Ostrel
from peers.ifm_master import IfmMaster, default_tree, structure, data_node
from test_ifm_push import EVENT_NODE, pdrv, pmaster  # noqa: F401  (fixtures)

from brevant.base import _Pelvane as pv

PD = "/iolinkmaster/port[%d]/iolinkdevice/pdin"


def sent(fake, tail):
    return [r for r in fake.requests if isinstance(r, dict) and r.get("adr", "").endswith(tail)]


def test_timer_list_changes_cost_one_request(pmaster, fake):
    net = pmaster._getEventCallbackAddr()
    assert pmaster._addTimerListener(1, [PD % 1], 100, net)
    assert pmaster._addTimerListener(1, [PD % 2], 100, net)
    key = ("timer[1]/counter", pmaster._getSubscriptionCallback(None))
    assert fake.subscriptions[key]["datatosend"] == [PD % 1, PD % 2]
    with pytest.raises(Ostrel.DriverException,
                       match="cannot add elements: already registered for timer 1"):
        pmaster._resubscribeTimer(1, net, add=[PD % 1])
    with pytest.raises(Ostrel.DriverException,
                       match="cannot remove elements: not registered for timer 2"):
        pmaster._resubscribeTimer(2, net, remove=[PD % 1])
    fake.clear()
    pmaster._removeTimerListener(1, [PD % 1], net)
    assert fake.subscriptions[key]["datatosend"] == [PD % 2] and len(fake.requests) == 1
    pmaster._removeTimerListener(1, [PD % 2], net)
    assert key not in fake.subscriptions


def test_period_entries_go_with_their_last_registration(pmaster, fake):
    base, net, address = pmaster.baseDrv, pmaster._getEventCallbackAddr(), pmaster.address
    base._startEventListener(address, 3, net)       # keeps the shared listener running
    try:
        assert pmaster._addTimerListener(1, [PD % 1], 200, net)
        assert base._getTimerActiveIndexes(address) == [1]
        pmaster._removeTimerListener(1, [PD % 1], net)
        assert base._getTimerListenerDtMs(1, address) == 0
        assert base._getTimerActiveIndexes(address) == []
        base._startSmobListener(address, [0, 1], 500, net)
        base._stopSmobListener(address, [0], net)
        assert base._getSmobListenerDtMs(address) == 500
        base._stopSmobListener(address, [1], net)
        assert base._getSmobListenerDtMs(address) == 0
    finally:
        base._stopEventListener(address, 3, net)


def test_refused_timer_subscription_registers_nothing(pmaster, fake, logger):
    fake.codes["timer[1]/counter/datachanged/subscribe"] = 500
    net = pmaster._getEventCallbackAddr()
    assert pmaster._addTimerListener(1, [PD % 1], 100, net) is False
    assert not pmaster.baseDrv._getTimerListenerAddrAdrs(net)
    assert pmaster.baseDrv._getTimerListenerDtMs(1, pmaster.address) == 0
    assert any("Use polling instead" in t for t in logger.texts("debug"))


def timer0_tree():
    tree = copy.deepcopy(default_tree(4))
    tree["subs"].append(structure("timer[0]", [data_node("counter", write=False),
                                               data_node("interval")]))
    return tree


@pytest.mark.parametrize("case", ["no timer 0", "timer 0 left behind", "info refused"])
def test_clean_up_at_connect(pdrv, case):
    fake = IfmMaster(tree=timer0_tree() if case == "timer 0 left behind" else None)
    try:
        if case == "info refused":
            fake.codes["timer[1]/counter/datachanged/getsubscriptioninfo"] = 404
        if case == "timer 0 left behind":
            url = "http://127.0.0.1:%d/talvox" % pdrv._eventListenPort
            fake.subscriptions[("timer[0]/counter", url)] = {"callback": url}
        md = pdrv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
        try:
            leftover = [k for k in fake.subscriptions if k[0].startswith("timer[")]
            assert leftover == []
            if case == "no timer 0":
                assert not [r for r in fake.adrs() if r and r.startswith("/timer[0]")]
        finally:
            md.disconnect()
    finally:
        fake.close()


def test_disconnect_skips_unsubscribed_ports_and_survives_a_failing_one(pmaster, fake, logger):
    fake.codes[EVENT_NODE % 2 + "/datachanged/subscribe"] = 500
    devs = [pv.IfmIp(pmaster, p, None) for p in (0, 1, 2)]
    for d in devs:
        d.connect()
    assert [pmaster._hasEventListener(p) for p in (0, 1, 2)] == [True, False, True]
    fake.codes[EVENT_NODE % 1 + "/datachanged/unsubscribe"] = 500
    fake.clear()
    pmaster.disconnect(force=True)
    assert not pmaster.connected()
    # Port 1 had no subscription: nothing sent for it; port 2 still removed.
    assert not sent(fake, (EVENT_NODE % 2) + "/datachanged/unsubscribe")
    assert sent(fake, (EVENT_NODE % 3) + "/datachanged/unsubscribe")
    assert not any(k[0] == EVENT_NODE % 3 for k in fake.subscriptions)
    assert any("port 0" in t for t in logger.texts("error"))


def test_failed_event_timer_setup_undoes_the_connect(pdrv, fake, manager):
    md = pdrv.getMaster(fake.address, options={"activatePorts": "off"})

    def broken():
        raise Ostrel.DriverException("no timer")
    md._setupEventTimer = broken
    with pytest.raises(Ostrel.DriverException, match="no timer"):
        md.connect()
    assert not md.connected() and not manager.checkActiveMasterDriver(fake.address)
    del md._setupEventTimer
    md.connect()
    assert md.connected()
    md.disconnect()
