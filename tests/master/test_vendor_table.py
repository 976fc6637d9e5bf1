"""IO-Link vendor-ID table of IoddMasterDriver: reading, choice of copy, download."""
import http.server
import os
import socket
import tempfile
import threading
import xml.etree.ElementTree as ET

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase
from brevant.base._PelvaneBase import IoddMasterDriver as M

NAME = "Vendor_ID_Table.xml"
DOC_NS = "http://www.io-link.com/IODD/2010/10"
SIM_VENDOR = (65000, "brevant UG")


def table_xml(version, vendors, root_ns=DOC_NS, info_ns=DOC_NS, info_tag="DocumentInfo"):
    """A vendor-ID table in the published layout."""
    def q(ns, tag):
        return f"{{{ns}}}{tag}" if ns else tag
    root = ET.Element(q(root_ns, "VendorIDTable"))
    if info_tag:
        info = ET.SubElement(root, q(info_ns, info_tag))
        if version is not None:
            info.set("Version", str(version))
    for vid, name in vendors:
        maker = ET.SubElement(root, q(root_ns, "Manufacturer"), ID=str(vid))
        text = ET.SubElement(ET.SubElement(maker, q(root_ns, "ManufacturerInfo")),
                             q(root_ns, "ManufacturerName"))
        text.text = name
    return ET.tostring(root, xml_declaration=True, encoding="utf-8")


@pytest.fixture
def cache(monkeypatch, tmp_path):
    """Isolate the process-wide cache; give a packaged and a user directory of the test."""
    for attr in ("_userDir", "_vendorUrl", "_vendors", "_vendorsVersion", "_readVendorListEx"):
        monkeypatch.setattr(M, attr, M.__dict__[attr])
    M.clearVendorList()
    packaged, user = tmp_path / "packaged", tmp_path / "user"
    packaged.mkdir()
    user.mkdir()
    M._userDir = str(user)
    return packaged, user


@pytest.fixture
def packaged_here(cache, monkeypatch):
    """Point the packaged copy at the test's own directory."""
    packaged, user = cache
    read = M._readVendorListEx
    monkeypatch.setattr(M, "_readVendorListEx", staticmethod(
        lambda file=None, path=None: read(file, path or str(packaged))))
    return packaged, user


def test_packaged_table_ships_with_the_package(cache):
    # Beside the brevant package, one level above the module's directory.
    expected = os.path.join(os.path.dirname(_PelvaneBase.__file__), "..", NAME)
    assert os.path.isfile(expected)
    version, table = M._readVendorListEx()
    assert version >= 1
    assert table[SIM_VENDOR[0]] == SIM_VENDOR[1]
    assert table[888] == "Balluff GmbH" and table[310] == "ifm electronic gmbh"
    M._userDir = None
    M._readVendorList()
    assert M._vendors == table and M._vendorsVersion == version


def test_default_address_is_https():
    assert M._vendorUrl.startswith("https://") and M._vendorUrl.endswith("/" + NAME)


@pytest.mark.parametrize("packaged_version, user_version, used", [
    (12, 9, "packaged"),
    (2, 10, "user"),   # versions compare as numbers, not as text
    (7, 7, "packaged"),
    (3, None, "packaged"),
    (None, 4, "user"),
    (None, None, None),
])
def test_newer_copy_is_used(packaged_here, packaged_version, user_version, used):
    packaged, user = packaged_here
    copies = {"packaged": (packaged, packaged_version, "P"), "user": (user, user_version, "U")}
    for key, (where, version, name) in copies.items():
        if version is not None:
            (where / NAME).write_bytes(table_xml(version, [(1, name + str(version))]))
    M._readVendorList()
    if used is None:
        assert M._vendors is None and M._vendorsVersion == 0
    else:
        _, version, name = copies[used]
        assert (M._vendorsVersion, M._vendors) == (version, {1: name + str(version)})


def test_loaded_cache_is_kept_until_cleared(packaged_here):
    packaged, user = packaged_here
    (packaged / NAME).write_bytes(table_xml(1, [(1, "old")]))
    M._readVendorList()
    loaded = M._vendors
    (packaged / NAME).write_bytes(table_xml(2, [(1, "new")]))
    M._readVendorList()
    assert M._vendors is loaded
    M.clearVendorList()
    # Cleared by a new object: a reader holding the old table keeps it whole.
    assert loaded == {1: "old"} and M._vendors == {} and M._vendorsVersion == 0
    M._readVendorList()
    assert M._vendors == {1: "new"} and M._vendorsVersion == 2


def test_empty_table_is_read_again_each_time(packaged_here, monkeypatch):
    packaged, _ = packaged_here
    (packaged / NAME).write_bytes(table_xml(5, []))
    calls = []
    read = M._readVendorListEx
    monkeypatch.setattr(M, "_readVendorListEx", staticmethod(
        lambda file=None, path=None: calls.append(path) or read(file, path)))
    M._readVendorList()
    M._readVendorList()
    assert M._vendors == {} and M._vendorsVersion == 5 and len(calls) == 4


