"""A seeded lossy link, for fake masters of lines whose answers carry no
request id, and a tally of what the calls over it got.

The link knows nothing of any family. `LossyLink.fate()` draws, from the
test's own `random.Random(seed)`, what happens to the next answer on its way
back; the fake master applies that fate to its own bytes:

    fate = link.fate()
    for delay, piece in fate.pieces(answer):      # [] when lost
        send piece `delay` seconds from now (from the next request if held)

Fates (`KINDS`):

- `deliver`: at once, whole;
- `lose`: never;
- `short`: late, but well within the receive budget;
- `long`: later than the receive budget, and early enough to come before
  the answer would be given up for good (`long_range`, fractions of the
  budget);
- `duplicate`: at once, and a second copy `gap` seconds later;
- `split`: in pieces cut at `cuts`, `gap` seconds apart, the whole of it
  within the budget;
- `garble`: whole and at once, with the octets at the offsets `garble`
  XORed with their masks; `pieces(answer, region)` keeps the damage inside
  the region the family can tell from a good answer (its framing, its
  checksum), so that a garbled answer never passes for a right one on a
  line that cannot tell;
- `hold`: not before the next request comes (the fake sends it just before
  that request's answer); `pieces` gives it as `deliver` would.

`Fate.came_in_time` says whether the answer as the master meant it arrived
whole and readable within the receive budget (`came_in_time_as_datagrams()`
on a datagram line, where pieces are never joined): only where it did not
may its call end in a time-out. A call whose answer came in time is owed its value,
or its own error.

`Tally` counts what each call got: `right` (its value or confirmation),
`own_error` (the error its own request earned), `timeout` (where its answer
came late or never), `alike` (a case no design without request ids can tell
apart, counted and shown, never failed), and `wrong` (anything else: a
failure). `Tally.check()` fails with the seed, the first wrong outcomes and
the command that replays the run (`replay()`: every setting the run used).
`seeds()` and `calls()` read the seeds and the number of calls per seed from
the environment, so that a long run goes through the same test
(`BREVANT_LOSSY_SEEDS="1-500"`, `BREVANT_LOSSY_CALLS`).
"""
import collections
import dataclasses
import os

KINDS = ("deliver", "lose", "short", "long", "duplicate", "split", "garble", "hold")

# Fates of an answer on its way back, in parts of a hundred (deliver takes
# what the others leave).
DEFAULT_RATES = {"lose": 6, "short": 8, "long": 5, "duplicate": 6, "split": 6, "garble": 4,
                 "hold": 4}


@dataclasses.dataclass
class Fate:
    kind: str
    delay: float = 0.0          # seconds before the first piece leaves
    gap: float = 0.0            # seconds between pieces, or between two copies
    cuts: tuple = ()            # split: fractions of the answer where it is cut
    garble: tuple = ()          # (fraction of the region, XOR mask) pairs
    budget: float = 0.0         # the receive budget the fate was drawn for

    @property
    def held(self):
        return self.kind == "hold"

    @property
    def came_in_time(self):
        """Whether the answer as meant arrived whole and readable within
        the receive budget, on a line that joins pieces (a byte stream)."""
        if self.kind in ("lose", "long", "hold", "garble"):
            return False
        return self.delay + self.gap * len(self.cuts) < self.budget

    def came_in_time_as_datagrams(self):
        """The same where each piece is a datagram of its own, never joined:
        a split answer never came whole."""
        return self.kind != "split" and self.came_in_time

    def pieces(self, answer, region=None):
        """What leaves, as (seconds from now, or from the release of a held
        answer; octets), in order. `region`: (start, end) of the octets a
        garble may touch, the whole answer if not given."""
        answer = bytes(answer)
        if self.kind == "lose" or not answer:
            return []
        if self.kind == "duplicate":
            return [(self.delay, answer), (self.delay + self.gap, answer)]
        if self.kind == "split":
            offsets = sorted({min(len(answer) - 1, max(1, int(c * len(answer))))
                              for c in self.cuts}) if len(answer) > 1 else []
            bounds = [0] + offsets + [len(answer)]
            return [(self.delay + i * self.gap, answer[a:b])
                    for i, (a, b) in enumerate(zip(bounds, bounds[1:]))]
        if self.kind == "garble":
            start, end = region or (0, len(answer))
            damaged = bytearray(answer)
            for where, mask in self.garble:
                if end > start:
                    damaged[start + min(end - start - 1, int(where * (end - start)))] ^= mask
            return [(self.delay, bytes(damaged))]
        return [(self.delay, answer)]


