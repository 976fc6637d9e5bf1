"""Property tests that feed the decoders of bytes from outside random input
and mutations of valid frames: each returns or raises an exception of ours,
never crashes the interpreter, never hangs.

The default run is quick. For a long run set BREVANT_FUZZ_EXAMPLES to the
number of examples each test tries (and lift pytest's time-out:
``--timeout=0``)."""
import os

from hypothesis import HealthCheck, settings

EXAMPLES = int(os.environ.get("BREVANT_FUZZ_EXAMPLES") or 0)

settings.register_profile(
    "brevant-fuzz", max_examples=EXAMPLES or 200, deadline=None, database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much,
                           HealthCheck.function_scoped_fixture])
settings.load_profile("brevant-fuzz")
