"""A seeded run of mixed calls through a fake master behind a lossy front
(`peers.lossy_front`), each outcome judged against what the fake holds and
what the link did to the call's answers, counted in a `lossy.Tally`.

A family gives a `Line`: the front's courier, the receive budget P its fates
are drawn for, the bound of the wait before a send, how its errors read
(`kind_of(error)`: "timeout", "iolink" with `code_of`, or "framing"), which
answers one request cannot be told from (`key_of(request)`), and `calls(rng)`,
the next call of the mix: a `Call` whose `run()` makes it and whose `check`
says whether the value it gave is the one the fake holds (`error`: the
IO-Link error the device answers it with, if any).

The judge, per call, from the records of the requests that came in while it
ran:
- a value must pass `check`; an IO-Link error must be the one the device
  gave the call's own request;
- a time-out only where one of the call's answers came late (later than
  `LATE` of P after its request was sent, where the line tells when, else
  after it came in) or not at all;
- an error of the line's framing only where a garbled answer came while
  the call ran (a garbled answer may carry any command);
- what an answer of the call's kind coming while it ran makes of it, where
  that answer is a duplicate's second copy, came later than the line awaits
  it (`owed_for` after its request), or belongs to a call that took such an
  answer in its place, and a garbled answer that passes the family's own
  checks, are cases no design without request ids can tell apart: counted
  as `alike`, never failed;
- the wait before each send (the call's first, and each one after an answer
  that came whole) at most `wait_bound` (plus the scheduler's `SLACK`).
"""
import dataclasses
import os
import random
import time
from typing import Any, Callable, Optional

from lossy import LossyLink, Tally

# BREVANT_LOSSY_TRACE=1: every call, its requests, fates and answers printed.
TRACE = os.environ.get("BREVANT_LOSSY_TRACE")
LATE = 0.75
STALE = 0.95
AHEAD = 0.02
SLACK = 0.12


@dataclasses.dataclass
class Call:
    name: str
    run: Callable[[], Any]
    check: Callable[[Any], bool]
    error: Optional[int] = None


@dataclasses.dataclass
class Line:
    courier: Any
    budget: float
    wait_bound: float
    calls: Callable[[random.Random], Call]
    kind_of: Callable[[BaseException], str]
    code_of: Callable[[BaseException], int] = lambda e: getattr(e, "code", None)
    key_of: Callable[[bytes], Any] = lambda request: None
    owed_for: float = 0.0
    long_range: tuple = (1.05, 1.4)
    rates: Optional[dict] = None
    # When the driver sent each request (time.monotonic()), where the line
    # can tell: a request may reach a busy fake well after its send.
    sent: Optional[list] = None


def run(line, seed, count, replay):
    """`count` calls of the mix over `line` with the link of `seed`; the tally
    (checked: fails with the seed and `replay` on any wrong outcome)."""
    rng = random.Random(seed)
    courier = line.courier
    courier.link = LossyLink(random.Random(seed * 7919 + 17), line.budget, rates=line.rates,
                             long_range=line.long_range)
    tally = Tally(seed, replay)
    try:
        for n in range(count):
            call = line.calls(rng)
            start = len(courier.answers)
            first_send = len(line.sent) if line.sent is not None else None
            t0 = time.monotonic()
            try:
                outcome, got = "value", call.run()
            except Exception as e:  # noqa: BLE001 (every outcome is judged)
                outcome, got = "error", e
            t1 = time.monotonic()
            recs = courier.answers[start:]
            sends = line.sent[first_send:] if first_send is not None else []
            judge(line, tally, "#%d %s" % (n, call.name), call, outcome, got, recs, t0, t1,
                  sends)
            if TRACE:
                print("#%d %s %s %r %s" % (n, call.name, outcome, got, [
                    (r.request.hex(), r.fate.kind if r.fate else "-", r.octets.hex(),
                     round(r.t_in - t0, 3), r.t_done and round(r.t_done - r.t_in, 3))
                    for r in recs]))
    finally:
        courier.link = None
    courier.idle()
    tally.check()
    return tally


def orphan(recs):
    """A call that may have taken another request's answer leaves its own
    answers to come while later requests wait: they are no more to be told
    apart."""
    for r in recs:
        r.orphan = True


def judge(line, tally, name, call, outcome, got, recs, t0, t1, sends=()):
    budget = line.budget
    # The driver's wait for an answer runs from its send: the request's
    # arrival at a busy fake may come well after it.
    sent = [min(r.t_in, t) for r, t in zip(recs, sends)] + [r.t_in for r in recs[len(sends):]]
    # ... and ends when the answer has been written whole (a busy machine
    # may hold the fake up between the two).
    late = any(r.t_sent is None or r.t_sent - t > LATE * budget
               for r, t in zip(recs, sent)) or not recs
    # What left the fake shortly before the call began may still have been
    # on its way when the call looked at the line.
    since = t0 - AHEAD
    # A garbled answer may carry any command: whoever reads it cannot tell.
    garbled = any(r.garbled and r.t_first is not None and since <= r.t_first <= t1
                  for r in line.courier.answers)
    # A call whose requests the fake had not yet read when it ended took
    # what was on the line: an answer of any kind.
    keys = {line.key_of(r.request) for r in recs}
    strays = [r for r in line.courier.answers
              if (not recs or line.key_of(r.request) in keys) and (
                  r.t_copy is not None and since <= r.t_copy <= t1
                  or r.t_done is not None and since <= r.t_done <= t1
                  and (r.t_done - r.t_in > STALE * line.owed_for or r.orphan))]
    if strays:
        orphan(recs)
    alike = strays or garbled
    why = "an answer of its kind came meanwhile, a second copy or after its time" if strays \
        else "a garbled answer passed the line's checks"
    for prev, rec in zip([None] + recs, recs):
        if prev is None:
            tally.wait(rec.t_in - t0, line.wait_bound + SLACK, name)
        elif prev.t_done is not None and prev.t_done < rec.t_in \
                and prev.t_done - prev.t_in <= LATE * budget:
            tally.wait(rec.t_in - prev.t_done, line.wait_bound + SLACK, name)
    fates = ",".join("%s@%.3f%s" % (r.fate.kind if r.fate else "-", r.t_in - t0,
                                     "" if r.t_done is None else "+%.3f" % (r.t_done - r.t_in))
                     for r in recs) + " in %.3f s" % (t1 - t0)
    if outcome == "value":
        if call.error is None and call.check(got):
            tally.right(name)
        elif alike:
            tally.alike(name, "%r (%s)" % (got, why))
        else:
            tally.wrong(name, "%r; device error %s expected; fates %s"
                        % (got, call.error, fates))
        return
    kind = line.kind_of(got)
    if kind == "iolink" and call.error is not None and line.code_of(got) == call.error:
        tally.own_error(name)
    elif kind == "timeout" and late:
        tally.timeout(name)
    elif kind == "framing" and garbled:
        tally.own_error(name)
    elif alike:
        tally.alike(name, "%s: %s (%s)" % (type(got).__name__, got, why))
    else:
        tally.wrong(name, "%s: %s; fates %s" % (type(got).__name__, got, fates))
