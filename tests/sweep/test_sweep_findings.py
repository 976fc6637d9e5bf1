"""Cuts the sweep found, at their lines, so that each stays mended whatever
line CI's sweep cuts on the day."""
from interrupt_sweep import registry_faults, run_cut
from sweep_world import Case


def test_ctrl_c_in_the_hosts_bit_array_reaches_the_caller_of_a_simulated_read(family):
    # The simulated device encodes a value through the host's bit array,
    # whose `bytes` is a property: a Ctrl-C there is no missing attribute.
    case = Case(family("sim"), "read")
    case.prepare()
    try:
        cutter, outcome, error = run_cut(case.op, at=lambda f: f.f_code.co_name == "_getbytes")
        assert cutter.where is not None and "bitstring" in cutter.where
        assert outcome == "interrupted", error
        assert case.state() == "done" and not registry_faults(case.manager())
    finally:
        case.restore()
