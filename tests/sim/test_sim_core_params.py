"""Parameter reads and writes of the simulated device: IODD checks, IO-Link
errors, record items and array elements, default fill, side effects and write
callbacks."""
import pytest

from brevant.base import Ostrel
from host.sim_device import (CONFIG, COUNTER, NAME, PASSWORD, PD_SELECT, PLAIN, SECRET,
                             SETPOINT, TABLE, sensor_device, sensor_variables)
from host.iodd import array, item, record
from host.sim_master import make_core


@pytest.fixture
def core():
    return make_core(sensor_device())


def refused(text, code):
    """An IOLinkException named by the IO-Link error text."""
    class Check:
        def __enter__(self):
            self.ctx = pytest.raises(Ostrel.IOLinkException)
            self.info = self.ctx.__enter__()
            return self.info

        def __exit__(self, *exc):
            handled = self.ctx.__exit__(*exc)
            assert str(self.info.value) == text and self.info.value.code == code
            return handled
    return Check()


def samples(core):
    return (core.stat.receiveDuration.getStat() or {"count": 0})["count"]


# -- read --------------------------------------------------------------------------

def test_read_refusals(core):
    core.data[PASSWORD] = b"\x07"
    core.data[PLAIN] = {1: b"\x01"}
    core.data[TABLE] = b"\x01\x02\x03\x04"
    with refused("Index not available", 0x8011):
        core.read(999)
    with refused("Access denied", 0x8023):
        core.read(PASSWORD)
    with refused("Subindex not available", 0x8012):
        core.read(PLAIN, 1)          # even with a per-subindex entry holding it
    with refused("Subindex not available", 0x8012):
        core.read(TABLE, 5)          # beyond the last element
    assert samples(core) == 0
    assert core.read(PASSWORD, 0, False) == b"\x07"
    assert samples(core) == 1


@pytest.mark.parametrize("sub,value", [(0, b"\xAB\xCD"), (1, b"\x0A"), (2, b"\xBC"),
                                       (3, b"\x0D")])
def test_read_record_items(core, sub, value):
    core.data[CONFIG] = b"\xAB\xCD"
    assert core.read(CONFIG, sub) == value


def test_read_array_elements(core):
    core.data[TABLE] = b"\x01\x02\x03\x04"
    assert [core.read(TABLE, k) for k in (1, 2, 4)] == [b"\x01", b"\x02", b"\x04"]


def test_read_from_a_given_data_set(core):
    assert core.read(CONFIG, 2, data={CONFIG: b"\x0F\xF0"}) == b"\xFF"
    assert core.read(CONFIG, 1, data=b"\xC0\x00") == b"\x0C"
    # Values kept per subindex; a lone subindex 1 answers for the whole.
    assert core.read(TABLE, 0, data={TABLE: {1: b"\x09"}}) == b"\x09"
    assert core.read(TABLE, 2, data={TABLE: {1: b"\x09", 2: b"\x08"}}) == b"\x08"


def test_empty_entries(core):
    assert core.read(SETPOINT) == b"\x00\x64"                 # the IODD default
    assert core.read(COUNTER) == b"\x00\x00"                  # zeros
    assert core.read(18).rstrip(b"\0") == b"Sensor A"         # first variant's name
    assert core.read(19).rstrip(b"\0") == b"SA-1"             # ... and product ID
    assert COUNTER not in core.data                           # only answered, not stored
    core.readDefaultIfEmpty = core.readZeroIfEmpty = False
    assert core.read(SETPOINT) is None and core.read(CONFIG, 1) is None


# -- write -------------------------------------------------------------------------