class LossyLink:
    """Draws the fate of each answer from `rng` at `rates` (parts of a
    hundred per kind; `deliver` takes the rest). `budget` is the receive
    budget P of one answer in seconds; delays are drawn as fractions of it:
    `short_range` below it, `long_range` above it, `gap_range` between the
    copies of a duplicate (from at once to within the budget)."""

    def __init__(self, rng, budget, rates=None, short_range=(0.1, 0.6), long_range=(1.05, 1.4),
                 gap_range=(0.0, 0.5), split_gap=0.1):
        self.rng = rng
        self.budget = budget
        self.rates = dict(DEFAULT_RATES if rates is None else rates)
        unknown = set(self.rates) - set(KINDS)
        assert not unknown, "unknown fates %s" % sorted(unknown)
        assert sum(self.rates.values()) <= 100, "rates add up to more than 100"
        self.short_range, self.long_range, self.gap_range = short_range, long_range, gap_range
        self.split_gap = split_gap
        self.drawn = collections.Counter()

    def fate(self):
        roll = self.rng.uniform(0, 100)
        kind = "deliver"
        for k in KINDS[1:]:
            roll -= self.rates.get(k, 0)
            if roll < 0:
                kind = k
                break
        self.drawn[kind] += 1
        r, p = self.rng, self.budget
        if kind == "short":
            return Fate(kind, delay=r.uniform(*self.short_range) * p, budget=p)
        if kind == "long":
            return Fate(kind, delay=r.uniform(*self.long_range) * p, budget=p)
        if kind == "duplicate":
            return Fate(kind, gap=r.uniform(*self.gap_range) * p, budget=p)
        if kind == "split":
            cuts = tuple(r.random() for _ in range(r.randint(1, 3)))
            return Fate(kind, gap=self.split_gap * p / len(cuts), cuts=cuts, budget=p)
        if kind == "garble":
            return Fate(kind, garble=tuple((r.random(), r.randint(1, 255))
                                           for _ in range(r.randint(1, 2))), budget=p)
        return Fate(kind, budget=p)


OUTCOMES = ("right", "own_error", "timeout", "alike", "wrong")


class Tally:
    """What the calls of one seeded run got."""

    def __init__(self, seed, replay=None):
        self.seed = seed
        self.replay = replay        # the command line that replays this seed
        self.counts = collections.Counter()
        self.wrongs = []            # texts of the failures, in order
        self.alikes = []            # texts of the cases no design tells apart
        self.longest_wait = 0.0     # the longest wait before a send, in its bound's parts
        self.slow_waits = 0         # waits before a send past their bound

    def right(self, call=""):
        self.counts["right"] += 1

    def own_error(self, call=""):
        self.counts["own_error"] += 1

    def timeout(self, call=""):
        self.counts["timeout"] += 1

    def alike(self, call, detail=""):
        self.counts["alike"] += 1
        self.alikes.append("%s: %s" % (call, detail))

    def wrong(self, call, detail=""):
        self.counts["wrong"] += 1
        self.wrongs.append("%s: %s" % (call, detail))

    def wait(self, seconds, bound, call=""):
        """A wait before a send: past `bound` it is a failure (counted apart
        from the calls' outcomes, as `slow_waits`)."""
        if bound > 0:
            self.longest_wait = max(self.longest_wait, seconds / bound)
        if seconds > bound:
            self.slow_waits += 1
            self.wrongs.append("%s: waited %.3f s before its send, bound %.3f s" % (
                call, seconds, bound))

    @property
    def total(self):
        return sum(self.counts.values())

    def __str__(self):
        parts = ", ".join("%s %d" % (k, self.counts[k]) for k in OUTCOMES if self.counts[k])
        slow = "; %d waits past their bound" % self.slow_waits if self.slow_waits else ""
        return "seed %d: %d calls (%s); longest wait %.2f of its bound%s" % (
            self.seed, self.total, parts or "none", self.longest_wait, slow)

    def check(self):
        """Fails, with the seed and how to replay it, if any call went wrong."""
        if self.wrongs:
            shown = "\n  ".join(self.wrongs[:10])
            more = "\n  (%d more)" % (len(self.wrongs) - 10) if len(self.wrongs) > 10 else ""
            replay = "\nreplay: %s" % self.replay if self.replay else ""
            raise AssertionError("lossy link, %s\n  %s%s%s" % (self, shown, more, replay))


def seeds(default):
    """The seeds to run: `BREVANT_LOSSY_SEEDS` ("7", "1,5,9" or "1-500"), or
    `default`."""
    text = os.environ.get("BREVANT_LOSSY_SEEDS", "").strip()
    if not text:
        return list(default)
    out = []
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        out.extend(range(int(first), int(last or first) + 1))
    return out


def calls(default):
    """The number of calls per seed: `BREVANT_LOSSY_CALLS`, or `default`."""
    return int(os.environ.get("BREVANT_LOSSY_CALLS", "") or default)


def replay(seed, count, test, select=None):
    """The command that runs one seed again as it ran: its seed, its number
    of calls, the test file and the pytest selection of its line."""
    return "tools/lossy-link --seeds %d --calls %d %s%s" % (
        seed, count, test, " -k %s" % select if select else "")
