"""The enumerations nested in IoddMasterDriver and their predicates."""
import enum

import pytest

from brevant.base import _PelvaneBase as pb

MD = pb.IoddMasterDriver
Mode, DioMode, DS = MD.Mode, MD.DioMode, MD.DataStorageCfg

EXPECTED = {
    "MultiDataCapabilities": dict(READ=1, WRITE=2, PROCESSDATA_VALID=4, READ_PROCESSDATA=9,
                                  WRITE_PROCESSDATA=10, READ_DIGITAL_INPUT=17,
                                  WRITE_DIGITAL_OUTPUT=18, MULTI_PORT=128),
    "MultiDataWriteMode": dict(MDW_ERR_RETURN=0, MDW_ERR_FAIL=1),
    "BaudRate": dict(COM1=0, COM2=1, COM3=2),
    "Mode": dict(INACTIVE=0, SIO_INPUT=1, SIO_INVERTED_INPUT=2, SIO_DIAGNOSTIC_INPUT=3,
                 SIO_OUTPUT=4, STARTUP=5, PREOPERATE=6, PREOPERATE_FALLBACK=7, OPERATE=8,
                 OPERATE_FALLBACK=9, FALLBACK=10, SIO_PARAM_INPUT=11, UNKNOWN=256),
    "DioMode": dict(DISABLED=0, INPUT=1, OUTPUT=2, DIAGNOSTIC_INPUT=3, INVERTED_INPUT=4,
                    NOT_SUPPORTED=255),
    "DataStorageCfg": dict(DISABLED=0, ENABLED=128, UPLOAD=129, DOWNLOAD=130,
                           UPLOAD_DOWNLOAD=131),
    "DataStorageCmd": dict(UPLOAD=1, DOWNLOAD=2, CLEAR=3),
    "IolVersion": dict(IOL_10=16, IOL_11=17),
    "InspectionLevel": dict(NO_CHECK=0, COMPATIBLE=1, IDENTICAL=2, FAMILY_COMPATIBLE=3),
}


@pytest.mark.parametrize("name", list(EXPECTED))
def test_members_in_order_nested_and_integer(name):
    cls = getattr(MD, name)
    assert [(m.name, m.value) for m in cls] == list(EXPECTED[name].items())
    assert cls.__qualname__ == "IoddMasterDriver." + name
    assert cls.__module__ == "brevant.base._PelvaneBase"
    assert not hasattr(pb, name) or getattr(pb, name) is not cls
    assert all(isinstance(m, int) and m == v for m, v in zip(cls, EXPECTED[name].values()))
    if name.startswith("MultiData"):
        assert cls.__bases__ == (enum.IntEnum,) and not hasattr(cls, "fromStr")
    else:
        assert issubclass(cls, pb.DrvEnum)
    # Subclasses of a master driver reach the same enumerations.
    assert getattr(pb.BaseMaster, name) is cls


MODE_TRUE_FOR = {
    "activated": {Mode.OPERATE, Mode.PREOPERATE},
    "inactive": {Mode.INACTIVE},
    "isSioInput": {Mode.SIO_INPUT, Mode.SIO_INVERTED_INPUT, Mode.SIO_DIAGNOSTIC_INPUT,
                   Mode.SIO_PARAM_INPUT},
    "isSioOutput": {Mode.SIO_OUTPUT},
    "isUnknown": {Mode.UNKNOWN},
}
DIO_TRUE_FOR = {
    "isInput": {DioMode.INPUT, DioMode.DIAGNOSTIC_INPUT, DioMode.INVERTED_INPUT},
    "isOutput": {DioMode.OUTPUT},
    "isUnknown": {DioMode.NOT_SUPPORTED},
}
DS_TRUE_FOR = {
    "hasUpload": {DS.UPLOAD, DS.UPLOAD_DOWNLOAD},
    "hasUpOrDownload": {DS.UPLOAD, DS.DOWNLOAD, DS.UPLOAD_DOWNLOAD},
}


@pytest.mark.parametrize("cls,table", [(Mode, MODE_TRUE_FOR), (DioMode, DIO_TRUE_FOR),
                                       (DS, DS_TRUE_FOR)])
def test_predicates_for_every_member(cls, table):
    for predicate, true_for in table.items():
        for member in cls:
            assert getattr(member, predicate)() is (member in true_for), (predicate, member)


@pytest.mark.parametrize("text,member", [("1.0", "IOL_10"), ("1.1", "IOL_11"),
                                         ("iol_10", "IOL_10"), ("IoL_11", "IOL_11")])
def test_iol_version_from_revision_text_or_name(text, member):
    assert MD.IolVersion.fromStr(text) is MD.IolVersion[member]


@pytest.mark.parametrize("bad", ["1.10", " 1.0", "2.0", 1.0, 1.1])
def test_iol_version_refuses_other_texts_and_numbers(bad):
    with pytest.raises(ValueError, match="IolVersion"):
        MD.IolVersion.fromStr(bad)


def test_text_form_and_parsing_of_named_enumerations():
    assert str(DS.UPLOAD_DOWNLOAD) == "UPLOAD_DOWNLOAD"
    assert Mode.fromStr("preoperate") is Mode.PREOPERATE
    caps = MD.MultiDataCapabilities
    assert caps.READ_DIGITAL_INPUT & caps.READ == 1
