"""The Turck TCP frame: request building, reply checks, CRC, text fields and
the direct request builders of the base driver."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from peers.turck_master import crc16, reply, with_crc

BD = pv.TurckIpBaseDriver
h = bytes.fromhex


@pytest.mark.parametrize("args, frame", [
    ((0x25,), "AA 25 01 00 00 3C 2D"),
    ((0x47, h("10000F")), "AA 47 09 08 00 10 00 0F 00 00 00 01 00 E7 4F"),
    ((0x47, h("0D003C"), 2), "AA 47 09 08 00 0D 00 3C 00 02 00 01 00 99 5C"),
    ((0x48, h("01002D"), 0, h("414200")), "AA 48 09 0B 00 01 00 2D 00 00 00 03 00 41 42 00 AB 98"),
    ((0x25, b"", 7, b"ignored"), "AA 25 01 00 00 3C 2D"),   # header-only drops port and data
])
def test_request_frames(args, frame):
    assert BD._reqTcp(*args) == h(frame)


@pytest.mark.parametrize("call", [
    lambda: BD._reqTcp(256),
    lambda: BD._reqTcp(-1),
    lambda: BD._reqTcp(0x47, h("10000F"), 256),
    lambda: BD._reqTcp(0x48, h("10000F"), 0, bytes(0xFFFF - 7)),
    lambda: BD._isduRequest(255, 1),
    lambda: BD._isduRequest(0, 0x10000),
    lambda: BD._isduWrite(0, 1, 256, b"x"),
])
def test_values_outside_their_fields_overflow(call):
    with pytest.raises(OverflowError):
        call()


def test_object_address_of_wrong_size_is_refused():
    with pytest.raises(Ostrel.DriverException):
        BD._reqTcp(0x47, b"\x01\x02")


def test_longest_data_fits_the_length_field():
    frame = BD._reqTcp(0x48, h("10000F"), 0, bytes(0xFFFF - 8))
    assert frame[3:5] == b"\xff\xff"


def test_crc_and_reflection():
    assert BD._crc(b"") == 0xFFFF
    assert BD._crc(b"123456789") == 0x6F91
    assert BD._crc([0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39]) == 0x6F91
    for data in (b"\x00", bytes(range(256)), b"\xaa\x47\x49\x02\x00\x01\x02"):
        assert BD._crc(data) == crc16(data)
    assert BD._reflectbitorder(16, 0x0001) == 0x8000
    assert BD._reflectbitorder(16, 0x12345) == 0xA2C4
    assert BD._reflectbitorder(8, 0x01) == 0x80
    assert BD._reflectbitorder(80, 1) == 1 << 79
    assert BD._reflectbitorder(70, (1 << 70) | 0b110) == 0b011 << 67
    assert BD.REFLECT_TABLE[1] == 0x80 and BD.REFLECT_TABLE[0xF0] == 0x0F


def test_reply_decodes_to_its_payload():
    r = h("AA 47 49 02 00 01 02 BC F2")
    assert BD._decodeTcp(0x47, r) == b"\x01\x02"
    assert BD._decodeTcp(0x47, reply(0x47)) == b""
    assert BD._decodeTcp(0x47, reply(0x47), retString=True) == ""
    assert BD._decodeTcp(0x25, reply(0x25, b"\x01", header_only=True), False) == b"\x01"
    assert BD._decodeTcpString(0x47, reply(0x47, b"AB\x00junk")) == "AB"


good = reply(0x47, b"\x01\x02")
bad_crc = good[:-1] + bytes([good[-1] ^ 1])


@pytest.mark.parametrize("idx, data, has_gom, message", [
    (0x47, b"", True, "Data length underrrun: b''"),
    (0x47, good[:6], True, "Data length underrrun: "),
    (0x47, good, False, "Invalid data: "),
    (0x48, good, True, "Invalid data: "),
    (0x47, b"\xab" + good[1:], True, "Invalid data: "),
    (0x47, good + b"\x00", True, "Invalid data length: "),
    (0x47, good[:7], True, "Invalid data length: "),
    (0x47, with_crc(h("AA4749FFFF")), True, "Invalid data length: "),
    (0x47, bad_crc, True, "Invalid checksum: "),
])
def test_hostile_replies_are_refused(idx, data, has_gom, message):
    with pytest.raises(Ostrel.CommException) as e:
        BD._decodeTcp(idx, data, has_gom)
    assert str(e.value.args[0]).startswith(message)
    assert repr(data) in str(e.value.args[0])


def test_checksum_message_names_the_expected_crc():
    with pytest.raises(Ostrel.CommException) as e:
        BD._decodeTcp(0x47, bad_crc)
    assert str(e.value.args[0]).endswith(" (expected %r)" % good[-2:])


def test_text_fields():
    assert BD._decodeString(h("41420043")) == "AB"
    assert BD._decodeString(h("4142")) == "AB"
    assert BD._decodeString(h("0041")) == ""
    with pytest.raises(UnicodeDecodeError):
        BD._decodeString(b"\xff\xfe")


def test_direct_request_frames():
    assert BD._pdRead(2) == h("AA 47 09 08 00 07 00 3C 00 02 00 01 00 4A 7A")
    assert BD._isduRead() == h("AA 47 09 08 00 09 00 3C 00 00 00 01 00 31 73")
    short = BD._pdWrite(0, h("1122"))
    assert short[13:-2] == h("011122") + bytes(18) and short[3:5] == (29).to_bytes(2, "little")
    assert short[11:13] == (21).to_bytes(2, "little")
    assert BD._pdWrite(0, bytes(range(25)))[13:-2] == b"\x01" + bytes(range(25))
    assert BD._setName("AB") == BD._reqTcp(0x48, h("01002D"), 0, h("414200"))
    assert BD._isduRequest(0, 0x10)[13:-2] == h("08 01 FE 4A 03 00 10 00")
    assert BD._isduWrite(3, 0x0102, 5, h("AA"))[13:-2] == h("08 04 FE 4A 02 01 02 05 AA")
    assert BD._isduRequest(0, 0x10)[5:8] == h("09003C")


@pytest.mark.parametrize("payload, result", [
    (b"", (b"", None, None, None)),
    (h("08 02 FE 4A 00 00 10 00 41 42"), (b"AB", 1, 16, 0)),
    (h("08 02 FE 4A 00 00 10 00"), (b"", 1, 16, 0)),
])
def test_isdu_results(payload, result):
    assert BD._decodeIsduRead(reply(0x47, payload)) == result


@pytest.mark.parametrize("data, message", [
    (reply(0x47, h("08 02 FE 4A 80 00 10 00")), "Invalid content: "),
    (reply(0x47, h("09 02 FE 4A 00 00 10 00")), "Invalid content: "),
    (reply(0x47, h("08 02 FE 4A 00 00 10")), "Content length underrrun: "),
    (reply(0x47, b"\x08"), "Content length underrrun: "),
    (reply(0x48, h("08 02 FE 4A 00 00 10 00")), "Invalid data: "),
])
def test_bad_isdu_results(data, message):
    with pytest.raises(Ostrel.CommException, match="^" + message):
        BD._decodeIsduRead(data)


def test_object_request_block():
    assert BD._reqHttp(h("01002D")) == h("08 0C 00 01 00 00 00 01 00 2D 00 00 00 00 00 00 00 00 00")
    assert BD._reqHttp(h("01002D"), write=False)[3] == 0
    block = BD._reqHttp(h("01002D"), h("112233"))
    assert block[1:3] == h("0F00") and block[15:17] == h("0300") and block[19:] == h("112233")
