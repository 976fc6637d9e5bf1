"""The TMG USB master's line layer: telegrams cut from the serial byte stream,
unasked telegrams set aside, the answer check, the status poll, and the USB
master's rules for port configuration, data-storage chunks and the stream."""
import queue
import threading
import time

import pytest
import serial

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_master import StatRecord
from peers.tmg_master import Device, master_error, reply, telegram
from support import wait_for
from tmg_rig import USB_OPTIONS

MD = pb.IoddMasterDriver
Mode, DsCfg = MD.Mode, MD.DataStorageCfg

STATUS_ANSWER = bytes.fromhex("1400026700") + b"320" + bytes(12)
EVENT = reply(0x04, 1, bytes.fromhex("03C030AA011018"))
# The statistics values that a receive on the line records.
RECEIVE = ("sendReceiveDuration", "receiveDuration", "receiveRepeats")


@pytest.fixture
def line(master, pty):
    """The connected master with a master that answers nothing: the test
    writes what comes down the line."""
    pty.silent = True
    pty.peer.requests.clear()
    master.nextdata = b""
    return master


def test_telegrams_cut_from_the_stream(line, pty):
    a, b = reply(0x10, 0, b"\x01\x02"), reply(0x0E, 1, b"\x03")
    # As one read of the line hands them over.
    line.nextdata = a + b + b"\x09\x00\x02"
    stat = StatRecord(*RECEIVE)
    assert line._recvTMG(stat) == a
    assert line.nextdata == b + b"\x09\x00\x02"
    # The second comes from the surplus without reading: no receive figures.
    stat2 = StatRecord(*RECEIVE)
    assert line._recvTMG(stat2) == b and stat2.receiveDuration.samples == []
    # The third is completed from the line.
    pty.inject(b"\x55\x66\x77\x88\x99\xAA")
    assert line._recvTMG(stat) == b"\x09\x00\x02\x55\x66\x77\x88\x99\xAA"
    assert line.nextdata == b""


def test_unasked_telegrams_are_set_aside(line, pty):
    filed = []
    line._processEventTmg = lambda ret, address=None: filed.append(ret)
    sample = reply(0x20, 1, b"\x00\x02\x11\x01")
    answer = reply(0x10, 0, b"\x00")
    # No stream running: the sample is dropped, the event filed.
    pty.inject(EVENT + sample + answer)
    assert line._recvTMG(None) == answer and filed == [EVENT]
    # A stream running: the sample lands in the stream buffer.
    line.clearStreamBuffer()
    line._pdTimer = object()
    try:
        pty.inject(sample + answer)
        assert line._recvTMG(None) == answer
        assert line.getStreamBuffer().get_nowait() == sample
        assert line._hasData() == (0 + line.handle.in_waiting, None)
        pty.inject(sample)
        assert line._recvTMG(None, readStream=True) == sample
    finally:
        line._pdTimer = None


def test_a_real_event_is_read_through_the_buffer(line, pty):
    line.minEventcheckTime = 1e9     # no status poll
    pty.inject(EVENT + reply(0x10, 0, b"\x00"))
    line._recvTMG(None)
    port, event, dio = line.readEvent(timeout=5)
    assert (port, dio) == (1, False) and event is not None
    assert line.readEvent() == (None, None, False)


@pytest.mark.parametrize("data, error, text", [
    (b"", serial.SerialTimeoutException, "^timed out$"),
    (b"\x0A\x00\x02\x10\x00\x01", Ostrel.DriverException,
     r"^TMG-USB .*: not enough data received \(6/10\)$"),
    (b"\x03\x00\x02", Ostrel.DriverException, r"^Received data too short: 03\.00\.02$"),
])
def test_receive_failures(line, pty, data, error, text):
    pty.inject(data)
    stat = StatRecord(*RECEIVE)
    with pytest.raises(error, match=text):
        line._recvTMG(stat)
    assert line.nextdata == b""
    if not data:
        assert stat.receiveRepeats.samples == [line._recvRetries]


def test_line_recovers_from_a_zero_length(line, pty):
    pty.inject(b"\x00\x00\x02\x10\x00")
    with pytest.raises(Ostrel.DriverException, match="^Received data too short: $"):
        line._recvTMG(None)
    # The corrupt block is gone: the next telegram comes through.
    answer = reply(0x10, 0, b"\x00")
    pty.inject(answer)
    assert line._recvTMG(None) == answer


def test_long_telegrams_are_cut_by_the_whole_length_field(line, pty):
    long = reply(0x0A, 0xFF, bytes(range(256)) + bytes(40))
    assert len(long) > 255
    pty.inject(long + reply(0x10, 0))
    assert line._recvTMG(None) == long
    assert line._recvTMG(None) == reply(0x10, 0)


SAME_LENGTH = reply(0x10, 1, bytes(15))    # 14 00 02 10: the length of a status answer


