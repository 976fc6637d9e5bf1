"""The byte-level decoders of every family over random bytes and mutations of
valid frames: each gives a result or its own refusal (None here), never a C++
exception, never a read past the buffer (the sanitizer build checks that),
and what it returns stays inside what it was given."""
import struct

import pytest
from hypothesis import given, strategies as st

from fuzzing import mutated
from peers import ifm_usb_pty, iq2_master, tmg_master, turck_master

fuzz = pytest.importorskip("brevant.base._corefuzz")

TMG_FRAMES = [
    tmg_master.reply(0x09, 0, bytes([4]) + b"ACME"),                 # ISDU read
    tmg_master.reply(0x08, 1),                                       # ISDU write
    tmg_master.iolink_error(0x02, 2, 0x8011),
    tmg_master.master_error(3, 0x41),
    tmg_master.reply(0x0E, 0, bytes([0, 3, 0x1E, 0, 0, 0x01, 0x23, 0x04, 0x56, 0x78])),
    tmg_master.reply(0x10, 0, bytes(range(32))),                     # port configuration
    tmg_master.reply(0x16, 0, bytes([0x80]) + struct.pack("<H", 3) + b"abc"),  # DS chunk
    tmg_master.reply(0x18, 0, bytes([0]) + struct.pack("<H", 128)),
    tmg_master.reply(0x0A, 255, bytes([3, 1, 2, 0, 0, 2, 7, 0])),    # process data, all ports
    tmg_master.reply(0x20, 0, bytes([0, 2, 0x12, 0x34])),            # stream sample
]
IQ2_FRAMES = [iq2_master.frame(0x40, bytes([0x21, 0]) + b"ACME"),
              iq2_master.frame(0xC0, bytes([0x10, 0x03])),
              iq2_master.error_report(0x80, 0x11),
              iq2_master.frame(0x00, bytes([0x56, 1, 0, 16, 0, 0x80, 0x11, 0]))]
TURCK_FRAMES = [turck_master.reply(0x47, bytes([1, 0, 0, 16, 0, 0]) + b"ACME"),
                turck_master.reply(0x01, b"", header_only=True),
                turck_master.reply(0x47, bytes(20)),
                turck_master.discovery_reply("127.0.0.5", bytes(range(6)))]
DS_CONTENT = [struct.pack(">HBB", 64, 0, 2) + b"\x01\x02" + struct.pack(">HBB", 65, 1, 0),
              struct.pack("<HBB", 300, 2, 3) + b"abc" + b"\0\0"]


def ds_image(content, v3):
    """A data-storage image as a master keeps it (CRC not checked here)."""
    head = struct.pack(">IH", 0x11223344, 0x0123) + (0x045678).to_bytes(3, "big") + b"\0\0"
    if v3:
        body = bytes([0x41, 0x1F, 0x01]) + struct.pack("<H", len(content)) + head + b"\0" + content
    else:
        body = struct.pack("<H", 13 + len(content)) + head + content
    return b"\0\0" + body


@given(mutated(TMG_FRAMES), st.binary(max_size=4), st.booleans())
def test_tmg_replies(telegram, accepted, per_port):
    result = fuzz.tmg_reply(telegram, accepted, per_port)
    assert result[1] == len(telegram)
    for payload in (telegram, telegram[5:]):
        mode, config, pin, isdu, start, chunk = fuzz.tmg_payloads(payload)
        assert len(mode[3]) <= len(payload) and len(chunk[5]) <= len(payload)
        if isdu is not None:
            assert len(isdu) == payload[0] == len(payload) - 1


@given(mutated(TMG_FRAMES), st.booleans(), st.booleans())
def test_tmg_process_data(payload, trailing, need_status):
    data, status, blocks, start, sample, stop = fuzz.tmg_pd(payload, trailing, need_status)
    assert len(data) <= len(payload)
    for block in blocks or []:
        assert len(block[0]) <= len(payload)


@given(mutated([ds_image(c, v3) for c in DS_CONTENT for v3 in (False, True)]), st.booleans())
def test_tmg_data_storage_image(image, v3):
    state, have, size, *_, content = fuzz.tmg_ds_image(image, v3)
    assert len(content) <= len(image)


