"""The REST master's data storage against the fake REST master."""
import base64
import json

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from brevant.base import _Pelvane as pv

Cmd = pb.IoddMasterDriver.DataStorageCmd
DS = "/iolink/v1/masters/1/ports/1/datastorage"


@pytest.mark.parametrize("chksum, ds0", [(0, None), (99, b"x")])
def test_set_data_storage(master, fake, chksum, ds0):
    master.setDataStorage(0, 26, 100, chksum, [(16, 0), (0x1234, 1)],
                          {16: {0: b"AB"}, 0x1234: {1: b"\x07"}}, ds0)
    _, path, body = fake.sent("POST")[0]
    assert path == DS and list(body) == ["header", "content"]
    assert body["header"] == {"vendorId": 26, "deviceId": 100, "iolinkRevision": "1.1"}
    assert base64.b64decode(body["content"]) == bytes.fromhex("10000002 4142 34120101 07")


def test_get_data_storage_round_trip(master, fake):
    master.setDataStorage(0, 26, 100, 0, [(16, 0)], {16: {0: b"AB"}}, None)
    fake.ports[0]["params"][(3, 4)] = [0, 0, 0x12, 0x34]
    assert master.getDataStorage(0) == (26, 100, 4660, [(16, 0)], {16: {0: b"AB"}}, None)


@pytest.mark.parametrize("stored", [{}, {"header": {}, "content": ""}])
def test_get_empty_data_storage(master, fake, stored):
    fake.ports[0]["datastorage"] = stored
    fake.ports[0]["params"][(3, 4)] = [1]
    assert master.getDataStorage(0) == (0, 0, 0, None, None, None)
    assert any("/parameters/3/subindices/4/value" in p for p in fake.paths())


@pytest.mark.parametrize("reply", [
    {"content": "EAAAAkFC"},  # no header
    {"header": {"deviceId": 5}, "content": "EAAAAkFC"},  # no vendor ID
    {"header": {"vendorId": 26}, "content": "EAAAAkFC"},  # no device ID
    {"header": {"vendorId": 26, "deviceId": 5}},  # no content
    {"header": [26, 5], "content": "EAAAAkFC"},
    [{"header": {"vendorId": 26, "deviceId": 5}, "content": "EAAAAkFC"}],
    "EAAAAkFC", 7,
], ids=["no-header", "no-vendor", "no-device", "no-content", "header-list", "list", "text",
        "number"])
def test_reply_of_no_accepted_form(master, fake, reply):
    fake.replace(DS, 200, json.dumps(reply))
    fake.ports[0]["params"][(3, 4)] = [1]
    with pytest.raises(Ostrel.RequestException,
                       match=rf"^Request failed for {fake.address}: unexpected reply to {DS}$"):
        master.getDataStorage(0)
    # Event checking is back and the lock free: the next transfer runs.
    fake.routes.clear()
    assert master.getDataStorage(0) == (0, 0, 0, None, None, None)


def test_failed_transfer_releases_lock(master, fake):
    fake.replace(DS, 400, json.dumps({"code": 55, "text": "no"}))
    with pytest.raises(Ostrel.RequestException):
        master.getDataStorage(0)
    with pytest.raises(Ostrel.RequestException):
        master.setDataStorage(0, 1, 2, 0, [], {}, None)
    fake.routes.clear()
    fake.ports[0]["params"][(3, 4)] = [1]
    assert master.getDataStorage(0)[2] == 0  # empty object: record of zeros


def test_checksum_read_failure_fails_read(master, fake):
    fake.ports[0]["datastorage"] = {"header": {"vendorId": 1, "deviceId": 2}, "content": ""}
    with pytest.raises(Ostrel.IOLinkException):
        master.getDataStorage(0)


def test_data_storage_command(master, fake):
    for cmd in (Cmd.DOWNLOAD, Cmd.CLEAR, "upload"):
        with pytest.raises(Ostrel.NotSupportedError,
                           match="^Data Storage command not supported by REST masters$"):
            master.dataStorageCommand(0, cmd)
    assert fake.sent("POST") == []
    assert master.dataStorageCommand(0, Cmd.UPLOAD) is None
    assert fake.sent("POST") == [
        ("POST", "/iolink/v1/devices/master1port1/parameters/2/value", {"value": [5]})]
    fake.replace("/iolink/v1/devices/master1port1/parameters/2/value", 400,
                 json.dumps({"code": 55, "text": "no"}))
    with pytest.raises(Ostrel.RequestException, match=r"refused.*\(55\)$") as e:
        master.dataStorageCommand(0, Cmd.UPLOAD)
    assert e.value.code == 55
    with pytest.raises(NotImplementedError):
        master._readDsChunkSize(0, None, None)


@pytest.mark.parametrize("content, error", [
    ("@@@", "not Base64"), ("QUJ", "not Base64"), ("EAAA AkFC\n", None), (None, "not a text"),
])
def test_content_must_be_base64(content, error):
    data = {"header": {"vendorId": 1, "deviceId": 2, "ioLinkRevision": "1.1"}, "content": content}
    if error is None:
        # Line breaks inside the Base64 text are no damage.
        assert pv.RestMasterDriver._processDataStorageData(data, 7) == (
            1, 2, 7, [(16, 0)], {16: {0: b"AB"}}, None)
        return
    with pytest.raises(Ostrel.DriverException, match="^Invalid data storage content: " + error):
        pv.RestMasterDriver._processDataStorageData(data, 7)


def test_damaged_content_fails_the_upload(master, fake):
    fake.ports[0]["datastorage"] = {"header": {"vendorId": 1, "deviceId": 2}, "content": "@@@"}
    fake.ports[0]["params"][(3, 4)] = [1]
    with pytest.raises(Ostrel.DriverException, match="not Base64"):
        master.getDataStorage(0)
