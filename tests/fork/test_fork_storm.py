"""The fork storm of every family, short: a few tens of forks each while the
parent's threads read, its events and stream run (tests/fork_storm.py). No
child hangs or gets what the README does not promise, and the parent keeps
going. The long run: tools/fork-storm."""
import os

import pytest

from fork_storm import FAMILY_NAMES, format_report, run_family

# Forks per family in the suite; BREVANT_FORK_STORM_FORKS and
# BREVANT_FORK_STORM_SEED change them.
FORKS = int(os.environ.get("BREVANT_FORK_STORM_FORKS") or 28)
SEED = int(os.environ.get("BREVANT_FORK_STORM_SEED") or 1)


@pytest.mark.parametrize("name", FAMILY_NAMES)
def test_a_fork_storm_leaves_children_and_parent_whole(name):
    report = run_family(name, FORKS, SEED, timeout=110)
    print(format_report(report))
    assert report["forks"] >= FORKS
    assert not (report["hung"] or report["wrong"] or report["erred"] or
                report["parent_faults"]), format_report(report)
