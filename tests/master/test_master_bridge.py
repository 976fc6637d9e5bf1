"""IoddMasterBridge: the read-only record of a found master."""
import pytest

from brevant.base import _PelvaneBase as pb

FIELDS = ["address", "mac", "vendorId", "deviceId", "name", "vendor", "productName",
          "productCode", "fwVersion", "serialNumber"]


def make(**over):
    values = dict(baseDrv="base", address="127.0.0.5", mac="00:02:01:aa:bb:cc", vendorId=26,
                  deviceId=0x1234, name="Station Süd", vendor="Müller", productName="Master 8",
                  productCode="M8", fwVersion="1.2.3", serialNumber="SN1")
    values.update(over)
    return pb.IoddMasterBridge(**values)


def test_properties_return_fields_and_are_read_only():
    rec = make(special={"slot": 2}, masterDrv="drv")
    assert (rec.address, rec.mac, rec.vendorId, rec.deviceId, rec.name, rec.vendor,
            rec.productName, rec.productCode, rec.fwVersion, rec.serial, rec.special) == (
        "127.0.0.5", "00:02:01:aa:bb:cc", 26, 0x1234, "Station Süd", "Müller", "Master 8",
        "M8", "1.2.3", "SN1", {"slot": 2})
    assert not hasattr(rec, "serialNumber")
    assert rec._base == "base" and rec._master == "drv"
    for prop in ("address", "serial", "special"):
        with pytest.raises(AttributeError):
            setattr(rec, prop, 1)
        with pytest.raises(AttributeError):
            delattr(rec, prop)
    assert rec.address == "127.0.0.5" and rec.serial == "SN1"


def test_positional_arguments_and_argument_count():
    rec = pb.IoddMasterBridge(*range(11))
    assert rec.address == 1 and rec.serial == 10 and rec.special is None
    assert rec._master is None
    with pytest.raises(TypeError):
        pb.IoddMasterBridge(*range(10))
    with pytest.raises(TypeError):
        pb.IoddMasterBridge(*range(14))
    with pytest.raises(TypeError):
        make(serial="x")


def test_text_form_is_indented_json_without_drivers():
    rec = make(special={"slot": 2, "ok": True}, masterDrv="the master driver")
    assert repr(rec) == str(rec) == """{
    "IoddMasterBridge": {
        "address": "127.0.0.5",
        "MAC address": "00:02:01:aa:bb:cc",
        "vendor ID": 26,
        "device ID": 4660,
        "name": "Station Süd",
        "vendor": "Müller",
        "product name": "Master 8",
        "product code": "M8",
        "firmware version": "1.2.3",
        "serial number": "SN1",
        "special": {
            "slot": 2,
            "ok": true
        }
    }
}"""
    assert "master driver" not in repr(rec) and "base" not in repr(rec)


def test_all_none_record_and_unrepresentable_values():
    rec = pb.IoddMasterBridge(*[None] * 11)
    text = repr(rec)
    assert text.count(": null") == 11
    bad = make(special=b"\x01")
    assert bad.special == b"\x01"
    with pytest.raises(TypeError):
        repr(bad)


def test_records_compare_by_identity():
    assert make() != make()
    rec = make()
    assert rec == rec
