"""What masters send in discovery, as the families' drivers decode it:
discovery replies of TMG, IQ2 and Turck masters and the TMG master
information. Each returns or raises an exception of ours."""
import os
import sys

import pytest
from hypothesis import given

from brevant.base import _Pelvane as pv
from fuzzing import mutated, outcome
from peers.ip_families import (  # noqa: F401  (fixtures)
    close_driver, logger, loopback_interfaces, manager, statistics)
from peers.tmg_ip_peer import INFO, discovery_reply, info_payload
from peers.tmg_master import reply, telegram
from peers.turck_master import discovery_reply as turck_discovery_reply

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "tmg"))
from tmg_rig import drv, masters, peers  # noqa: E402,F401  (fixtures)

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}


@pytest.fixture
def iq2_base(logger, manager, statistics):  # noqa: F811
    drv = pv.Iq2IpBaseDriver(options={"interfaces": [LOOPBACK]})
    yield drv
    close_driver(drv)


@given(data=mutated([discovery_reply(), telegram(0x04, b"\x01\x00\x00"),
                     telegram(0x20, b"\x02"), reply(INFO, 0, info_payload())]))
def test_tmg_discovery_and_master_info(drv, data):
    # Events and streams met during a discovery are handed on: keep them here.
    drv._processEventTmg = lambda ret, address: None
    outcome(drv._processDiscoverRet, data, "127.0.0.2")
    outcome(drv._processDiscoverData, data, "127.0.0.2")
    # Version texts are decoded as strict UTF-8, by definition.
    outcome(pv.TmgIpBaseDriver._getMasterInfo, data, "127.0.0.2", allowed=(UnicodeDecodeError,))


@given(data=mutated([bytes(range(24)) + bytes.fromhex("001a2b3c4d5e") + b"\xee" * 10]))
def test_iq2_discovery(iq2_base, data):
    outcome(iq2_base._processDiscoverRet, data, "127.0.0.9")
    outcome(iq2_base._processDiscoverData, data, "127.0.0.9")


@given(mutated([turck_discovery_reply("10.0.0.1", bytes.fromhex("000746ABCDEF"))],
               max_size=300))
def test_turck_discovery(data):
    # Text fields are decoded as strict UTF-8, by definition.
    outcome(pv.TurckIpBaseDriver._decodeDiscover, data, allowed=(UnicodeDecodeError,))