@pytest.mark.parametrize("surplus, line_holds, then", [
    # All of it waits on the line behind the answer.
    (b"", STATUS_ANSWER + reply(0x0E, 1), [reply(0x0E, 1)]),
    (b"", STATUS_ANSWER, []),
    # Part of it came with the answer, the rest is still on the line.
    (STATUS_ANSWER[:9], STATUS_ANSWER[9:] + reply(0x0E, 1), [reply(0x0E, 1)]),
    (STATUS_ANSWER[:1], STATUS_ANSWER[1:], []),
    # The line falls silent inside it: what came of it goes too.
    (b"", STATUS_ANSWER[:10], []),
    # A telegram of the same length but another command stays.
    (b"", SAME_LENGTH, [SAME_LENGTH]),
    (SAME_LENGTH[:3], SAME_LENGTH[3:], [SAME_LENGTH]),
], ids=["waiting", "waiting-alone", "split", "split-in-head", "cut-short", "other",
        "other-split"])
def test_a_status_answer_behind_the_answer_is_dropped(line, pty, surplus, line_holds, then):
    answer = reply(0x10, 0, b"\x00")
    line.nextdata = answer + surplus
    pty.inject(line_holds)
    assert wait_for(lambda: line.handle.in_waiting == len(line_holds))
    assert line._recvTMG(None) == answer
    for telegram_ in then:
        assert line._recvTMG(None) == telegram_
    assert line.nextdata == b"" and line.handle.in_waiting == 0


def test_a_status_answer_behind_an_answer_answers_no_later_request(master, pty):
    peer = pty.peer
    peer.plug(1, Device())
    master.setPortConfig(1, Mode.OPERATE)
    handle = peer.handle

    def with_status_behind(request):
        peer.handle = handle
        return handle(request) + peer._cmd_67(b"\x00")
    peer.handle = with_status_behind
    assert master.getPortMode(1) == Mode.OPERATE
    assert master.getPortMode(1) == Mode.OPERATE
    assert master.nextdata == b"" and master.handle.in_waiting == 0


# ---------------------------------------------------------------------------
# Answers of earlier requests


@pytest.fixture
def device(master, pty):
    pty.peer.plug(1, Device(params={(0x10, 0): b"old", (0x12, 0): b"new"}))
    master.setPortConfig(1, Mode.OPERATE)
    return master


def test_what_waits_on_the_line_is_not_the_next_answer(device, pty):
    filed = []
    device._processEventTmg = lambda ret, address=None: filed.append(ret)
    # The master answers after the read gave up: its answer and an event wait
    # on the line when the next request goes.
    pty.slow = 0.3
    with pytest.raises(serial.SerialTimeoutException):
        device.read(1, 0x10)
    pty.inject(EVENT)
    assert wait_for(lambda: device.handle.in_waiting > len(EVENT), timeout=5)
    pty.slow = 0
    assert device.read(1, 0x12) == b"new"
    assert filed == [EVENT]


def test_the_read_after_an_interrupted_read_gets_its_own_value(device, pty, sigint):
    # The read waits long; the master answers only once it was interrupted.
    device.handle.timeout = 5
    pty.silent = True
    before = len(pty.peer.requests)
    sigint.interrupts(lambda: len(pty.peer.requests) > before, lambda: device.read(1, 0x10))
    assert not device._threadLock.locked()
    pty.silent = False
    pty.inject(reply(0x09, 1, b"\x03old"))
    assert device.read(1, 0x12) == b"new"


# Time-out 0.1 s, 2 receive retries: the receive budget P is 0.2 s.
SHORT = {"timeout": 0.1, "receiveRetries": 2}
P = 0.2


@pytest.fixture
def short(usb_base, pty):
    pty.peer.plug(1, Device(params={(0x10, 0): b"old", (0x12, 0): b"new"}))
    m = usb_base.getMaster(pty.path, dict(SHORT), True)
    m.setPortConfig(1, Mode.OPERATE)
    yield m
    m.handle.close()


def interrupted(device, pty, sigint):
    before = len(pty.peer.arrived)
    sigint.interrupts(lambda: len(pty.peer.arrived) > before and
                      time.monotonic() - pty.peer.arrived[-1] >= 0.02,
                      lambda: device.read(1, 0x10))


def gave_up(device, pty, sigint):
    with pytest.raises(serial.SerialTimeoutException):
        device.read(1, 0x10)


@pytest.mark.parametrize("before, bound", [
    # Its answer is owed until 1.5 P after its send...
    (interrupted, 1.5 * P),
    # ...which is P/2 after a read that waited its whole budget.
    (gave_up, 1.5 * P),
])
def test_the_wait_for_an_owed_answer_ends_when_it_is_due(short, pty, sigint, before, bound):
    pty.silent = True
    before(short, pty, sigint)
    sent = pty.peer.arrived[-1]
    pty.reply_next(reply(0x09, 1, b"\x03new"))
    assert short.read(1, 0x12) == b"new"
    # The next read of that port went out once the owed answer was due, not
    # a whole receive later (20 ms for the scheduling of a loaded machine).
    assert pty.peer.arrived[-1] - sent <= bound + 0.02


