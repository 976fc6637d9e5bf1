"""Stand-in for the host application's device object and its IODD model."""
from .talvox import Talvox  # noqa: F401
