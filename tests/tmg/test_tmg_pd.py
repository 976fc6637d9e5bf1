"""Process data in and out of TMG masters, over the Ethernet and the USB
exchange, against the in-process fake TMG master."""
import pytest

from brevant.base import Ostrel
from fake_tmg_master import DevStat, FakeTmgUsbSerialMaster
from peers.tmg_master import TmgPeer, telegram

H = bytes.fromhex


@pytest.fixture
def tmg(tmg_pd):
    return tmg_pd


def fill(master, pdIn, status):
    """Process data in and status per channel of the fake master."""
    master.peer.pdIn[:] = pdIn
    master.peer.pdStatus[:] = status


def exchanges(stats, port):
    """How many exchanges recorded their time into the record of `port`."""
    return len(stats.devices[port].sendReceiveDuration.samples) if port in stats.devices else 0


def usb(master):
    return isinstance(master, FakeTmgUsbSerialMaster)


# 4 ports: C/Q channels 0..3, then pin 2 of ports 0..3 (channels 4..7).
PD_IN = [H("1122"), b"", H("33"), H("445566"), H("01"), b"", H("00"), H("07")]
STATUS = [0x09, 0x01, 0x08, 0x0B, 0x01, 0x00, 0x01, 0x08]


# ---------------------------------------------------------------------------
# Process data in


def test_read_one_port_sends_its_channel_and_keeps_its_status(tmg, stats):
    tmg.peer.answer_next(H("0800020A01112208"))
    assert tmg.readProcessData(1, None) == H("1122")
    assert tmg.peer.requests == [H("0500020A01")]
    assert tmg._status == [0, 8, 0, 0, 0, 0, 0, 0]
    assert tmg.getStatusPdInvalid(1) is True
    assert tmg.getStatusPdInvalid(0) is False
    assert exchanges(stats, 1) == 1


def test_read_all_ports_is_one_telegram_and_keeps_every_status(tmg, stats):
    fill(tmg, PD_IN, STATUS)
    data = tmg.readProcessData(None, None)
    assert data == PD_IN[:4]
    assert all(isinstance(d, bytearray) for d in data)
    assert tmg.peer.requests == [H("0500020AFF")]
    assert tmg._status == STATUS
    assert exchanges(stats, -1) == 1


def test_read_list_of_ports_picks_from_one_all_ports_read(tmg, stats):
    fill(tmg, PD_IN, STATUS)
    stat = DevStat("caller's")
    assert tmg.readProcessData([2, 0], stat) == [PD_IN[2], PD_IN[0]]
    assert tmg.readProcessData((3,), stat) == [PD_IN[3]]
    assert tmg.peer.requests == [H("0500020AFF")] * 2
    assert len(stat.sendReceiveDuration.samples) == 2 and stats.devices == {}


def test_read_float_port_and_no_lock(tmg):
    fill(tmg, PD_IN, STATUS)
    with tmg.requestLock:
        # The caller holds the request lock: the read must not take it again.
        assert tmg.readProcessData(1.0, None, noLock=True) == PD_IN[1]


@pytest.mark.parametrize("ports, pdSel, request_, expected", [
    # Pin-2 input of port 3 is channel 7 (its DIO port number).
    (3, 2, "0500020A07", 0x07),
    (1, 2, "0500020A05", None),               # pin 2 without data
    (2, 3, "0500020A02", 0x33),               # SIO input: first byte
    (None, 0, "0500020AFF", PD_IN),           # raw: every block
    (None, 1, "0500020AFF", PD_IN[:4]),
    (None, 2, "0500020AFF", [1, 0, 0, 7]),    # pin-2 blocks reduced, 0 when empty
    (None, 3, "0500020AFF", PD_IN[:4]),       # SIO of all ports stays bytes
    ([3, 1], 3, "0500020AFF", [0x665544, None]),  # little-endian over all bytes
    ([3, 0, 1], 2, "0500020AFF", [7, 1, 0]),  # a list with pdSel 2 takes pin 2
    ([0, 6], 0, "0500020AFF", [PD_IN[0], PD_IN[6]]),
])
def test_read_selections(tmg, ports, pdSel, request_, expected):
    fill(tmg, PD_IN, STATUS)
    assert tmg._readProcessData(ports, None, 0x0A, pdSel) == expected
    assert tmg.peer.requests == [H(request_)]