def test_what_waits_before_a_request_is_taken_away_within_one_time_out(device, pty):
    # A telegram whose length octet promises far more than came, while the
    # master keeps sending events: its rest is not awaited from them.
    device._processEventTmg = lambda ret, address=None: None
    stop = threading.Event()

    def push():
        while not stop.wait(0.02):
            pty.inject(EVENT)
    pusher = threading.Thread(target=push)
    pty.inject(b"\xff\x00\x02\x09\x01")
    assert wait_for(lambda: device.handle.in_waiting >= 5, timeout=5)
    pusher.start()
    try:
        start = time.monotonic()
        before = len(pty.peer.arrived)
        assert device.read(1, 0x12) == b"new"
        assert pty.peer.arrived[before] - start <= USB_OPTIONS["timeout"] + 0.05
    finally:
        stop.set()
        pusher.join(5)


@pytest.mark.parametrize("answer, error, text", [
    (reply(0x02, 1, b"\x80\x11"), Ostrel.IOLinkException, None),
    (master_error(1, 5), Ostrel.DriverException, "^Unexpected master error code .*: 5$"),
])
def test_an_error_answer_after_a_lost_answer_of_another_kind_is_the_answer(device, pty, answer,
                                                                           error, text):
    pty.peer.answer_next(None)
    with pytest.raises(serial.SerialTimeoutException):
        device.write(1, 0x14, 0, b"w", None)
    # The write's answer is still owed; the read's error answer is the read's.
    pty.peer.answer_next(answer)
    with pytest.raises(error, match=text):
        device.read(1, 0x10)
    assert device.read(1, 0x12) == b"new"


def test_an_answer_for_another_port_is_never_the_answer(line, pty, logger):
    other = reply(0x02, 0, b"\x80\x11")
    # It comes after the request went out.
    pty.reply_next(other + reply(0x08, 1))
    assert line._processTMG(bytes.fromhex("0A00020301140000017A"), None, confCode=0x08)[1] == 0x08
    assert ("debug", "TMG-USB %s: dropped an answer for another port %r" % (pty.path, other)) \
        in logger.lines


@pytest.mark.parametrize("unasked, handling", [
    (EVENT, 0),
    (reply(0x20, 1, b"\x00\x02\x11\x01"), 0),
    # Events come faster than they are handled: the line is never empty.
    (EVENT, 0.1),
])
def test_a_lost_answer_times_out_while_the_master_keeps_sending(line, pty, unasked, handling):
    line._processEventTmg = lambda ret, address=None: time.sleep(handling)
    stop = threading.Event()
    # Far longer than one receive's budget.
    pushing_for = 50 * line.handle.timeout * line._recvRetries

    def push():
        end = time.monotonic() + pushing_for
        while not stop.is_set() and time.monotonic() < end:
            pty.inject(unasked)
            stop.wait(line.handle.timeout / 4)
    pusher = threading.Thread(target=push)
    pusher.start()
    try:
        with pytest.raises(serial.SerialTimeoutException):
            line._sendTMG(bytes.fromhex("0500021001"), None)
        # The receive ended while the master went on sending.
        assert pusher.is_alive()
    finally:
        stop.set()
        pusher.join(5)


@pytest.mark.parametrize("answer, kwargs, error, text", [
    (telegram(0x02, b"\x01\x07"), {}, Ostrel.DriverException,
     "^Unexpected master error code .*: 7$"),
    (telegram(0x02, b"\x01\x07"), {"errStr": "my text"}, Ostrel.DriverException, "^my text$"),
    (telegram(0x33, b"\x01"), {}, Ostrel.DriverException, r"^Unexpected response .*: 33\.01$"),
    (reply(0x02, 1, b"\x80\x11"), {}, Ostrel.IOLinkException, None),
])
def test_answer_check_errors(line, pty, answer, kwargs, error, text):
    request = bytes.fromhex("0800020201100000")
    pty.reply_next(answer)
    with pytest.raises(error, match=text) as caught:
        line._processTMG(request, None, confCode=0x09, **kwargs)
    if error is Ostrel.IOLinkException:
        assert caught.value.code == 0x8011
    pty.reply_next(answer)
    assert line._processTMG(request.hex(), None, confCode="09", raiseErr=False) == \
        (None, answer[3:], None)


