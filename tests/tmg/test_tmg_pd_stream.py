"""The TMG hooks of process-data streaming: limits, start, and the parsing of
stream telegrams and of the stop reply, against the in-process fake master."""
import platform

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from fake_tmg_master import FakeTmgIpMaster, FakeTmgUsbSerialMaster, NoAnswer
from peers.tmg_master import TmgPeer

H = bytes.fromhex


@pytest.fixture
def core(clock, logger, stats, registry):
    pass


def master(cls, address):
    m = cls(TmgPeer(numPorts=4), address=address)
    m._status = [0] * 8
    return m


@pytest.fixture
def tmg_ip(core):
    return master(FakeTmgIpMaster, "127.0.0.7")


@pytest.fixture
def tmg_usb(core):
    return master(FakeTmgUsbSerialMaster, "/dev/fake-tmg")


class Timer:
    """The streaming core's timer, as far as the parser looks at it."""

    def __init__(self, cancelled=False):
        self.cancelled = cancelled


@pytest.mark.parametrize("system, ip, usb", [
    ("Linux", (5, 10, 255, 10.0), (10, 1, 255, 0.5)),
    ("Windows", (5, 10, 255, 50.0), (10, 1, 255, 50.0)),
])
def test_streaming_limits(tmg_ip, tmg_usb, monkeypatch, system, ip, usb):
    monkeypatch.setattr(platform, "system", lambda: system)
    assert tmg_ip.getStreamingSpec() == ip
    assert tmg_usb.getStreamingSpec() == usb


def test_start_on_usb(tmg_usb):
    m = tmg_usb
    m.peer.answer_next(H("0700021E020014"))
    assert m.streamProcessDataStartCmd(2, 20) == (0, 20)
    assert m.peer.requests == [H("0900021E0214000000")]
    # A reply without the confirmed steps keeps the requested ones. The core
    # holds the request lock while it starts a stream.
    m.peer.answer_next(H("0600021E0200"))
    with m.requestLock:
        assert m.streamProcessDataStartCmd(2, 20) == (0, 20)


def test_start_on_ip_takes_the_confirmed_steps(tmg_ip):
    tmg_ip.peer.startSteps = 0x0C
    assert tmg_ip.streamProcessDataStartCmd(0, 100) == (0, 120)
    assert tmg_ip.peer.requests == [H("0900021E000A000000")]


def test_refused_start_falls_back_to_timed_reading_when_left_open(tmg_usb, logger):
    m = tmg_usb
    m.peer.answer_next(H("0600021E0203"))
    code, ms = m.streamProcessDataStartCmd(2, 20)
    assert code == -1 and ms == pytest.approx(20.0)
    assert ("info", "/dev/fake-tmg: PD streaming failed, switch to timed sampling") \
        in logger.lines
    m.peer.answer_next(H("0600021E0203"))
    assert m.streamProcessDataStartCmd(2, 20, timedSampling=False) == (3, 20)


def test_timed_reading_sends_nothing_but_resets_the_stream(tmg_usb):
    m = tmg_usb
    old = m.getStreamBuffer()
    old.put(b"stale")
    m._pdStreamEnd = True
    code, ms = m.streamProcessDataStartCmd(1, 5, timedSampling=True)
    assert code == -1 and ms == pytest.approx(5.0)
    assert m.peer.requests == []
    assert m.getStreamBuffer() is not old and m.getStreamBuffer().empty()
    assert m._pdStreamEnd is False


def test_sample_time_out_of_range_sends_nothing(tmg_ip):
    with pytest.raises(Ostrel.DriverException, match="Too high"):
        tmg_ip.streamProcessDataStartCmd(0, 100000)
    assert tmg_ip.peer.requests == []


def test_failed_start_exchange_raises(tmg_usb):
    tmg_usb.peer.answer_next(H("060002020205"))
    with pytest.raises(Ostrel.DriverException, match="Unexpected master error code"):
        tmg_usb.streamProcessDataStartCmd(2, 20)
    tmg_usb.peer.answer_next(H("0500021E02"))
    with pytest.raises(Ostrel.DriverException, match="start status"):
        tmg_usb.streamProcessDataStartCmd(2, 20)


@pytest.mark.parametrize("kind, tel", [
    ("ip", "0A0002200111223344 08"),
    ("usb", "0C0002200100051122334408"),
    # Bytes after the sample are not part of it.
    ("usb", "0E00022001000511223344087777"),
])
def test_stream_telegram_gives_the_pd_in_and_keeps_the_status(tmg_ip, tmg_usb, kind, tel):
    m = tmg_ip if kind == "ip" else tmg_usb
    assert m.parseStreamProcessDataCmd(H(tel), False) == H("11223344")
    assert m._status[1] == 8


