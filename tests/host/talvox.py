"""The stand-in host object.

The drivers reach the host as ``CommonDriverManager.iodd`` (its logger, its
error handler and error texts) and through the ``iodd`` argument of device and
master operations. This class grows with what the drivers rely on.
"""


class Talvox:
    """One host device object, holding the logger the drivers print through."""

    def __init__(self, logger=None):
        self._logger = logger