@given(mutated(DS_CONTENT), st.booleans())
def test_data_storage_content(content, big):
    entries, too_short_end = fuzz.ds_content(content, big)
    assert sum(4 + len(e[2]) for e in entries) <= len(content)
    assert too_short_end is None or too_short_end > len(content)


@given(st.integers(-2 ** 63, 2 ** 63 - 1) | st.integers(0, 255), st.binary(max_size=12))
def test_page1_fields(value, octets):
    fuzz.page1_fields(value, octets)


@given(mutated(IQ2_FRAMES), st.sampled_from([0x00, 0x40, 0xC0]), st.integers(0, 255))
def test_iq2_answers(answer, channel, command):
    data, isdu, status = fuzz.iq2_answer(answer, channel, command)
    assert data is None or len(data) <= len(answer)


@given(mutated([b"".join(IQ2_FRAMES)] + IQ2_FRAMES), st.lists(st.integers(-1, 0xFFFF), max_size=40),
       mutated(IQ2_FRAMES), st.integers(-1, 0xFFFF))
def test_iq2_late_answers(waiting, keys, answer, key):
    carry, own, owed = fuzz.iq2_late(waiting, keys, answer, key)
    assert waiting.endswith(carry) and len(carry) <= 256
    assert owed <= min(len([k for k in keys if k >= 0]), 32)


@given(mutated(TURCK_FRAMES, max_size=300), st.sampled_from([0x01, 0x47, 0x48, 0x49]),
       st.booleans())
def test_turck_frames(reply, service, has_gom):
    payload, isdu, discover, text, ip = fuzz.turck_reply(reply, service, has_gom)
    assert payload is None or len(payload) <= len(reply)
    assert len(text) <= len(reply)


number = st.integers(-2 ** 63, 2 ** 63 - 1) | st.integers(-8, 2000)


@given(st.binary(max_size=240), number, number, number, st.binary(max_size=240))
def test_sim_codec(value, var_bits, offs, length, src):
    cut, merged = fuzz.sim_item(value, var_bits, offs, length, src)
    if cut is not None:
        assert len(cut) == (length + 7) // 8
    if merged is not None:
        assert len(merged) == len(value)


@given(st.lists(st.floats(0, 100), min_size=1, max_size=40), st.floats(0, 10),
       st.floats(0.001, 10), st.sampled_from([0, 1, 2]), st.booleans())
def test_tmg_answers_due(sent, after, patience, how, unsure):
    sent.sort()
    ended = sent[-1] + after
    until = fuzz.tmg_due(sent, ended, patience, how, unsure)
    # Every copy's answer but the one taken stays awaited, each at least one
    # receive from its own send, none more than one and a half receives
    # after its exchange.
    owed = len(sent) - (how == 0 and not unsure)
    assert len(until) == min(owed, 32)
    assert all(u <= ended + 1.5 * patience + 1e-9 for u in until)
    copies = sent[len(sent) - len(until):]
    assert all(u >= s + patience for u, s in zip(until, copies))


IFM_USB_FRAMES = [ifm_usb_pty.frame(b'{"code":200,"data":{"value":"0A1B"}}'),
                  ifm_usb_pty.frame(b'{"code":404}'),
                  ifm_usb_pty.frame(b"")]


@given(st.lists(st.integers(0, 300) | st.just(0), max_size=6),
       st.lists(mutated(IFM_USB_FRAMES, max_size=120), max_size=4).map(b"".join),
       st.sampled_from([0, 16, 4 << 20]))
def test_ifm_usb_replies_owed(rests, data, max_length):
    taken, rest, owed = fuzz.ifm_usb_owed(rests, data, max_length)
    # Only what came first is taken away, and each whole frame settles one
    # reply owed.
    assert data.endswith(rest)
    assert owed <= len(rests) and taken <= len(rests) - owed
    if not rests:
        assert (taken, rest) == (0, data)


def test_ifm_usb_replies_owed_are_taken_whole():
    first, second, own = IFM_USB_FRAMES
    # Two whole replies owed, the rest of one begun, noise before a frame.
    assert fuzz.ifm_usb_owed([0, 0], first + second + own, 4 << 20) == (2, own, 0)
    assert fuzz.ifm_usb_owed([5, 0], first[-5:] + second + own, 4 << 20) == (1, own, 0)
    assert fuzz.ifm_usb_owed([0], b"}}" + second[:7], 4 << 20) == (0, second[:7], 1)
