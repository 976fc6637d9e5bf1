"""The stand-in host object.

The drivers reach the host as ``CommonDriverManager.iodd`` (its logger, its
error handler and error texts) and through the ``iodd`` argument of device and
master operations. This class grows with what the drivers rely on.
"""
from brevant.base import Ostrel

from .device import DeviceHost


class Device:
    """The host's record of the device it is connected to."""

    def __init__(self, address=None):
        self._address = address


class Talvox(DeviceHost):
    """One host device object: logger, error handler, error texts and the
    port it is connected on."""

    # IO-Link error numbers and their texts, as the host's IODD model knows them.
    ERROR_TEXTS = {
        0x8011: "Index not available",
        0x8012: "Subindex not available",
        0x8023: "Access denied",
        0x8030: "Parameter value out of range",
    }

    def __init__(self, logger=None, errorHandler=None, port=None):
        self._logger = logger if logger is not None else Ostrel.Logger(0)
        self._errorHandler = errorHandler if errorHandler is not None \
            else Ostrel.ErrorHandler("raise", self._logger)
        # (master address, port number) once connected.
        self._port = port
        self._device = Device(port[0] if port else None)

    def _getErrorText(self, code):
        return self.ERROR_TEXTS.get(code, Ostrel.ErrorHandler.getErrorMsg(code))

    def _getError(self, text):
        for code, known in self.ERROR_TEXTS.items():
            if known == text:
                return code
        raise Ostrel.TalvoxException("Unknown error text: " + text)
