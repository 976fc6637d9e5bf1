"""The TMG codec: CRC, data-storage image and chunk telegram, raw mode codes,
and replies that are short, malformed or hostile."""
import pytest

from brevant.base import Ostrel
from fake_tmg_master import TMG, Mode, DioMode, sent
from peers.tmg_master import reply, telegram

DriverException = Ostrel.DriverException

# The worked example: vid 0x102, did 0x030405, chksum 0x0A0B0C0D, index 0x40/0 = 11 22.
CONTENT = (0x102, 0x030405, 0x0A0B0C0D, [(0x40, 0)], {0x40: {0: b"\x11\x22"}}, None)
BASIC = bytes.fromhex("E0AE13000A0B0C0D0102030405000040000002 1122".replace(" ", ""))
V3 = bytes.fromhex("89A5411F0106000A0B0C0D010203040500000000400002 1122".replace(" ", ""))


# -- CRC ---------------------------------------------------------------------------

@pytest.mark.parametrize("data, start, crc", [
    (b"", 0x0000, 0x0000),
    (b"", 0xFFFF, 0xFFFF),
    (b"abc", 0x0000, 0x9DD6),
    (b"abc", 0xFFFF, 0x514A),
    (b"123456789", 0x0000, 0x31C3),
    (b"123456789", 0xFFFF, 0x29B1),
    ([0x61, 0x62, 0x63], 0x0000, 0x9DD6),      # any sequence of byte values
    (b"abc", 0x1FFFF, 0x514A),                  # only the low 16 bits of the start count
])
def test_crc16(data, start, crc):
    assert TMG._crc16Xmodem(data, start) == crc


def test_crc16_default_start_is_ffff():
    assert TMG._crc16Xmodem(b"abc") == 0x514A


# -- data-storage image ----------------------------------------------------------

@pytest.mark.parametrize("isV3, image", [(False, BASIC), (True, V3)])
def test_image_build_and_parse(isV3, image):
    assert TMG._genDataStorageData(*CONTENT, isV3) == image
    assert TMG._processDataStorageData(1, {0: image}, isV3) == CONTENT[:5] + (None,)
    # Split anywhere, joined in number order.
    chunks = {2: image[10:], 0: image[:4], 1: image[4:10], 7: b"ignored"}
    assert TMG._processDataStorageData(3, chunks, isV3)[:5] == CONTENT[:5]


def test_image_round_trip_of_several_entries():
    content = (0xFFFF, 0xABCDEF, 0xFFFFFFFF, [(2, 0), (0x1234, 7), (2, 1)],
               {2: {0: b"", 1: b"\xff" * 255}, 0x1234: {7: b"xyz"}}, 0)
    for isV3 in (False, True):
        image = TMG._genDataStorageData(*content, isV3)
        assert TMG._processDataStorageData(1, {0: image}, isV3)[:5] == content[:5]


def test_size_field_counts_the_written_content_only():
    # A value that the index list does not name stays out of the image and out
    # of its size field, so the image still parses.
    dsdata = {0x40: {0: b"\x11\x22", 1: b"not listed"}}
    image = TMG._genDataStorageData(0x102, 0x030405, 0x0A0B0C0D, [(0x40, 0)], dsdata, None)
    assert image == BASIC


def test_device_id_above_24_bits_keeps_its_low_24_bits():
    image = TMG._genDataStorageData(1, 0x12345678, 0, [], {}, None)
    assert image[10:13] == bytes.fromhex("345678")


def test_image_without_entries():
    basic = TMG._genDataStorageData(0x102, 5, 9, [], {}, None)
    assert len(basic) == 15 and basic[2:4] == b"\x0d\x00"
    assert TMG._processDataStorageData(1, {0: basic}) == (0x102, 5, 9, [], {}, None)
    v3 = TMG._genDataStorageData(0x102, 5, 9, [], {}, None, True)
    assert len(v3) == 19
    assert TMG._processDataStorageData(1, {0: v3}, True) == (0, 0, 0, [], {}, 0)


