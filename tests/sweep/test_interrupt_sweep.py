"""The interrupt sweep of every family's connect, read, disconnect, stream
and close: Ctrl-C at each executed Python line of the call in turn, and
after each cut the driver whole, the registry true, nothing left open, and
a plain connect / read / disconnect working (interrupt_sweep.py).

The suite cuts each call at a few lines only (about `CUTS` of them, more for
the families whose cycle is quick), always the same ones;
BREVANT_SWEEP_STRIDE=1 (the
tools/interrupt-sweep command) cuts at every line, BREVANT_SWEEP_CUTS=n
about n times whatever the call's length, BREVANT_SWEEP_OFFSET chooses the
offset."""
import os

import pytest

from interrupt_sweep import offset_from_env, stride_from_env, sweep
from sweep_world import FAMILIES, Case, operations

# Cuts per call in the suite: a cycle (a new base driver, its master
# connected, a device, a read) takes about 50 ms for these families and up
# to a second for the others, whose connects wait on their links.
QUICK = {"sim", "rest", "ifm-ip", "ifm-ip-500ms", "ifm-usb", "iq2-usb"}
CUTS = {True: 4, False: 1}

CASES = [(name, op) for name, cls in FAMILIES.items() for op in operations(cls)]


@pytest.mark.parametrize("name, operation", CASES, ids=["%s-%s" % c for c in CASES])
def test_every_cut_leaves_the_driver_whole(family, name, operation):
    _sweep_clean(Case(family(name), operation), name)


def _sweep_clean(case, name):
    """The case swept at the suite's spread (or the environment's), clean."""
    stride = stride_from_env(None)
    offset = offset_from_env(stride)
    cuts = int(os.environ.get("BREVANT_SWEEP_CUTS") or CUTS[name in QUICK])
    report = sweep(case, stride=stride, offset=offset, cuts=cuts)
    print(report)
    assert not report.failures, str(report)


# ---------------------------------------------------------------------------
# Operations that change what the master holds (data storage, event
# settings, port configuration, an ifm device's push subscription), each
# judged against the fake (sweep_world.StateCase).

from sweep_world import STATE_OPERATIONS, StateCase  # noqa: E402

# Faults these cases find that are still open: a cut of the subscribe or
# unsubscribe request, once it has reached the master, leaves the port
# subscribed at the master for good (the driver gives the subscription up
# without taking it back, also at the master's disconnect).
OPEN = {("ifm-ip", "push-device-connect"): "a cut subscribe stays at the master",
        ("ifm-ip", "push-device-disconnect"): "a cut unsubscribe leaves the subscription"}

STATE_CASES = [pytest.param(name, op, id="%s-%s" % (name, op),
                            marks=[pytest.mark.xfail(reason=OPEN[name, op], strict=False)]
                            if (name, op) in OPEN else [])
               for op, names in STATE_OPERATIONS.items() for name in names]


@pytest.mark.parametrize("name, operation", STATE_CASES)
def test_every_cut_leaves_the_masters_state_whole(family, name, operation):
    _sweep_clean(StateCase(family(name), operation), name)
