"""Lends the simulation family its driver name until its base driver names it.

The vendor module builds the statistics root over every device driver when it
loads, and asks each for its driver name; the simulated device driver answers
through `SimBaseDriver.driverName`, which comes with the simulation base
driver. Until that stands, this hook gives `SimBaseDriver` the name "Sim" as
soon as the simulation module has loaded (never when it has one of its own).

The test session installs the hook in its own interpreter (conftest.py) and,
through PYTHONPATH, in every interpreter that a test starts.
"""
import importlib.abc
import importlib.machinery
import sys

SIMULATION = "brevant.base._Mirtane"


def lend(module):
    cls = getattr(module, "SimBaseDriver", None)
    if cls is not None and "driverName" not in vars(cls):
        cls.driverName = staticmethod(lambda: "Sim")


class _LendAfterLoad(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name != SIMULATION:
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is None or spec.loader is None:
            return spec
        exec_module = spec.loader.exec_module

        def exec_and_lend(module):
            exec_module(module)
            lend(module)

        spec.loader.exec_module = exec_and_lend
        return spec


def install():
    if SIMULATION in sys.modules:
        lend(sys.modules[SIMULATION])
    elif not any(isinstance(f, _LendAfterLoad) for f in sys.meta_path):
        sys.meta_path.insert(0, _LendAfterLoad())


install()
