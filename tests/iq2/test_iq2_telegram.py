"""The IQ2 telegram codec: checksum, framing and the checks on an answer."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from peers.iq2_master import checksum6, frame

MD = pv.Iq2MasterDriver


def test_checksum_matches_reference_for_every_parity_value():
    # One data octet sweeps P through all 256 values.
    for b in range(256):
        t = bytes([3, 0x40, 0x12, b])
        assert MD._calc6bitChecksum(t) == checksum6(t)


@pytest.mark.parametrize("telegram, expected", [
    (bytes.fromhex("03431205"), 0x03),
    (bytes.fromhex("0458920102"), 0x18),
    (bytes.fromhex("037f1205"), 0x03),     # checksum bits of octet 1 are ignored
])
def test_checksum_examples(telegram, expected):
    assert MD._calc6bitChecksum(telegram) == expected


@pytest.mark.parametrize("telegram", [b"", b"\x03"])
def test_checksum_of_too_short_telegram_fails_cleanly(telegram):
    with pytest.raises(Ostrel.DriverException, match="too short"):
        MD._calc6bitChecksum(telegram)


class Canned(MD):
    """Answers every exchange with a fixed telegram and records the request."""

    def __init__(self, answer):
        self.answer = answer
        self.sent = []
        import threading
        self._threadLock = threading.Lock()

    def _iq2sendRcvNoLock(self, data, stat):
        self.sent.append(bytes(data))
        return self.answer


def comm(answer, ch=0x40, cmd=0x12, val=b"\x05"):
    return Canned(answer)._iq2comm(ch, cmd, val)


def test_request_framing():
    c = Canned(frame(0x40, b"\x92"))
    c._iq2comm(0x40, 0x12, b"\x05")
    c.answer = frame(0x40, b"\xa2")
    c._iq2comm(0x40, 0x22)
    assert c.sent == [bytes.fromhex("03431205"),
                      bytes([2, 0x40 | checksum6(b"\x02\x40\x22"), 0x22])]


def test_answer_data_returned():
    assert comm(bytes.fromhex("0458920102")) == b"\x01\x02"
    assert comm(frame(0x40, b"\x92")) == b""


ISDU_READ_FAIL = bytes([0x56, 1, 0x00, 0x10, 0, 0x80, 0x11])


@pytest.mark.parametrize("answer, message", [
    (bytes.fromhex("0440920102"), "IQI telegram response checksum error"),
    # The checksum is checked before the error report and the channel.
    (bytes([3, 0x3F, 0x00, 0x05]), "IQI telegram response checksum error"),
    (bytes([3, 0xC1, 0x92]), "IQI telegram response checksum error"),
    (frame(0x00, b"\x00\x05"), "IQI communication error code 0x0005"),
    (frame(0x00, b"\xab\xcd"), "IQI communication error code 0xABCD"),
    (frame(0x00, b"\x00" + ISDU_READ_FAIL),
     "ISDU read index: 16, subindex: 0 cached operation failed. Error code: 0x8011"),
    (frame(0x00, b"\x00" + bytes([0x56, 2]) + ISDU_READ_FAIL[2:]),
     "ISDU write index: 16, subindex: 0 cached operation failed. Error code: 0x8011"),
    # Too short for the cached-ISDU fields: still reported as an error code.
    (frame(0x00, b"\x00\x56\x01"), "IQI communication error code 0x0056"),
    (frame(0xC0, b"\x92"), "Wrong IQI response communication channel"),
    (frame(0x40, b"\x12\x01"), "IQI command confirmation is absent"),
])
def test_answer_checks(answer, message):
    with pytest.raises(Ostrel.DriverException) as exc:
        comm(answer)
    assert exc.value.message == message


@pytest.mark.parametrize("answer", [
    b"", b"\x01", bytes([1, 0x40]),        # no room for a confirmation
    frame(0x00, b"\x00")[:3],              # error report without its code
    bytes([0xFF, 0x00, 0x00]),             # length octet lies; nothing past the end is read
])
def test_short_or_hostile_answers_fail_cleanly(answer):
    with pytest.raises(Ostrel.DriverException):
        comm(answer)


def test_data_size_limits_send_nothing():
    c = Canned(frame(0x40, b"\x92"))
    with pytest.raises(Ostrel.DriverException) as exc:
        c._iq2comm(0x40, 0x12, bytes(255))
    assert "IQI communication send data size is too big, more than 254 Bytes: 255 Bytes" in str(exc.value)
    # 254 octets would need a length value of 256.
    with pytest.raises(Ostrel.DriverException, match="254 Bytes"):
        c._iq2comm(0x40, 0x12, bytes(254))
    assert c.sent == []
    c._iq2comm(0x40, 0x12, bytes(253))
    assert c.sent[0][0] == 255


@pytest.mark.parametrize("ch, cmd, val", [(0x140, 0x12, b""), (0x40, -1, b""), (0x40, 256, b""),
                                          (0x40, 0x12, [1, 300]), (0x40, 0x12, object())])
def test_values_that_do_not_fit_an_octet_send_nothing(ch, cmd, val):
    c = Canned(frame(0x40, b"\x92"))
    with pytest.raises(Ostrel.DriverException):
        c._iq2comm(ch, cmd, val)
    assert c.sent == []


def test_random_answers_fail_only_with_driver_errors():
    import random
    rng = random.Random(1234)
    for _ in range(3000):
        answer = bytes(rng.randrange(256) for _ in range(rng.randrange(12)))
        try:
            comm(answer)
        except Ostrel.DriverException:
            pass
