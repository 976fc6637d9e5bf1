"""URL reads and posts through the module-wide pool, against an HTTP server on
127.0.0.1 that the tests start."""
import collections
import http.server
import socket
import threading

import pytest
import urllib3

from brevant.base import Ostrel as O


class Handler(http.server.BaseHTTPRequestHandler):
    timeout = 5                 # every server socket has one
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(body)

    def route(self):
        self.server.hits[self.path] += 1
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/ok":
            self.answer(200, b"hello")
        elif self.path == "/missing":
            self.answer(404, b"no")
        elif self.path == "/created":
            self.answer(204)
        elif self.path == "/echo":
            text = "%s %s %s" % (self.command, self.headers.get("X-Test"), body.decode())
            self.answer(200, text.encode())
        elif self.path.startswith("/redirect/"):
            left = int(self.path.rsplit("/", 1)[1])
            if left:
                self.answer(302, headers=[("Location", "/redirect/%d" % (left - 1))])
            else:
                self.answer(200, b"arrived")
        elif self.path == "/slow":
            self.server.release.wait(5)   # answers only after the client gave up
            self.answer(200)
        else:
            self.answer(500)

    do_GET = do_POST = do_PUT = route


@pytest.fixture(scope="module")
def server():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.hits = collections.Counter()
    srv.release = threading.Event()
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    yield srv
    srv.release.set()
    srv.shutdown()
    srv.server_close()
    thread.join(5)


def url(server, path):
    return "http://127.0.0.1:%d%s" % (server.server_address[1], path)


def test_module_pool_settings():
    kw = O._http.connection_pool_kw
    assert isinstance(O._http, urllib3.PoolManager) and kw["timeout"] == 10.0
    retries = kw["retries"]
    assert (retries.connect, retries.read, retries.status, retries.redirect) == (0, 0, 0, 3)


def test_read_url_ok(server):
    response = O.readUrl(url(server, "/ok"))
    assert (response.status, response.data) == (200, b"hello")


def test_status_other_than_200(server):
    with pytest.raises(O.RequestException) as info:
        O.readUrl(url(server, "/missing"))
    assert str(info.value) == "404 Not Found" and info.value.code == 404
    assert isinstance(info.value, O.DriverException)
    assert O.readUrlNoException(url(server, "/missing")).status == 404
    with pytest.raises(O.RequestException) as info:
        O.postUrl(url(server, "/created"))
    assert info.value.code == 204
    assert O.postUrlNoException(url(server, "/created")).status == 204


def test_method_and_request_arguments_pass_through(server):
    assert O.readUrl(url(server, "/echo"), "PUT", body=b"x=1").data == b"PUT None x=1"
    response = O.postUrl(url(server, "/echo"), body=b"a", headers={"X-Test": "7"})
    assert response.data == b"POST 7 a"
    with pytest.raises(TypeError):
        O.postUrl(url(server, "/echo"), method="GET")
    with pytest.raises(TypeError):
        O.readUrl(url(server, "/echo"), "GET", "extra")


def test_redirects(server):
    assert O.readUrl(url(server, "/redirect/3")).data == b"arrived"
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        O.readUrl(url(server, "/redirect/4"))


def test_no_second_attempt_after_a_timeout(server):
    with pytest.raises(urllib3.exceptions.HTTPError):
        O.readUrlNoException(url(server, "/slow"), timeout=0.3)
    assert server.hits["/slow"] == 1


def test_refused_connection():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        O.readUrl("http://127.0.0.1:%d/" % port)


def test_status_check_uses_the_module_level_reader(monkeypatch):
    Response = collections.namedtuple("Response", "status reason")
    calls = []

    def reader(url, method="GET", **kw):
        calls.append((url, method, kw))
        return Response(201, "Created")

    monkeypatch.setattr(O, "readUrlNoException", reader)
    with pytest.raises(O.RequestException, match="^201 Created$"):
        O.postUrl("http://127.0.0.1/x", body=b"1")
    assert calls == [("http://127.0.0.1/x", "POST", {"body": b"1"})]
