import os
import socket
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
# The examples' stand-in host model is shared with the tests.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.dirname(__file__)), "examples"))

# Fixtures every area may use; an area's conftest.py or test module overrides
# one by defining a fixture of the same name.
from support import clock, logger, manager, registry, stats  # noqa: E402, F401


@pytest.fixture(autouse=True, scope="session")
def _loopback_only():
    """Refuse any connection outside 127.0.0.0/8 for the whole session."""
    real_connect = socket.socket.connect
    real_sendto = socket.socket.sendto

    def _check(address):
        if isinstance(address, tuple) and address:
            host = address[0]
            if host not in ("localhost", "") and not str(host).startswith("127.") \
                    and host != "::1":
                raise OSError(f"test tried to reach {host}: only loopback is allowed")

    def connect(self, address):
        _check(address)
        return real_connect(self, address)

    def sendto(self, data, *args):
        _check(args[-1])
        return real_sendto(self, data, *args)

    socket.socket.connect = connect
    socket.socket.sendto = sendto
    yield
    socket.socket.connect = real_connect
    socket.socket.sendto = real_sendto



@pytest.fixture(autouse=True)
def _sigint_handler_kept():
    """Every test leaves the Ctrl-C handler as it found it: a handler left
    behind (a test's rig, or the driver's own while it holds Ctrl-C back)
    would swallow the Ctrl-C of every test after it."""
    import signal
    before = signal.getsignal(signal.SIGINT)
    yield
    after = signal.getsignal(signal.SIGINT)
    if after is not before:
        signal.signal(signal.SIGINT, before)
        pytest.fail("the SIGINT handler was left as %r (was %r)" % (after, before))
