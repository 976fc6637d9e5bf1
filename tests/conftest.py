import os
import socket
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

# Until the simulation base driver names its family, a stand-in lends the name
# the vendor module asks for at load, here and in every interpreter a test starts.
_STAND_IN = os.path.join(os.path.dirname(__file__), "stand_in")
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (_STAND_IN, os.environ.get("PYTHONPATH")) if p)
sys.path.insert(0, _STAND_IN)
import sitecustomize  # noqa: E402,F401  (installs the stand-in in this interpreter)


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