def test_stop_reply_ends_the_stream_only_while_finishing(tmg_usb):
    m = tmg_usb
    stop = H("0500021F01")
    assert m.parseStreamProcessDataCmd(stop, True) is None
    assert m._pdStreamEnd is True
    m._pdStreamEnd = False
    with pytest.raises(Ostrel.DriverException) as err:
        m.parseStreamProcessDataCmd(stop, False)
    assert str(err.value.args[0]) == "Failed reading stream data: 05 00 02 1F 01"
    # Once the core has cancelled its timer every read is a finishing one; any
    # TMG reply that is not a sample is taken as the stop reply.
    m._pdTimer = Timer(cancelled=True)
    assert m.parseStreamProcessDataCmd(H("0500021E01"), False) is None
    assert m._pdStreamEnd is True
    m._pdTimer = Timer(cancelled=False)
    with pytest.raises(Ostrel.DriverException):
        m.parseStreamProcessDataCmd(stop, False)


def test_malformed_stop_reply_is_refused(tmg_ip):
    with pytest.raises(Ostrel.DriverException, match="Wrong data length"):
        tmg_ip.parseStreamProcessDataCmd(H("0900021E01"), True)
    assert tmg_ip._pdStreamEnd is False


@pytest.mark.parametrize("kind, tel", [
    ("ip", "0500022001"),                 # no sample at all
    ("usb", "0600022001"),                # length field says more than arrived
    ("usb", "060002200100"),              # no sample length
    ("usb", "0A00022001000911223344"),    # sample shorter than announced
    ("usb", "07000220010000"),            # sample of length 0: not even a status
    ("ip", "0300"),
])
def test_broken_stream_telegrams_are_refused(tmg_ip, tmg_usb, kind, tel):
    m = tmg_ip if kind == "ip" else tmg_usb
    with pytest.raises(Ostrel.DriverException):
        m.parseStreamProcessDataCmd(H(tel), False)
    assert m._status == [0] * 8


def test_without_data_the_oldest_queued_telegram_comes_first(tmg_ip):
    m = tmg_ip
    m.peer.pdIn[2], m.peer.pdStatus[2] = H("AB"), 8
    m.peer.unsolicited.append(m.peer.sample(2))   # would be received next
    buf = m.getStreamBuffer()
    buf.put(H("0700022003C108"))
    buf.put(H("0700022003C208"))
    assert m.parseStreamProcessDataCmd(None, False) == H("C1")
    assert m.parseStreamProcessDataCmd(b"", False) == H("C2")
    assert m.peer.unsolicited  # the transport was not touched
    assert m.parseStreamProcessDataCmd(None, False) == H("AB")
    with pytest.raises(NoAnswer):
        m.parseStreamProcessDataCmd(None, False)  # nothing left: the transport times out


def test_hardware_stream_end_to_end(tmg_usb):
    """Start, samples that arrive during other exchanges, stop and its reply."""
    m = tmg_usb
    m.peer.pdIn[1], m.peer.pdStatus[1] = H("0102"), 8
    assert m.streamProcessDataStartCmd(1, 10) == (0, 10)
    m._pdPort, m._pdTimer = 1, Timer()
    m.peer.unsolicited.append(m.peer.sample(1, usb=True))
    m.readProcessData(0, None)                  # the sample waits in the buffer
    assert m.getStreamBuffer().qsize() == 1
    m.peer.pdIn[1] = H("0304")
    m.peer.unsolicited.append(m.peer.sample(1, usb=True))
    assert m.parseStreamProcessDataCmd(None, False) == H("0102")
    assert m.parseStreamProcessDataCmd(None, False) == H("0304")
    m._pdTimer.cancelled = True
    m._sendTMGdata(bytes([5, 0, 2, 0x1F, m._pdPort]))   # the transport's stop request
    assert m.parseStreamProcessDataCmd(None, True) is None
    assert m._pdStreamEnd is True


def test_stream_buffer_belongs_to_the_transport(registry, logger):
    plain = pv.TmgMasterDriver(None, "127.0.0.30", {}, False, 0)
    for name in ("clearStreamBuffer", "getStreamBuffer"):
        with pytest.raises(Ostrel.NotImplementedAbstract):
            getattr(plain, name)()