def corrupt(image, at, value):
    return image[:at] + bytes([value]) + image[at + 1:]


@pytest.mark.parametrize("numChunks, chunks, isV3, message", [
    (3, {0: BASIC[:5], 2: BASIC[5:]}, False, "Missing data storage chunk: 1"),
    (1, {0: BASIC[:-1]}, False, "Wrong data storage size: 18/19"),
    (1, {0: BASIC}, True, "Wrong data storage size: 2/3083"),
    (1, {0: V3}, False, "Wrong data storage size: 23/8001"),
    (1, {0: b""}, False, "Wrong data storage size: -2/0"),
    (1, {0: b"\x01"}, True, "Wrong data storage size: -18/0"),
    (1, {0: corrupt(BASIC, 20, 0x23)}, False,
     "Data storage check failed. Please contact developer! V3 = False, data: "
     + Ostrel.toHexDelim(corrupt(BASIC, 20, 0x23), " ")),
    (1, {0: corrupt(corrupt(V3, 2, 0x42), 24, 0)}, True,
     "Data storage check failed. Please contact developer! V3 = True, data: "
     + Ostrel.toHexDelim(corrupt(corrupt(V3, 2, 0x42), 24, 0), " ")),
])
def test_image_refused(numChunks, chunks, isV3, message):
    with pytest.raises(DriverException) as e:
        TMG._processDataStorageData(numChunks, chunks, isV3)
    assert e.value.message == message


def test_v3_image_with_a_wrong_tag_but_a_good_crc():
    bad = corrupt(V3, 2, 0x42)      # the tag lies outside the CRC
    with pytest.raises(DriverException) as e:
        TMG._processDataStorageData(1, {0: bad}, True)
    assert e.value.message == ("Data storage unknown header. Please contact developer! data: "
                               + Ostrel.toHexDelim(bad, " "))


@pytest.mark.parametrize("chunks, result", [
    ({}, (0, 0, 0, [], {}, 0)),                                       # no chunks at all
    ({0: b"\x00\x00"}, (0, 0, 0, [], {}, 0)),                         # size field 0
    ({0: corrupt(corrupt(BASIC, 8, 0), 9, 0)}, (0, 0, 0, [], {}, 0)),  # vendor 0, CRC wrong
])
def test_image_that_holds_no_data_storage(chunks, result):
    assert TMG._processDataStorageData(len(chunks), chunks) == result
    assert TMG._processDataStorageData(0, {0: b"whatever"}) == result


def test_content_ends_at_a_zero_index():
    content = bytes.fromhex("4000 00 01 AA 0000 00 01 BB")
    body = (13 + len(content)).to_bytes(2, "little") + bytes(4) + b"\x00\x07" + bytes(5) + content
    image = TMG._crc16Xmodem(body).to_bytes(2, "little") + body
    assert TMG._processDataStorageData(1, {0: image})[3:5] == ([(0x40, 0)], {0x40: {0: b"\xaa"}})


def test_content_entry_past_the_end():
    content = bytes.fromhex("4000 00 05 AA")
    body = (13 + len(content)).to_bytes(2, "little") + bytes(4) + b"\x00\x07" + bytes(5) + content
    image = TMG._crc16Xmodem(body).to_bytes(2, "little") + body
    with pytest.raises(DriverException) as e:
        TMG._processDataStorageData(1, {0: image})
    assert e.value.message.startswith("Data storage too short: ")


@pytest.mark.parametrize("change, error", [
    (dict(vid=0x10000), OverflowError),
    (dict(vid=-1), OverflowError),
    (dict(did=1 << 32), OverflowError),
    (dict(chksum=1 << 32), OverflowError),
    (dict(indexList=[(0x41, 0)]), KeyError),
    (dict(dsdata={0x40: {0: b"x" * 256}}), Exception),
    (dict(indexList=[(0x40, 0)] * 300, dsdata={0x40: {0: b"x" * 255}}), OverflowError),
])
def test_image_build_refuses_values_that_do_not_fit(change, error):
    args = dict(vid=1, did=2, chksum=3, indexList=[(0x40, 0)], dsdata={0x40: {0: b"x"}}, ds0=None)
    args.update(change)
    with pytest.raises(error) as e:
        TMG._genDataStorageData(**args)
    assert not isinstance(e.value, DriverException)