def test_pin2_read_stores_no_status(tmg, stats):
    tmg.peer.answer_next(H("0700020A070100"))
    assert tmg._readProcessData(3, None, 0x0A, 2) == 1
    assert tmg._status == [0] * 8
    assert exchanges(stats, 7) == 1


def test_write_read_back_returns_every_byte_and_no_status(tmg):
    tmg.peer.pdOut[0] = H("A1A2")
    assert tmg.getWriteProcessData(0, None) == H("A1A2")
    tmg.peer.pdOut[3] = H("B1")
    assert tmg.getWriteProcessData(None, None) == [H("A1A2"), b"", b"", H("B1")]
    assert tmg.peer.requests == [H("0500020D00"), H("0500020DFF")]
    assert tmg._status == [0] * 8


def test_all_channels_reply_of_the_example(tmg):
    tmg.numPorts, tmg._status = 2, [0] * 4
    tmg.peer.answer_next(H("0F00020AFF03AABB09010101010101"))
    assert tmg._readProcessData(None, None, 0x0A, 0) == [H("AABB"), b"", b"", b""]
    assert tmg._status == [9, 1, 1, 1]


def test_statuses_while_port_count_unknown_or_exceeded(tmg):
    fill(tmg, PD_IN, STATUS)
    tmg._status = []
    assert tmg._readProcessData(None, None, 0x0A, 0) == PD_IN
    assert tmg._status == []
    # More blocks than status entries: the entries there are filled, nothing fails.
    tmg._status = [0, 0]
    assert tmg._readProcessData(None, None, 0x0A, 0) == PD_IN
    assert tmg._status == STATUS[:2]


def test_zero_length_block_reports_status_zero(tmg):
    tmg.numPorts, tmg._status = 1, [5, 5]
    tmg.peer.answer_next(telegram(0x0A, H("FF") + H("00") + H("020108")))
    assert tmg._readProcessData(None, None, 0x0A, 0) == [b"", H("01")]
    assert tmg._status == [0, 8]


@pytest.mark.parametrize("reply, message", [
    # A block that announces more bytes than the reply holds.
    (telegram(0x0A, H("FF") + H("0311220901")), "runs past the end"),
    (telegram(0x0A, H("FF") + H("0911")), "runs past the end"),
    # One port's reply without its status byte.
    (telegram(0x0A, H("01")), "without sensor status"),
])
def test_short_pd_in_replies_are_refused_and_change_no_status(tmg, reply, message):
    tmg._status = [3] * 8
    tmg.peer.answer_next(reply)
    ports = 1 if len(reply) == 5 else None
    with pytest.raises(Ostrel.DriverException, match=message):
        tmg.readProcessData(ports, None)
    assert tmg._status == [3] * 8


def test_error_reply_to_a_read_raises_the_masters_error(tmg):
    tmg.peer.answer_next(H("060002020105"))
    with pytest.raises(Ostrel.DriverException, match="Unexpected master error code .*: 5"):
        tmg.readProcessData(1, None)
    tmg.peer.answer_next(H("0800020E01801100"))
    with pytest.raises(Ostrel.IOLinkException) as err:
        tmg.getWriteProcessData(1, None)
    assert err.value.code == 0x8011


@pytest.mark.parametrize("ports", [[7], [-1], [0, 9]])
def test_list_with_a_port_the_reply_lacks(tmg, ports):
    with pytest.raises(Ostrel.DriverException, match="No process data for port"):
        tmg.readProcessData(ports, None)


