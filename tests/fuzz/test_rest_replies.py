"""REST replies of any shape, valid ones mutated and random JSON, to parameter,
process-data and data-storage requests: the driver returns or raises an
exception of ours."""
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
                     "iolinkError": {"code": 0x8011, "text": "Index not available"}}),
         json.dumps({"header": {"vendorId": 26, "deviceId": 5}, "content": "EAAAAkFC"})]
ROOT = "/iolink/v1/devices/master1port1/"
REQUESTS = [
    (ROOT + "parameters/16/value?format=byteArray", lambda m: m.read(0, 16)),
    (ROOT + "processdata/getdata/value?format=byteArray", lambda m: m.readProcessData(0, None)),
    ("/iolink/v1/masters/1/ports/1/datastorage", lambda m: m.getDataStorage(0)),
]


@given(status=st.sampled_from([200, 200, 400, 404, 500]),
       body=st.one_of(json_value.map(json.dumps),
                      mutated([v.encode() for v in VALID]).map(lambda b: b.decode("latin-1"))),
       request=st.sampled_from(REQUESTS))
def test_rest_replies(master, fake, status, body, request):
    path, call = request
    fake.replace(path, status, body)
    outcome(call, master)


byte_list = st.lists(st.integers(0, 255), max_size=40)
error_shape = st.fixed_dictionaries(
    {"code": st.integers(-2 ** 31, 2 ** 31), "text": st.text(max_size=20)},
    optional={"iolinkError": st.fixed_dictionaries({"code": st.integers(-2 ** 31, 2 ** 31),
                                                    "text": st.text(max_size=20)})})
# Each request with the forms its answer takes: a value, or an error.
ACCEPTED = [
    (REQUESTS[0], st.one_of(byte_list.map(lambda v: {"value": v}), byte_list)),
    (REQUESTS[1], st.fixed_dictionaries({"iolink": st.fixed_dictionaries(
        {"valid": st.booleans(), "value": byte_list}), "iqValue": st.booleans()})),
]


@st.composite
def accepted_reply(draw):
    request, value_shape = draw(st.sampled_from(ACCEPTED))
    if draw(st.booleans()):
        return request, 200, json.dumps(draw(value_shape))
    return request, draw(st.sampled_from([400, 404, 500])), json.dumps(draw(error_shape))


@given(accepted_reply())
def test_rest_replies_of_accepted_shapes(master, fake, reply):
    """Replies in the forms the driver reads, with any values in them."""
    (path, call), status, body = reply
    fake.replace(path, status, body)
    outcome(call, master)