def test_write_failure_marks_the_connection(line):
    real = line.handle

    class Broken:
        def write(self, data):
            raise serial.SerialException("gone")
    line.handle = Broken()
    try:
        with pytest.raises(serial.SerialException, match="gone"):
            line._sendTMGdata(b"\x05\x00\x02\x67\x00")
        assert line.hasConnectionError()
    finally:
        line.handle = real
    line._sendTMGdata("05 00 02 67 00")
    assert not line.hasConnectionError()


def test_status_poll_only_on_an_idle_line(clock, master, pty):
    pty.peer.requests.clear()
    master._lastEventCheckTime = clock.now
    master._checkUpdateEvents()
    master.disableEventChecking()
    clock.now += 5
    master._checkUpdateEvents()
    assert pty.peer.requests == []
    master.enableEventChecking()
    master._checkUpdateEvents()
    assert pty.peer.requests == [bytes.fromhex("0500026700")]


# ---------------------------------------------------------------------------
# Port configuration


@pytest.mark.parametrize("mode", ["FALLBACK", "OPERATE_FALLBACK", "PREOPERATE_FALLBACK"])
def test_fallback_modes_are_refused(master, pty, mode):
    pty.peer.requests.clear()
    with pytest.raises(Ostrel.NotSupportedError,
                       match='^Setting mode "%s" not supported by this master: ' % mode):
        master.setPortConfig(0, Mode[mode])
    assert pty.peer.requests == []


@pytest.mark.parametrize("firmware, accepted", [
    (None, {"DISABLED", "ENABLED"}),
    ("", {"DISABLED", "ENABLED"}),
    ("3.1.F", {"DISABLED", "ENABLED"}),
    ("3.x.0", {"DISABLED", "ENABLED"}),
    ("3.2.0", {"DISABLED", "DOWNLOAD", "UPLOAD_DOWNLOAD"}),
    ("3.2", {"DISABLED", "DOWNLOAD", "UPLOAD_DOWNLOAD"}),
    ("3.A.0", {"DISABLED", "DOWNLOAD", "UPLOAD_DOWNLOAD"}),
])
def test_data_storage_configuration_by_firmware(master, pty, firmware, accepted):
    master._masterInfo = None if firmware is None else {"Firmware Version": firmware}
    for cfg in ("DISABLED", "ENABLED", "UPLOAD", "DOWNLOAD", "UPLOAD_DOWNLOAD"):
        pty.peer.requests.clear()
        if cfg in accepted:
            master.setPortConfig(0, None, dsCfg=DsCfg[cfg])
            assert pty.peer.requests_of(0x0F)
        else:
            with pytest.raises(Ostrel.NotSupportedError,
                               match='^Setting data storage config "%s" not supported' % cfg):
                master.setPortConfig(0, None, dsCfg=DsCfg[cfg])
            assert pty.peer.requests == []


def test_configuration_pauses_and_reads_the_mode_back(clock, master, pty):
    clock.sleeps.clear()
    pty.peer.requests.clear()
    master.setPortConfig(0, None, dsCfg=None)
    # The pause, and no read-back after the configuration.
    assert clock.sleeps[-1] == 0.25 and pty.peer.requests[-1][3] == 0x0F
    peer, configure = pty.peer, pty.peer._cmd_0F

    def refuse_mode(data):    # the master takes the configuration but not the mode
        out = configure(data)
        peer.ports[1].mode = 0
        return out
    peer._cmd_0F = refuse_mode
    with pytest.raises(Ostrel.DriverException, match="^Could not set mode INACTIVE to SIO_INPUT"):
        master.setPortConfig(1, Mode.SIO_INPUT)
    assert pty.peer.requests_of(0x0F)


# ---------------------------------------------------------------------------
# Data-storage chunks, stream stop and stream buffer


def test_only_the_last_chunk_waits_for_its_answer(line, pty):
    line._setDataStorageChunk(1, 5, b"\xAA\xBB", None)
    assert line.nextdata == b"" and line.handle.in_waiting == 0
    pty.reply_next(reply(0x17, 1, b"\x00\x42"))
    assert line._setDataStorageChunk(1, 130, b"\xCC", None, None) == b"\x00\x42"
    assert wait_for(lambda: len(pty.peer.requests) == 2)
    assert pty.peer.requests == [bytes.fromhex("0A00021701050200AABB"),
                                 bytes.fromhex("0900021701820100CC")]


def test_stream_stop_and_buffer(line, pty):
    line._pdPort = 2
    line.streamProcessDataStopCmd()
    assert wait_for(lambda: pty.peer.requests)
    assert pty.peer.requests == [bytes.fromhex("0500021F02")]
    assert line.handle.in_waiting == 0
    line.clearStreamBuffer()
    first = line.getStreamBuffer()
    first.put(b"old")
    line.clearStreamBuffer()
    assert line.getStreamBuffer() is not first and isinstance(line.getStreamBuffer(), queue.Queue)
    assert line.getStreamBuffer().empty()
