"""The simulated device's value codec over random layouts and values: items
inside a variable IO-Link allows are cut and merged bit-exactly, every other
layout is refused with our error, whatever the numbers."""
from hypothesis import given, strategies as st

from brevant.base import Ostrel
from host.iodd import item, record
from host.sim_device import sensor_device, sensor_variables
from host.sim_master import make_core

LONGEST = 232 * 8
# Mostly plausible numbers, sometimes anything up to far beyond 64 bits.
number = st.one_of(st.integers(0, LONGEST + 16), st.integers(-16, 16),
                   st.integers(-2 ** 70, 2 ** 70), st.sampled_from([2 ** 31, 2 ** 63 - 1, -2 ** 63]))


def bits_of(value):
    return "".join(f"{b:08b}" for b in value)


def expected_item(value, varBits, offs, length):
    """The item's bits right-aligned in whole octets; bits beyond the value are zeros."""
    bits = bits_of(value)
    cut = "".join(bits[p] if 0 <= p < len(bits) else "0"
                  for p in range(varBits - offs - length, varBits - offs))
    return int(cut or "0", 2).to_bytes((length + 7) // 8, "big")


def allowed(varBits, offs, length):
    return 0 <= varBits <= LONGEST and offs >= 0 and length >= 1 and offs + length <= varBits


@given(varBits=number, offs=number, length=number, value=st.binary(max_size=240),
       item_value=st.binary(max_size=240))
def test_cut_and_merge_over_random_layouts(varBits, offs, length, value,
                                           item_value):
    var = record("Fuzzed", varBits, [item("A", 1, offs, length, rw="rw")])
    core = make_core(sensor_device(variables={**sensor_variables(), 80: var}))
    core.data[80] = value
    if not allowed(varBits, offs, length):
        for call in (lambda: core.read(80, 1), lambda: core.write(80, 1, item_value, True, False)):
            try:
                call()
            except Ostrel.DriverException as e:
                assert str(e).startswith("Invalid layout of index 80")
            else:
                raise AssertionError("a layout IO-Link does not allow was taken")
        assert core.data[80] is value
        return

    assert core.read(80, 1) == expected_item(value, varBits, offs, length)
    try:
        # The host's own value check stays out of it: the codec is under test.
        core.write(80, 1, item_value, True, False)
    except Ostrel.TalvoxException:
        # Wrong length for the item, or a stored value too short to hold it.
        assert len(item_value) != (length + 7) // 8 or len(value) * 8 < varBits - offs
        assert core.data[80] is value
        return
    # The item took the written bits; every other bit kept its value.
    stored = core.data[80]
    assert len(stored) == len(value)
    mask = (1 << length) - 1
    assert core.read(80, 1) == (int.from_bytes(item_value, "big") & mask).to_bytes(
        (length + 7) // 8, "big")
    start = varBits - offs - length
    before, after = bits_of(value), bits_of(stored)
    assert before[:start] + before[start + length:] == after[:start] + after[start + length:]