@pytest.mark.parametrize("document, expected", [
    # DocumentInfo in another namespace, standing first: still found.
    (table_xml(3, [(1, "a")], info_ns="urn:other"), (3, {1: "a"})),
    # A root without namespace: the manufacturers are looked up without one.
    (table_xml(4, [(2, "b")], root_ns=""), (4, {2: "b"})),
    (table_xml(4, [(2, "b")], root_ns="", info_ns=""), (4, {2: "b"})),
    # The later of two equal IDs wins; an empty name reads as None; text is kept as is.
    (table_xml(1, [(7, "first"), (8, ""), (7, " second ")]), (1, {7: " second ", 8: None})),
])
def test_read_document_forms(tmp_path, document, expected):
    path = tmp_path / "any.xml"
    path.write_bytes(document)
    assert M._readVendorListEx(str(path)) == expected
    assert M._readVendorListEx(file=path) == expected


@pytest.mark.parametrize("document, error, text", [
    (table_xml(1, [(1, "a")], info_tag="Header"), Ostrel.TalvoxException,
     "Could not find DocumentInfo in Vendor ID file"),
    (table_xml(1, [], info_tag=None), Ostrel.TalvoxException,
     "Could not find DocumentInfo in Vendor ID file"),
    (table_xml(None, [(1, "a")]), Ostrel.TalvoxException, None),
    (table_xml("x1", [(1, "a")]), Ostrel.TalvoxException, None),
    (table_xml(1, [("0x10", "a")]), Ostrel.TalvoxException, None),
    (table_xml(1, [(1, "a")]).replace(b"ManufacturerName", b"Other"), Ostrel.TalvoxException, None),
    (b"<html><body>Not found", ET.ParseError, None),
])
def test_unreadable_documents(tmp_path, cache, monkeypatch, document, error, text):
    path = tmp_path / "bad.xml"
    path.write_bytes(document)
    with pytest.raises(error) as err:
        M._readVendorListEx(file=str(path))
    if text:
        assert err.value.args[0] == text
    # Through the cache: the failure leaves it as it was.
    packaged, _ = cache
    (packaged / NAME).write_bytes(document)
    monkeypatch.setattr(M, "_readVendorListEx", staticmethod(
        lambda file=None, path=None, read=M._readVendorListEx: read(file, path or str(packaged))))
    before = M._vendors
    with pytest.raises(error):
        M._readVendorList()
    assert M._vendors is before and M._vendorsVersion == 0


def test_read_without_copy_and_missing_file(tmp_path):
    assert M._readVendorListEx(path=str(tmp_path)) == (0, None)
    with pytest.raises(OSError):
        M._readVendorListEx(file=str(tmp_path / "missing.xml"))


def test_delete_user_copy(cache):
    _, user = cache
    M.deleteUserVendorList()  # nothing there: nothing happens
    (user / NAME).write_bytes(b"x")
    M._vendors = {1: "kept"}
    M.deleteUserVendorList()
    assert not (user / NAME).exists() and M._vendors == {1: "kept"}
    M._userDir = None
    with pytest.raises(TypeError):
        M.deleteUserVendorList()


# ---------------------------------------------------------------------------
# Download


class TableServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        self.status, self.body, self.requests = 200, b"", []

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = 10

            def do_GET(handler):
                self.requests.append(handler.path)
                handler.send_response(self.status)
                handler.send_header("Content-Length", str(len(self.body)))
                handler.end_headers()
                handler.wfile.write(self.body)

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)

    def serve(self, status, body):
        self.status, self.body = status, body


@pytest.fixture(scope="module")
def table_server():
    srv = TableServer()
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    yield srv
    srv.shutdown()
    srv.server_close()
    thread.join(timeout=10)


@pytest.fixture
def server(table_server, packaged_here):
    table_server.requests.clear()
    M._vendorUrl = f"http://127.0.0.1:{table_server.server_address[1]}/tables/{NAME}"
    return table_server


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """The system temporary directory, as the download sees it."""
    shared = tmp_path / "systmp"
    shared.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(shared))
    return shared


def test_download_installs_newer_table(server, packaged_here, private_tmp):
    packaged, user = packaged_here
    (packaged / NAME).write_bytes(table_xml(3, [(1, "packaged")]))
    (user / NAME).write_bytes(table_xml(2, [(1, "old user")]))
    body = table_xml(4, [(1, "downloaded"), SIM_VENDOR])
    server.serve(200, body)
    assert M._updateVendorList() is True
    assert server.requests == [f"/tables/{NAME}"]
    assert (user / NAME).read_bytes() == body
    assert M._vendorsVersion == 4 and M._vendors == {1: "downloaded", SIM_VENDOR[0]: SIM_VENDOR[1]}
    # Nothing left behind: no part file beside the user copy, no download in temp.
    assert os.listdir(user) == [NAME] and os.listdir(private_tmp) == []


