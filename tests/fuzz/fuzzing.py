"""Strategies and checks the fuzz tests share."""
from hypothesis import strategies as st

from brevant.base import Ostrel


def mutated(frames, max_size=300):
    """Random bytes, and valid frames with bytes flipped, cut, inserted or added."""
    @st.composite
    def mutate(draw):
        data = bytearray(draw(st.sampled_from(frames)))
        for _ in range(draw(st.integers(0, 4))):
            how = draw(st.sampled_from(("flip", "cut", "insert", "append", "truncate")))
            at = draw(st.integers(0, len(data)))
            if how == "flip" and data:
                data[min(at, len(data) - 1)] = draw(st.integers(0, 255))
            elif how == "cut" and data:
                del data[at:at + draw(st.integers(1, 8))]
            elif how == "insert":
                data[at:at] = draw(st.binary(min_size=1, max_size=8))
            elif how == "append":
                data += draw(st.binary(max_size=16))
            elif how == "truncate":
                del data[at:]
        return bytes(data)
    return st.one_of(st.binary(max_size=max_size), mutate())


def outcome(call, *args, allowed=()):
    """The value of `call(*args)`, or the exception it raised when that is one
    of ours (or of `allowed`, what the decoder is specified to raise); any
    other exception fails the test."""
    try:
        return call(*args)
    except (Ostrel.TalvoxException, *allowed) as e:
        return e
