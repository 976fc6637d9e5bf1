"""The ifm push listener and its subscriptions across a fork, and a stop of
the listener cut short: a child made by fork never stops its parent's
listener nor takes the parent's subscriptions off the master, holds none of
the parent's listening socket or push connections, and gets pushed events
on a listener of its own; an interrupted stop leaves no listener open."""
import os
import queue
import select
import signal
import threading
import time

import pytest

from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from test_ifm_push import (  # noqa: F401  (fixtures)
    EVENT_NODE, devices, listener_threads, pdrv, pmaster, raw_event, url_of, wait_until)


class Child:
    """A child made by fork that runs `body(say, wait)` and exits: `say(text)`
    sends a line to the parent, `wait()` blocks until the parent's `end()`.
    A child that fails says so; one that hangs is ended by its alarm."""

    def __init__(self, body):
        r, w = os.pipe()
        go_r, go_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            code = 0
            try:
                os.close(r)
                os.close(go_w)
                signal.alarm(20)
                body(lambda text: os.write(w, (text + "\n").encode()), lambda: os.read(go_r, 1))
            except BaseException as e:      # reported, never back into pytest
                try:
                    os.write(w, ("failed %r\n" % e).encode())
                except BaseException:
                    pass
                code = 1
            finally:
                os._exit(code)
        os.close(w)
        os.close(go_r)
        self.r, self.go, self.buffer = r, go_w, b""

    def said(self, limit=15):
        deadline = time.monotonic() + limit
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.r], [], [], left)[0]:
                raise AssertionError("the child said nothing")
            chunk = os.read(self.r, 4096)
            if not chunk:
                raise AssertionError("the child ended without a word")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode()

    def alive(self):
        return os.waitpid(self.pid, os.WNOHANG)[0] == 0

    def end(self):
        try:
            os.write(self.go, b"x")
        except OSError:
            pass
        deadline = time.monotonic() + 10
        while os.waitpid(self.pid, os.WNOHANG)[0] == 0:
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                break
            time.sleep(0.01)
        os.close(self.r)
        os.close(self.go)


@pytest.fixture
def child():
    made = []

    def fork(body):
        made.append(Child(body))
        return made[-1]
    yield fork
    for c in made:
        if c.go is not None:
            try:
                c.end()
            except OSError:
                pass
            c.go = None


def end(c):
    c.end()
    c.go = None


@pytest.mark.parametrize("action", ["device disconnect", "master disconnect", "base close"])
def test_a_childs_disconnect_or_close_leaves_the_parents_listener(pdrv, pmaster, devices, fake,
                                                                   child, action):
    seen = []
    pmaster.setEventCallback(0, lambda *a: seen.append(a[1]))
    thread, = listener_threads()

    def body(say, wait):
        started = time.monotonic()
        {"device disconnect": devices[0].disconnect,
         "master disconnect": lambda: pmaster.disconnect(force=True),
         "base close": pdrv.close}[action]()
        say("done %.2f" % (time.monotonic() - started))
    c = child(body)
    said, took = c.said().split()
    end(c)
    assert said == "done" and float(took) < 1.0
    assert listener_threads() == [thread]
    assert fake.subscribers(EVENT_NODE % 1) and fake.subscribers(EVENT_NODE % 3)
    fake.push_event(1, raw_event(0x1880))
    wait_until(lambda: seen == [0x1880], "the parent's callback lost its event")


class Sleeps:
    """The time module with the pauses recorded, not waited."""

    def __init__(self):
        self.slept = []

    def sleep(self, seconds):
        self.slept.append(seconds)

    def __getattr__(self, name):
        return getattr(time, name)


def test_the_parent_listens_again_at_once_while_a_child_lives(pmaster, devices, fake, child,
                                                               monkeypatch):
    seen = []
    pmaster.setEventCallback(0, lambda *a: seen.append(a[1]))
    c = child(lambda say, wait: (say("ready"), wait()))
    assert c.said() == "ready"
    clock = Sleeps()
    monkeypatch.setattr(pb, "time", clock)
    for d in devices:           # the listener stops with its last port
        d.disconnect()
    assert not listener_threads()
    devices[0].connect()
    assert c.alive()
    assert pmaster._hasEventListener(0) and len(listener_threads()) == 1
    assert clock.slept == []    # bound at the first attempt
    fake.push_event(1, raw_event(0x1881))
    wait_until(lambda: seen == [0x1881], "no event after the new start")