def test_port_outside_a_byte_cannot_be_requested(tmg):
    with pytest.raises(OverflowError):
        tmg.readProcessData(256, None)
    with pytest.raises(OverflowError):
        tmg.readProcessData(-1, None)
    assert tmg.peer.requests == []


def test_status_query_of_a_port_without_entry(tmg):
    with pytest.raises(IndexError):
        tmg.getStatusPdInvalid(8)


def test_decoders_on_their_own(tmg):
    assert tmg._parsePdPorts(2) == 2
    assert tmg._parsePdPorts(True, 2) == 5
    assert tmg._parsePdPorts([1, 2]) == 255
    assert tmg._parsePdPorts(None, 2) == 255
    assert tmg._processPdIn(H("AA08"), 4, 0x0A) == H("AA")     # pin 2: status dropped
    assert tmg._processPdIn(H("AA08"), 0, 0x0D) == H("AA08")
    assert tmg._status == [0] * 8
    with pytest.raises(Ostrel.DriverException):
        tmg._processPdIn(None, 0, 0x0A)
    P = type(tmg)._processPDret
    assert P(1, bytearray(), 2) is None
    assert P(None, [b"\x05", b"", b"\x00", b"\x09"], 2) == [0, 9]


# ---------------------------------------------------------------------------
# Process data out


def result_byte(tmg, port):
    """The write result: the first reply byte behind the command (the fake
    master's reply carries the port there, then its result 0x5A); the
    Ethernet master reads every reply per port."""
    tmg.peer.writeResult = 0x5A
    return port if usb(tmg) else 0x5A


def test_write_one_port(tmg, stats):
    res = result_byte(tmg, 2)
    assert tmg.writeProcessData(2, H("AA"), None) == res
    assert tmg.writeProcessData([2], H("AA"), None) == [res]
    assert tmg.peer.requests == [H("0600020B02AA")] * 2
    assert tmg.peer.pdOut[2] == H("AA")
    assert exchanges(stats, 2) == 2


def test_write_32_bytes_but_not_33(tmg):
    tmg.writeProcessData(2, bytes(range(32)), None)
    assert tmg.peer.requests[-1] == H("2500020B02") + bytes(range(32))
    with pytest.raises(Ostrel.DriverException, match="^Process data length exceeded$"):
        tmg.writeProcessData(2, bytes(33), None)
    with pytest.raises(Ostrel.DriverException, match="Process data length exceeded"):
        tmg._writeProcessData([0, 1], [b"\x01", bytes(33)], None)
    assert len(tmg.peer.requests) == 2   # port 0 of the list went out first


def test_write_all_ports_is_one_telegram(tmg, stats):
    res = result_byte(tmg, 255)
    assert tmg.writeProcessData(None, H("0102"), None) == res
    assert tmg.peer.requests == [H("1500020BFF") + H("020102") * 4 + H("00") * 4]
    assert exchanges(stats, 255) == 1


def test_write_some_ports_is_one_all_ports_telegram(tmg):
    tmg.writeProcessData([0, 3], [H("11"), H("2233")], None)
    assert tmg.peer.requests == [H("1000020BFF") + H("0111" "00" "00" "022233") + H("00") * 4]
    assert tmg.peer.pdOut[:4] == [H("11"), b"", b"", H("2233")]


def test_short_value_list_repeats_its_last_value(tmg):
    tmg.writeProcessData([0, 1, 2], [H("01"), H("02")], None)
    assert tmg.peer.pdOut[:4] == [H("01"), H("02"), H("02"), b""]
    one = type(tmg)(TmgPeer(numPorts=1), address="127.0.0.8")
    res = result_byte(one, 0)
    # One port: None and lists go port by port and give a list.
    assert one.writeProcessData(None, [H("01"), H("02")], None) == [res]
    assert one.writeProcessData([0, 0], [H("03")], None) == [res, res]
    assert one.peer.requests == [H("0600020B0001"), H("0600020B0003"), H("0600020B0003")]