def test_chunk_telegram():
    assert TMG._genDataStorageChunk(1, 0x80, BASIC) == bytes.fromhex("1D00021701801500") + BASIC
    assert TMG._genDataStorageChunk(0, 0, b"") == bytes.fromhex("0800021700000000")
    assert len(TMG._genDataStorageChunk(0, 0, bytes(65527))) == 0xFFFF
    for args in ((256, 0, b""), (0, -1, b""), (0, 0, bytes(65528))):
        with pytest.raises(OverflowError):
            TMG._genDataStorageChunk(*args)


# -- raw mode codes ----------------------------------------------------------------

@pytest.mark.parametrize("mode, raw", [
    (Mode.SIO_INVERTED_INPUT, (3, 2)), (Mode.SIO_INPUT, (3, 0)), (None, (15, 0)),
    (8, (12, 0)), (Mode.OPERATE, (12, 0)), (Mode.INACTIVE, (0, 0)), (Mode.STARTUP, (None, 0)),
    (Mode.UNKNOWN, (None, 0)),
])
def test_cq_to_raw(mode, raw, logger):
    assert TMG._cqToRaw(mode) == raw
    assert logger.lines == []


@pytest.mark.parametrize("mode, raw", [
    (DioMode.INPUT, (3, 0)), (DioMode.OUTPUT, (4, 0)), (DioMode.NOT_SUPPORTED, (None, 0)),
    (DioMode.DIAGNOSTIC_INPUT, (3, 1)),
])
def test_dio_to_raw(mode, raw):
    assert TMG._dioToRaw(mode) == raw


@pytest.mark.parametrize("decode, raw, detail, mode, warning", [
    ("_cqFromRaw", 3, 1, Mode.SIO_DIAGNOSTIC_INPUT, None),
    ("_cqFromRaw", 3, 7, Mode.SIO_INPUT,
     "127.0.0.7, port 2: unknown port mode detail: 3,7. Assuming mode SIO_INPUT"),
    ("_cqFromRaw", 0, 5, Mode.INACTIVE, None),
    ("_cqFromRaw", 15, 0, None, None),
    ("_cqFromRaw", 12, 0, Mode.OPERATE, None),
    ("_cqFromRaw", 2, 0, Mode.UNKNOWN, "127.0.0.7, port 2: unknown port mode: 2,0"),
    ("_dioFromRaw", 4, 0, DioMode.OUTPUT, None),
    ("_dioFromRaw", 3, 9, DioMode.INPUT,
     "127.0.0.7, port 2: unknown port mode detail: 3,9. Assuming mode INPUT"),
    ("_dioFromRaw", 5, 0, Mode.UNKNOWN, "127.0.0.7, port 2: unknown port mode: 5,0"),
])
def test_mode_from_raw(decode, raw, detail, mode, warning, logger):
    got = getattr(TMG, decode)(raw, detail, "127.0.0.7", 2)
    assert got == mode and type(got) is type(mode)
    assert logger.texts("warning") == ([warning] if warning else [])


# -- short, malformed and hostile replies ----------------------------------------------

def test_reply_with_surplus_bytes_is_accepted(tmg, peer):
    peer.plug(1)
    peer.set_mode(1, 12)
    # The length field says 9; the two bytes beyond it stay in the payload.
    peer.answer_next(bytes.fromhex("0900 02 09 01 03 41 42 43") + b"\x00\x00")
    with pytest.raises(DriverException, match="Invalid data length"):
        tmg.read(1, 16)


