"""A simulated IO-Link master with one simulated device, end to end, without
hardware: discover the master, connect it, plug in a device built from its
IODD, read a parameter and process data, then disconnect and close.

Run from a checkout after `pip install .`:

    python examples/simulated_master.py
"""
# Loading the vendor module loads the others and sets up the statistics tree
# every driver records into.
from brevant.base import Ostrel, _Mirtane, _Pelvane  # noqa: F401

from sim_host import SWITCH_POINT, level_sensor


# The host object of the device: its logger and its parsed IODD. The drivers
# log through the host that the driver manager holds.
host = level_sensor()
Ostrel.CommonDriverManager.iodd = host

# The simulation base driver creates the simulated master "sim" with 16 ports.
base = _Mirtane.SimBaseDriver()
record = base.discover("sim")
print("found:", record.productName, record.address, "serial", record.serial)

# Connecting brings every port into OPERATE.
master = base.getMaster(record, {}, connect=True)

# The simulated device, built from the host's IODD and plugged into port 1.
sim = _Mirtane.Sim(master, 1, host)
host._simdrv, host._dev, host._mastercore = sim, sim.core, master.core
sim.connect({"portMode": "operate"}, host)
print("device:", sim.getDeviceInfo([16, 18]))

# A parameter, raw and as the IODD decodes it; then a write through the master.
raw = sim.read(SWITCH_POINT)
print("switch point:", raw.hex(), "=", host._readEx(SWITCH_POINT), "mm")
master.write(1, SWITCH_POINT, 0, (450).to_bytes(2, "big"), sim.stat)
print("switch point now:", host._readEx(SWITCH_POINT), "mm")

# Process data: what the device sends is set on the simulated device; the
# master reads it from the port.
sim.setReadProcessData([(812).to_bytes(2, "big"), (815).to_bytes(2, "big")])
for _ in range(2):
    level = int.from_bytes(master.readProcessData(1, sim.stat), "big")
    print("level:", level, "mm")

sim.disconnect()
master.disconnect()
base.close()
print("closed")