def test_explicit_all_ports_sends_its_payload_unchanged(tmg):
    payload = H("20") + bytes(32) + H("00") * 7
    tmg._writeProcessData(255, payload, None)
    assert tmg.peer.requests == [H("2D00020BFF") + payload]


def test_negative_port_counts_from_the_end(tmg):
    tmg.writeProcessData(-1, H("77"), None)
    assert tmg.peer.requests == [H("0600020B0377")]


def test_digital_outputs_go_into_the_second_section(tmg):
    tmg._writeProcessDataAll([], None, [1, 3], [1, 0], None)
    assert tmg.peer.requests == [H("0F00020BFF") + H("00000000") + H("000101000100")]
    # Selection 2 per port: DIO port numbers, integers as one byte.
    tmg._writeProcessData([0, 2], True, None, pdSel=2)
    assert tmg.peer.requests[1:] == [H("0600020B0401"), H("0600020B0601")]


@pytest.mark.parametrize("call, error", [
    (lambda m: m.writeProcessData(1, 5, None), TypeError),          # integers need pdSel 2
    (lambda m: m.writeProcessData([0, 1], [], None), IndexError),   # no value at all
    (lambda m: m.writeProcessData(1, [], None), IndexError),
    (lambda m: m._writeProcessData(1, 256, None, pdSel=2), OverflowError),
    (lambda m: m._writeProcessDataAll(None, bytes(256), [], None, None), OverflowError),
    (lambda m: m.writeProcessData(300, b"\x01", None), OverflowError),
    (lambda m: m.writeProcessData(1, "AA", None), TypeError),
])
def test_values_that_cannot_be_sent(tmg, call, error):
    with pytest.raises(error):
        call(tmg)
    assert tmg.peer.requests == []


def test_error_reply_to_a_write_raises_the_masters_error(tmg):
    tmg.peer.answer_next(H("060002020205"))
    with pytest.raises(Ostrel.DriverException, match="Unexpected master error code"):
        tmg.writeProcessData(2, H("01"), None)


def test_transfer_one_port(tmg):
    tmg.peer.pdIn[1], tmg.peer.pdStatus[1] = H("4455"), 0x08
    assert tmg.transferProcessData(1, H("99"), None) == H("4455")
    assert tmg.peer.requests == [H("0600020C0199")]
    assert tmg._status[1] == 8
    # A negative port is the port written to, also for its status.
    tmg.peer.pdStatus[3] = 0x0B
    tmg.transferProcessData(-1, H("98"), None)
    assert tmg.peer.requests[-1] == H("0600020C0398")
    assert tmg._status[3] == 0x0B and tmg._status[7] == 0


@pytest.mark.parametrize("reply_code", [0x0A, 0x0C])
def test_transfer_several_ports_is_one_telegram(tmg, reply_code):
    fill(tmg, PD_IN, STATUS)
    tmg.peer.transferAllCode = reply_code
    assert tmg.transferProcessData([3, 1], [H("01"), H("02")], None) == [PD_IN[3], PD_IN[1]]
    assert tmg.transferProcessData(None, H("05"), None) == PD_IN[:4]
    assert tmg.peer.requests[0][:5] == H("0F00020CFF")
    assert tmg._status == STATUS


def test_transfer_port_by_port_on_one_port_master(tmg):
    one = type(tmg)(TmgPeer(numPorts=1), address="127.0.0.8")
    one._status = [0, 0]
    one.peer.pdIn[0], one.peer.pdStatus[0] = H("31"), 8
    assert one.transferProcessData(None, H("01"), None) == [H("31")]
    assert one.peer.requests == [H("0600020C0001")]
    assert one._status == [8, 0]


def test_pd_out_valid_and_invalid(tmg):
    tmg.setWriteProcessDataValid(2, False)
    tmg.setWriteProcessDataValid(1, True)
    assert tmg.peer.requests == [H("07000201020007"), H("07000201010006")]