@pytest.mark.parametrize("downloaded, check_only, newer", [
    (5, True, True),
    (3, False, False),
    (1, False, False),
    (3, True, False),
])
def test_download_not_installed(server, packaged_here, private_tmp, downloaded, check_only, newer):
    packaged, user = packaged_here
    (packaged / NAME).write_bytes(table_xml(3, [(1, "packaged")]))
    server.serve(200, table_xml(downloaded, [(1, "downloaded")]))
    assert M._updateVendorList(checkOnly=check_only) is newer
    # The cache holds the table in use, loaded if it was empty; no user copy appears.
    assert M._vendorsVersion == 3 and M._vendors == {1: "packaged"}
    assert os.listdir(user) == [] and os.listdir(private_tmp) == []


@pytest.mark.parametrize("status, body, error, text", [
    # A valid table behind an error status is still no answer.
    (404, table_xml(9, [(1, "error page")]), Ostrel.TalvoxException,
     "Failed to download vendor ID table: HTTP status 404"),
    (500, b"<html/>", Ostrel.TalvoxException, "Failed to download vendor ID table: HTTP status 500"),
    (200, b"<html><body>Service unavailable", ET.ParseError, None),
    (200, b"<html><body/></html>", Ostrel.TalvoxException,
     "Could not find DocumentInfo in Vendor ID file"),
], ids=["404-table", "500", "200-not-xml", "200-not-a-table"])
def test_bad_download_is_never_installed(server, packaged_here, private_tmp,
                                         status, body, error, text):
    packaged, user = packaged_here
    (packaged / NAME).write_bytes(table_xml(3, [(1, "packaged")]))
    old = table_xml(4, [(1, "user")])
    (user / NAME).write_bytes(old)
    M._readVendorList()
    cached = M._vendors
    server.serve(status, body)
    with pytest.raises(error) as err:
        M._updateVendorList()
    if text:
        assert err.value.args[0] == text
    assert (user / NAME).read_bytes() == old and M._vendors is cached
    assert os.listdir(private_tmp) == []


def test_unreachable_server(cache, private_tmp):
    # A port just released by a socket of our own: nothing listens there.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    M._vendorUrl = f"http://127.0.0.1:{port}/{NAME}"
    with pytest.raises(Ostrel.TalvoxException) as err:
        M._updateVendorList()
    assert err.value.args[0].startswith("Failed to download vendor ID table: ")
    assert type(err.value.__context__).__name__ == "MaxRetryError"
    assert os.listdir(private_tmp) == []


def test_download_ignores_planted_file_in_shared_temp(server, packaged_here, private_tmp):
    # A file of the table's name planted in the shared temporary directory
    # (here a link to a victim file) is neither written through nor read.
    packaged, user = packaged_here
    victim = private_tmp.parent / "victim"
    victim.write_bytes(b"precious")
    (private_tmp / NAME).symlink_to(victim)
    (packaged / NAME).write_bytes(table_xml(1, [(1, "packaged")]))
    server.serve(200, table_xml(2, [(1, "downloaded")]))
    assert M._updateVendorList() is True
    assert victim.read_bytes() == b"precious"
    assert os.listdir(private_tmp) == [NAME]
    assert M._vendors == {1: "downloaded"}


def test_failed_install_keeps_the_user_copy(server, packaged_here, private_tmp, monkeypatch):
    packaged, user = packaged_here
    (packaged / NAME).write_bytes(table_xml(1, [(1, "packaged")]))
    old = table_xml(2, [(1, "user")])
    (user / NAME).write_bytes(old)
    server.serve(200, table_xml(3, [(1, "downloaded")]))

    def refuse(src, dst):
        raise OSError("disk full")
    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(OSError, match="disk full"):
        M._updateVendorList()
    assert os.listdir(user) == [NAME] and (user / NAME).read_bytes() == old
    assert M._vendors == {1: "user"} and M._vendorsVersion == 2


def test_install_without_user_directory(server, packaged_here, private_tmp):
    packaged, _ = packaged_here
    (packaged / NAME).write_bytes(table_xml(1, [(1, "packaged")]))
    M._userDir = None
    server.serve(200, table_xml(2, [(1, "downloaded")]))
    with pytest.raises(TypeError, match="_userDir"):
        M._updateVendorList()
    assert M._vendors == {1: "packaged"} and os.listdir(private_tmp) == []
    # Only checking needs no user directory.
    assert M._updateVendorList(checkOnly=True) is True