@pytest.mark.parametrize("call, answer, message", [
    # the mode query cannot tell the mode: "unknown", never an error
    ("getMode", reply(0x0E, 1), None),
    # ISDU read: count missing or not matching what follows
    ("read", reply(0x09, 1), "Invalid data length"),
    ("read", reply(0x09, 1, b"\x03AB"), "Invalid data length"),
    ("read", reply(0x09, 1, b"\x01AB"), "Invalid data length"),
    ("read", reply(0x09, 2, b"\x00"), "Invalid port data. Please send report!"),
    # the configuration reply must carry a whole configuration
    ("getPortConfig", reply(0x10, 1, bytes(31)), "Port not available"),
    ("getPortConfig", reply(0x10, 1), "Port not available"),
])
def test_hostile_reply(tmg, peer, call, answer, message):
    peer.answer_next(answer)
    args = {"read": (1, 16), "getMode": (1,), "getPortConfig": (1,)}[call]
    if message is None:
        assert getattr(tmg, call)(*args)["ActualMode"] == "unknown"
        return
    with pytest.raises(DriverException) as e:
        getattr(tmg, call)(*args)
    assert e.value.message == message


def test_dio_half_of_the_configuration_too_short(tmg, peer):
    peer.answer_next(reply(0x10, 1, bytes(32)), reply(0x10, 5, b"\x00\x01"))
    with pytest.raises(DriverException, match="Port not available"):
        tmg.getPortConfig(1)


@pytest.mark.parametrize("value, error, read_error", [
    (256, OverflowError, Ostrel.DriverException), (-1, OverflowError, Ostrel.DriverException),
    ("1", TypeError, TypeError), (1.5, TypeError, TypeError),
])
def test_port_that_does_not_fit_its_byte_sends_nothing(tmg, peer, value, error, read_error):
    with pytest.raises(error):
        tmg.getMode(value)
    # Parameter access refuses a port outside the master's range as every
    # family does.
    with pytest.raises(read_error):
        tmg.read(value, 16)
    assert peer.requests == []


def test_index_out_of_range_sends_nothing(tmg, peer):
    for index in (-1, 0x10000):
        with pytest.raises(OverflowError):
            tmg.read(0, index)
    with pytest.raises(OverflowError):
        tmg.write(0, 0, 256, b"", None)
    assert peer.requests == []


# The port command decides error replies itself (its exchange does not raise).
@pytest.mark.parametrize("answer, error, message", [
    (telegram(0x02, b"\x02\x05"), DriverException, "Unexpected master error code 127.0.0.7: 5"),
    (telegram(0x02, b"\x03\x05"), DriverException, "Unexpected response 127.0.0.7: 02.03.05"),
    (telegram(0x77), DriverException, "Unexpected response 127.0.0.7: 77"),
    # An IO-Link error comes only with the request's own command: a reply of
    # another command is no error of its device.
    (telegram(0x0D, b"\x02\x80\x11\x00"), DriverException,
     "Unexpected response 127.0.0.7: 0D.02.80.11.00"),
])
def test_port_command_error_reply(tmg, peer, answer, error, message):
    peer.answer_next(answer)
    with pytest.raises(error) as e:
        tmg._setCommand(2, TMG.PortCommand.OPERATE)
    assert str(e.value.message) == message
    assert sent(peer) == ["07 00 02 01 02 00 08"]


@pytest.mark.parametrize("perPort, answer, result", [
    (True, reply(0x01, 2, b"\x07"), 7),   # Ethernet: the byte after the port byte
    (True, reply(0x01, 2), None),          # confirmed without a result byte
    (False, reply(0x01, 2, b"\x07"), 2),  # USB: the first byte after the code
])
def test_port_command_result(tmg, peer, perPort, answer, result):
    tmg.perPort = perPort
    peer.answer_next(answer)
    assert tmg._setCommand(2, 9) == result
    assert sent(peer) == ["07 00 02 01 02 00 09"]
