"""Options and threads of the Turck master drivers under test."""
import threading

# Short waits, so that a silent master costs little; no event polling unless
# a test asks for it.
FAST = {"tcpTimeout": 0.3, "receiveRetries": 3, "eventCheckPeriod": 0}


def general(**options):
    """Master-driver options: `FAST`, with `options` over it."""
    return {"general": dict(FAST, **options)}


def turck_threads():
    """The keep-alive and event-timer threads of Turck masters now alive."""
    return [t for t in threading.enumerate()
            if t.name == "connection timer" or t.name.startswith("EventTimer (Turck")]
