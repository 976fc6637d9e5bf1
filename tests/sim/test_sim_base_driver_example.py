"""The example a new user starts from runs on the installed package alone."""
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "simulated_master.py"


def test_simulated_master_example_runs(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "found: Simulator sim serial 00000001",
        "device: {'vendorName': 'brevant', 'productName': 'Level sensor'}",
        "switch point: 012c = 300 mm",
        "switch point now: 450 mm",
        "level: 812 mm",
        "level: 815 mm",
        "closed",
    ]
    assert done.stderr == ""