def test_a_child_forked_during_a_push_does_not_keep_the_masters_connection(pdrv, pmaster,
                                                                           devices, fake, child):
    """The master waits for the listener to close its connection after a
    push: the close reaches it at once, though a child made while the
    listener filed the push still lives."""
    entered, release = threading.Event(), threading.Event()
    process = pdrv._processEvent

    def held(*args, **kwargs):
        if not release.is_set():
            entered.set()
            release.wait(10)
        return process(*args, **kwargs)
    pdrv._processEvent = held
    pusher = threading.Thread(target=fake.push_event, args=(1, raw_event(0x1882)))
    pusher.start()
    try:
        assert entered.wait(10)
        c = child(lambda say, wait: (say("ready"), wait()))
        assert c.said() == "ready"
        started = time.monotonic()
        release.set()
        pusher.join(10)
        took = time.monotonic() - started
        assert c.alive()
    finally:
        release.set()
        pusher.join(10)
        del pdrv._processEvent
    assert took < 1.0       # the master's own time-out is 3 s


def test_a_child_gets_pushed_events_on_a_listener_of_its_own(pmaster, devices, fake, child):
    parent_url = url_of(pmaster)
    thread, = listener_threads()

    def body(say, wait):
        got = queue.Queue()
        dev = pv.IfmIp(pmaster, 1, None)
        dev.connect()
        pmaster.setEventCallback(1, lambda *a: got.put(a[1]))
        say("%s %s" % (url_of(pmaster), pmaster._hasEventListener(1)))
        try:
            event = got.get(timeout=10)
        except queue.Empty:
            event = None
        dev.disconnect()
        say("event %s" % event)
    c = child(body)
    url, subscribed = c.said().split()
    assert subscribed == "True" and url != parent_url
    assert [s["callback"] for s in fake.subscribers(EVENT_NODE % 2)] == [url]
    fake.push_event(2, raw_event(0x1883))
    assert c.said() == "event %d" % 0x1883
    end(c)
    # The child took its own subscription away again, and only that.
    assert not fake.subscribers(EVENT_NODE % 2)
    assert [s["callback"] for s in fake.subscribers(EVENT_NODE % 1)] == [parent_url]
    assert listener_threads() == [thread]


def descriptors():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[int(name)] = os.readlink("/proc/self/fd/" + name)
        except OSError:
            pass
    return found


@pytest.mark.parametrize("how", ["close", "forced disconnect"])
def test_a_stop_cut_in_is_alive_leaves_no_listener_open(pdrv, pmaster, devices, how):
    """A Ctrl-C as the stop asks whether the listener thread is alive: the
    thread ends all the same, closing its listening socket and selector,
    and the driver's lists no longer hold it."""
    thread, = listener_threads()
    server = thread._args[1]
    listening = descriptors()[server.fileno()]
    polls = sum(t == "anon_inode:[eventpoll]" for t in descriptors().values())
    cut = []

    def is_alive():
        if not cut:
            cut.append(True)
            raise KeyboardInterrupt
        return threading.Thread.is_alive(thread)
    thread.is_alive = is_alive
    with pytest.raises(KeyboardInterrupt):
        if how == "close":
            pdrv.close()
        else:
            pmaster.disconnect(force=True)
    assert cut
    thread.join(5)
    assert not threading.Thread.is_alive(thread)
    left = descriptors().values()
    assert listening not in left
    assert sum(t == "anon_inode:[eventpoll]" for t in left) == polls - 1
    assert thread not in pdrv._eventListenerThreads.values()
    pdrv.close()
    assert pdrv._ownListenerThreads == [] and pdrv._eventListenerThreads == {}