def test_write_refusals_leave_everything_untouched(core):
    core.data[SETPOINT] = b"\x00\x01"
    cases = [
        ((999, 0, b"\x00"), "Index not available", 0x8011),
        ((PLAIN, 1, b"\x00"), "Subindex not available", 0x8012),
        ((CONFIG, 4, b"\x00"), "Subindex not available", 0x8012),
        ((TABLE, 5, b"\x00"), "Subindex not available", 0x8012),
        ((16, 0, b"ACME"), "Access denied", 0x8023),
        ((CONFIG, 2, b"\x00"), "Access denied", 0x8023),
        ((SETPOINT, 0, b"\x01"), "Parameter length underrun", 0x8034),
        ((SETPOINT, 0, b"\x00\x01\x02"), "Parameter length overrun", 0x8033),
        ((NAME, 0, b"123456789"), "Parameter length overrun", 0x8033),
        ((CONFIG, 1, b"\x01\x02"), "Parameter length overrun", 0x8033),
        ((SETPOINT, 0, b"\x07\xD0"), "Parameter value out of range", 0x8030),
    ]
    calls = []
    core.setWriteCallback(-1, 0, lambda *a: calls.append(a))
    for args, text, code in cases:
        with refused(text, code):
            core.write(*args)
    assert core.data == make_core(sensor_device()).data | {SETPOINT: b"\x00\x01"}
    assert samples(core) == 0 and calls == []


def test_checks_can_be_switched_off(core):
    assert core.write(16, 0, b"ACME", False) == 0
    assert core.data[16] == b"ACME" + bytes(12)
    assert core.write(SETPOINT, 0, b"\x07\xD0", True, False) == 0
    assert core.data[SETPOINT] == b"\x07\xD0"
    assert samples(core) == 2


def test_whole_record_write_takes_only_items_with_their_own_write_right(core):
    core.data[CONFIG] = b"\xAB\xCD"
    assert core.write(CONFIG, 0, b"\x12\x34") == 0
    # Level (rw) is written; Mode (ro) and Spare (no right) keep their bits.
    assert core.data[CONFIG] == b"\x1B\xCD"


def test_subindex_writes_merge_into_the_stored_value(core):
    core.data[CONFIG] = b"\xAB\xCD"
    core.write(CONFIG, 1, b"\x05")
    assert core.data[CONFIG] == b"\x5B\xCD"
    core.data[TABLE] = b"\x01\x02\x03\x04"
    core.write(TABLE, 1, b"\xFF")
    assert core.data[TABLE] == b"\xFF\x02\x03\x04"


def test_item_of_a_write_only_record(core):
    # Without a read-write record there is no item right to ask.
    core.write(SECRET, 1, b"\x55")
    assert core.data[SECRET] == b"\x55\x00"


def test_subindex_write_into_an_empty_entry(core):
    core.write(TABLE, 2, b"\x07")
    assert core.data[TABLE] == b"\x00\x07\x00\x00"
    core.readZeroIfEmpty = False
    with pytest.raises(Ostrel.DriverException,
                       match="^Cannot write sub index of empty record or array$"):
        core.write(CONFIG, 1, b"\x01")
    assert CONFIG not in core.data


def test_short_string_is_zero_filled(core):
    core.write(NAME, 0, b"abcde")
    assert core.data[NAME] == b"abcde\0\0\0"
    assert core.read(NAME) == b"abcde\0\0\0"


def test_unwritten_string_reads_as_its_download_stores_it(core):
    # Vendor Name: 16 octets, default "ACME"; an upload's value written back
    # (a download) must read the same, or the parameter checksum moves.
    uploaded = core.read(16)
    assert uploaded == b"ACME" + bytes(12)
    core.write(16, 0, uploaded, False)
    assert core.read(16) == uploaded


def test_write_of_none(core):
    assert core.write(2, 0, None) == 0           # no system command runs
    assert core.data[2] is None
    core.data[SETPOINT] = b"\x00\x05"
    core.write(SETPOINT, 0, None)
    assert core.read(SETPOINT) == b"\x00\x64"    # empty again: the default answers
    with refused("Access denied", 0x8023):
        core.write(16, 0, None)


def test_process_data_selection(core):
    host = core.iodd
    core.write(PD_SELECT, 0, b"\x01")
    assert host.selections == [1]
    core.write(PD_SELECT, 0, b"\x02")
    assert host.selections == [1] and core.data[PD_SELECT] == b"\x02"
    assert host._logger.texts("warning") == [
        "Simulator process data selection variable set to invalid value: 2"]


def test_selector_in_a_block_download_selects_at_its_end(core):
    host = core.iodd
    core.write(2, 0, b"\x03")                    # ParamDownloadStart
    core.write(PD_SELECT, 0, b"\x01")
    assert host.selections == []
    core.write(2, 0, b"\x04")                    # ParamDownloadEnd
    assert host.selections == [1]


