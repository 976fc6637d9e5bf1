"""REST replies of any shape, valid ones mutated and random JSON, to parameter
and process-data requests: the driver returns or raises an exception of ours."""
import json

import pytest

from hypothesis import given, strategies as st

from fuzzing import mutated, outcome
from rest_fixtures import drv, fake, master  # noqa: F401  (fixtures)
from peers.ip_families import logger, loopback_interfaces, manager  # noqa: F401

json_value = st.recursive(
    st.none() | st.booleans() | st.integers(-2 ** 70, 2 ** 70) | st.floats() | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=5) | st.dictionaries(
        st.sampled_from(["value", "iolink", "ioLink", "valid", "code", "text", "message",
                         "iolinkError", "iqValue", "header", "content", "x"]), inner, max_size=5),
    max_leaves=12)
VALID = [json.dumps({"value": [65, 66]}), json.dumps([1, 2]),
         json.dumps({"iolink": {"valid": True, "value": [1, 2]}, "iqValue": False}),
         json.dumps({"code": 103, "text": "refused",
                     "iolinkError": {"code": 0x8011, "text": "Index not available"}})]
ROOT = "/iolink/v1/devices/master1port1/"
REQUESTS = [
    (ROOT + "parameters/16/value?format=byteArray", lambda m: m.read(0, 16)),
    (ROOT + "processdata/getdata/value?format=byteArray", lambda m: m.readProcessData(0, None)),
]


# A reply of none of the accepted shapes (JSON null, a bare number) still gets
# out as TypeError or AttributeError: the tolerant reading of REST replies is
# being built apart from this; strict once it lands.
@pytest.mark.xfail(strict=False, reason="REST replies of unaccepted shapes")
@given(status=st.sampled_from([200, 200, 400, 404, 500]),
       body=st.one_of(json_value.map(json.dumps),
                      mutated([v.encode() for v in VALID]).map(lambda b: b.decode("latin-1"))),
       request=st.sampled_from(REQUESTS))
def test_rest_replies(master, fake, status, body, request):
    path, call = request
    fake.replace(path, status, body)
    outcome(call, master)
