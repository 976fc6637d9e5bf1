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
    case = Case(family(name), operation)
    stride = stride_from_env(None)
    offset = offset_from_env(stride)
    cuts = int(os.environ.get("BREVANT_SWEEP_CUTS") or CUTS[name in QUICK])
    report = sweep(case, stride=stride, offset=offset, cuts=cuts)
    print(report)
    assert not report.failures, str(report)