def test_write_callbacks(core):
    calls = []
    for key in [(CONFIG, 0), (CONFIG, 1), (-1, 0), (SETPOINT, 0)]:
        core.setWriteCallback(*key, lambda *a, key=key: calls.append((key, a)))
    core.setWriteCallback(SETPOINT, 0, None)
    core.setWriteCallback(123, 4, None)          # absent: nothing to remove
    core.data[CONFIG] = b"\x00\xFF"
    assert core.write(CONFIG, 1, b"\x03") == 0
    args = ("sim", 1, CONFIG, 1, b"\x30\xFF")
    assert calls == [((CONFIG, 1), args), ((CONFIG, 0), args), ((-1, 0), args)]
    calls.clear()
    core.write(SETPOINT, 0, b"\x00\x02")
    assert calls == [((-1, 0), ("sim", 1, SETPOINT, 0, b"\x00\x02"))]


def test_a_failing_callback_ends_the_callbacks_but_not_the_write(core):
    calls = []

    def boom(*args):
        raise RuntimeError("boom")
    core.setWriteCallback(CONFIG, 1, boom)
    core.setWriteCallback(CONFIG, 0, lambda *a: calls.append(a))
    assert core.write(CONFIG, 1, b"\x01") == 0
    assert calls == [] and core.data[CONFIG] == b"\x10\x00"
    assert core.iodd._logger.texts("error") == ["Simulator write callback error: boom"]
    assert samples(core) == 1


def test_invalid_device_refuses_reads_and_writes(core):
    core._valid = False
    for call in (lambda: core.read(SETPOINT), lambda: core.write(SETPOINT, 0, b"\0\0")):
        with pytest.raises(Ostrel.DriverException, match="^Simulation device is invalid$"):
            call()


# -- layouts from a device description that IO-Link does not allow ------------------

BIG = 2 ** 63


def weird_array(bits, elemBits, count):
    var = array("Weird", 1)
    var.update(bitLen=bits, array={"type": "UIntegerT", "bitLen": elemBits, "count": count})
    return var


@pytest.mark.parametrize("var", [
    record("Weird", 256, [item("A", 1, -BIG, BIG - 1, rw="rw")]),  # offset near the 64-bit limit
    record("Weird", -1, [item("A", 1, 0, 8, rw="rw")]),            # record of negative length
    record("Weird", 256, [item("A", 1, 250, 8, rw="rw")]),         # item beyond its variable
    record("Weird", 256, [item("A", 1, 2 ** 64, 8, rw="rw")]),     # offset beyond 64 bits
    record("Weird", 2 ** 31 + 8, [item("A", 1, 8, 2 ** 31, rw="rw")]),  # longer than an ISDU
    weird_array(256, 2 ** 62, 2 ** 62),                            # element offset overflows
    weird_array(256, -8, 4),                                       # negative element length
    record("Weird", 16, [item("A", 1, 4, 0, rw="rw")]),            # item of no bits
])
def test_layouts_outside_io_link_are_refused(var):
    core = make_core(sensor_device(variables={**sensor_variables(), 80: var}))
    core.data[80] = stored = bytes(32)
    calls = [lambda: core.read(80, 1), lambda: core.write(80, 1, b"\x01")]
    if var["type"] == "RecordT":     # a whole write merges the items with a write right
        calls.append(lambda: core.write(80, 0, bytes(32)))
    for call in calls:
        with pytest.raises(Ostrel.DriverException, match="^Invalid layout of index 80, subindex"):
            call()
    assert core.data[80] is stored


def test_item_at_the_edges_of_the_longest_variable():
    """An item may fill the 232 octets an ISDU carries, down to its last bit."""
    longest = 232 * 8
    var = record("Long", longest, [item("Top", 1, longest - 8, 8, rw="rw"),
                                   item("Low", 2, 0, 1, rw="rw")])
    core = make_core(sensor_device(variables={**sensor_variables(), 80: var}))
    core.data[80] = bytes(232)
    assert core.write(80, 1, b"\xA5") == 0 and core.write(80, 2, b"\x01") == 0
    assert core.data[80] == b"\xA5" + bytes(230) + b"\x01"
    assert (core.read(80, 1), core.read(80, 2)) == (b"\xA5", b"\x01")
