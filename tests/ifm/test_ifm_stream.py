"""Process data of ifm masters on Ethernet streamed by the master's timer
pushes into the stream table and file, and the fall back to timed reading."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from peers.ifm_master import IfmMaster, smob_tree, smob_values
from peers.ip_families import close_driver
from support import sigint_rig, wait_for
from test_ifm_push import (  # noqa: F401  (fixtures)
    devices, free_port, listener_threads, pdrv, pmaster, wait_until)

SUBSCRIBE = "timer[1]/counter/datachanged/subscribe"
UNSUBSCRIBE = "timer[1]/counter/datachanged/unsubscribe"


def test_timer_stream_fills_table_and_file(pmaster, fake, tmp_path):
    fake.count_pd = True
    path = tmp_path / "pd.tsv"
    pmaster.streamProcessDataStart(0, str(path), sampleTimeMs=50)
    try:
        assert not pmaster._pdTimedReading
        assert fake.values["timer[1]/interval"] == 50
        first = fake.values["timer[1]/counter"] + 1
        fake.run_timer(1, 0.05, 30).join(10)
        wait_until(lambda: len(pmaster.getStreamTable() or []) >= 30, "samples lost")
    finally:
        pmaster.streamProcessDataStop()
    want = [(first + i).to_bytes(2, "big") for i in range(30)]
    assert [row[1] for row in pmaster.getStreamTable().rows] == want
    lines = path.read_text().splitlines()
    assert lines[0] == "time\tPD (bytes)"
    assert lines[1:] == ["\t" + " ".join("%02X" % b for b in w) for w in want]
    # The push is taken down at the master and in the registry.
    assert not [k for k in fake.subscriptions if k[0] == "timer[1]/counter"]
    assert pmaster.baseDrv._getTimerActiveIndexes(pmaster.address) == []

def test_refused_timer_subscription_falls_back_to_timed_reading(pmaster, fake, logger):
    fake.codes["timer[1]/counter/datachanged/subscribe"] = 500
    pmaster.baseDrv._timersEnabled = (1,)
    pmaster.streamProcessDataStart(0, sampleTimeMs=100)
    try:
        assert pmaster._pdTimedReading
        assert any("switch to timed sampling" in t for t in logger.texts("info"))
        wait_until(lambda: len(pmaster.getStreamTable() or []) >= 2, "no timed samples")
    finally:
        pmaster.streamProcessDataStop()
    assert not pmaster.baseDrv._getTimerListenerAddrAdrs(pmaster._getEventCallbackAddr())


def test_slow_stream_goes_through_smob_and_timer_0(pdrv, tmp_path):
    fake = IfmMaster(tree=smob_tree())
    fake.values.update(smob_values())
    fake.values["iolinkmaster/port[3]/senddatatosmob"] = 1
    fake.count_pd = True
    md = pdrv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
    try:
        md.streamProcessDataStart(0, sampleTimeMs=500)
        try:
            assert not md._pdTimedReading
            v = fake.values
            assert (v["iotsetup/smobip"], v["iotsetup/smobport"], v["iotsetup/smobinterval"]) \
                == (md._netip, md._netport, 500)
            assert v["iolinkmaster/port[3]/senddatatosmob"] == 0
            (sub,) = fake.subscribers("timer[0]/counter")
            assert sub["datatosend"] == [md._getPdInAdrs([0])[0]]
            for _ in range(2):
                fake.tick_timer(0)
            wait_until(lambda: len(md.getStreamTable() or []) >= 2, "no SMOB samples")
        finally:
            md.streamProcessDataStop()
        assert not fake.subscribers("timer[0]/counter")
        md.disconnect()
    finally:
        fake.close()


# ---------------------------------------------------------------------------
# Starts and stops that fail or are cut short


def timer_subscriptions(fake):
    with fake.lock:
        return [k for k in fake.subscriptions if k[0].startswith("timer[")]


def assert_nothing_held(md):
    """No timer registration of the master is left in its base driver."""
    base, net = md.baseDrv, md._getEventCallbackAddr()
    assert not base._getTimerListenerAddrAdrs(net)
    assert base._getTimerActiveIndexes(md.address) == []


def assert_streams_by_push(md, fake):
    """A new start is pushed by the master again and its stop takes the push
    down."""
    md.streamProcessDataStart(0, sampleTimeMs=50)
    try:
        assert not md._pdTimedReading
        assert timer_subscriptions(fake)
    finally:
        md.streamProcessDataStop()
    assert not timer_subscriptions(fake)
    assert_nothing_held(md)


@pytest.fixture
def rig():
    yield from sigint_rig()


def test_ctrl_c_while_the_subscription_is_at_the_master_takes_it_back(pmaster, fake, rig):
    # The master has made the subscription and is slow to say so.
    fake.late[SUBSCRIBE] = 3.0
    rig.interrupts(lambda: timer_subscriptions(fake),
                   lambda: pmaster.streamProcessDataStart(0, sampleTimeMs=50))
    assert not pmaster.isStreamingActive()
    assert not timer_subscriptions(fake)
    assert_nothing_held(pmaster)
    del fake.late[SUBSCRIBE]
    assert_streams_by_push(pmaster, fake)
    pmaster.disconnect()
    assert wait_for(lambda: not listener_threads(), 3), "the listener runs on"


@pytest.mark.parametrize("failure", ["no answer", "answered too late"])
def test_a_stop_whose_unsubscription_fails_still_gives_the_push_up(pdrv, failure):
    fake = IfmMaster()
    try:
        pdrv.refreshOptions({"timeout": 0.5})
        md = pdrv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
        # A device keeps the listener serving after the stream.
        dev = pv.IfmIp(md, 2, None)
        dev.connect()
        md.streamProcessDataStart(0, sampleTimeMs=50)
        if failure == "no answer":
            fake.drop.add(UNSUBSCRIBE)
        else:
            fake.late[UNSUBSCRIBE] = 0.75
        with pytest.raises(Ostrel.CommException):
            md.streamProcessDataStop()
        assert not md.isStreamingActive()
        assert_nothing_held(md)
        # Whatever the master still pushes piles up nowhere.
        for _ in range(20):
            fake.tick_timer(1)
        buffer = md.baseDrv._pdStreamBuffer.get(md.address)
        assert buffer is None or buffer.qsize() <= 1
        fake.drop.clear()
        fake.late.clear()
        assert_streams_by_push(md, fake)
        dev.disconnect()
        md.disconnect()
    finally:
        fake.close()


def test_a_subscription_answered_after_the_time_out_is_taken_back(pdrv, logger):
    fake = IfmMaster()
    try:
        pdrv.refreshOptions({"timeout": 0.5})
        md = pdrv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
        fake.late[SUBSCRIBE] = 0.75   # the master subscribes at once
        md.streamProcessDataStart(0, sampleTimeMs=50)
        try:
            assert md._pdTimedReading
            assert any("switch to timed sampling" in t for t in logger.texts("info"))
            assert not timer_subscriptions(fake)
            assert_nothing_held(md)
        finally:
            md.streamProcessDataStop()
        assert not timer_subscriptions(fake)
        del fake.late[SUBSCRIBE]
        assert_streams_by_push(md, fake)
        md.disconnect()
        assert wait_for(lambda: not listener_threads(), 3), "the listener runs on"
    finally:
        fake.close()


def test_a_smob_start_that_fails_after_its_registration_takes_it_back(pdrv):
    fake = IfmMaster(tree=smob_tree())
    fake.values.update(smob_values())
    try:
        pdrv._smobUseTimer0 = False
        md = pdrv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
        fake.codes["iolinkmaster/port[1]/senddatatosmob/setdata"] = 500
        with pytest.raises(Ostrel.RequestException):
            md.streamProcessDataStart(0, sampleTimeMs=500)
        net = md._getEventCallbackAddr()
        assert not pdrv._getSmobListenerAddrPorts(net)
        assert pdrv._getSmobListenerDtMs(md.address) == 0
        assert md.address not in pdrv._pdStreamBuffer
        del fake.codes["iolinkmaster/port[1]/senddatatosmob/setdata"]
        md.streamProcessDataStart(0, sampleTimeMs=500)
        try:
            assert not md._pdTimedReading
            assert fake.values["iolinkmaster/port[1]/senddatatosmob"] == 1
        finally:
            md.streamProcessDataStop()
        assert fake.values["iolinkmaster/port[1]/senddatatosmob"] == 0
        md.disconnect()
        assert wait_for(lambda: not listener_threads(), 3), "the listener runs on"
    finally:
        fake.close()
