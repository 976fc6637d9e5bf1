"""ErrorHandler: error texts, last error, stack, modes and the IO-Link fallback text."""
import pytest

from brevant.base import Ostrel as O


class Plain:
    """An object with neither message nor args."""


@pytest.fixture
def handler():
    return O.ErrorHandler("lastError", O.Logger(0))


@pytest.mark.parametrize("error, errInfo, text, last, code", [
    (O.DriverException("Timeout"), None, "Timeout", "Timeout", -1),
    (O.TalvoxException("Timeout", 5), None, "Timeout (error code 5)", "Timeout", 5),
    (O.TalvoxException("Timeout", 5), "port 2", "Timeout (error code 5) [port 2]", "Timeout", 5),
    (O.DriverException("Timeout"), 0, "Timeout", "Timeout", -1),
    (O.TalvoxException("x", None), None, "x", "x", -1),
    (OSError(2, "No such file"), None, "No such file (2)", "No such file", -1),
    (SyntaxError("bad", ("f.py", 3, 4, "x y")), None, 'bad: File "f.py", line 3, col 4: x y',
     ("f.py", 3, 4, "x y"), -1),
    (Exception("a", "b", "c"), None, "a b c", "a b c", -1),
    (Exception("ends in blanks  "), None, "ends in blanks", "ends in blanks", -1),
    (Exception(), None, "", "", -1),
    (Plain(), None, "DANGEROUS", "DANGEROUS", -1),
    # A message that is not text is logged and stacked by its text form.
    (O.TalvoxException(None), "info", "None [info]", None, -1),
])
def test_error_texts(handler, error, errInfo, text, last, code):
    handler.handleError(error, errInfo=errInfo)
    assert handler.getErrorList() == [text]
    assert handler.getLastError() == last
    assert handler.getLastErrorCode() == code


def test_clear_and_stack_bound(handler):
    assert (handler.getLastError(), handler.getLastErrorCode()) == ("", 0)
    for i in range(101):
        handler.handleError(Exception(str(i)))
    stack = handler.getErrorList()
    assert len(stack) == 100 and stack[0] == "1" and stack[-1] == "100"
    assert handler.getErrorList() is stack
    handler.clearLastError()
    assert (handler.getLastError(), handler.getLastErrorCode()) == ("", 0)
    assert len(stack) == 100
    # A lower bound does not shorten the stack: one in, one out.
    handler.maxStackLength = 10
    handler.handleError(Exception("x"))
    assert len(stack) == 100 and stack[-1] == "x"


@pytest.mark.parametrize("own, mode, raises", [
    ("raise", None, True), ("lastError", None, False),
    ("raise", 0, False), ("raise", 2, False), ("lastError", 1, True), ("lastError", True, True),
    # Mode texts count as the mode property reads them.
    ("lastError", "raise", True), ("raise", "lastError", False),
])
def test_modes(own, mode, raises):
    handler = O.ErrorHandler(own, O.Logger(0))
    error = O.DriverException("x")
    if raises:
        with pytest.raises(O.DriverException) as info:
            handler.handleError(error, mode)
        assert info.value is error
    else:
        assert handler.handleError(error, mode) is None
    assert handler.getErrorList() == ["x"]


def test_mode_property(handler):
    assert handler.mode == "lastError"
    handler.mode = "raise"
    assert handler.mode == "raise" and handler._mode == 1
    for bad in (1, "Raise"):
        with pytest.raises(Exception) as info:
            handler.mode = bad
        assert type(info.value) is Exception and str(info.value) == "invalid mode: " + str(bad)
        assert handler.mode == "raise"
    handler._mode = 7
    assert handler.mode is None


def test_refused_settings_are_handled_not_raised_in_last_error_mode(handler):
    handler.mode = 2
    handler.logLevel = "high"
    assert handler.mode == "lastError" and handler._logger._logLevel == 0
    assert handler.getErrorList() == ["invalid mode: 2", "logLevel must be integer"]
    assert handler.getLastError() == "logLevel must be integer"
    handler.logLevel = True
    assert handler.logLevel is True


def test_constructor_refuses_invalid_mode():
    with pytest.raises(Exception, match="invalid mode: bad"):
        O.ErrorHandler("bad")


def test_default_logger_is_shared_and_silent():
    a, b = O.ErrorHandler(), O.ErrorHandler("lastError")
    assert a._logger is b._logger and isinstance(a._logger, O.Logger)
    assert a._logger._logLevel == 0
    assert vars(a).keys() == {"_mode", "maxStackLength", "_logger", "_errorStack",
                              "_lastErrorCode", "_lastError"}


def test_percent_in_error_text_is_logged_as_text(capsys):
    handler = O.ErrorHandler("raise", O.Logger(1))
    error = O.DriverException("load 100% %s")
    with pytest.raises(O.DriverException) as info:
        handler.handleError(error)
    assert info.value is error
    assert capsys.readouterr().out.endswith("] ERROR: load 100% %s\n")
    assert handler.getErrorList() == ["load 100% %s"]


@pytest.mark.parametrize("code, text", [
    (0x8011, "IO-Link error code 0x8011"), (0x11, "IO-Link error code 0x0011"),
    (0x1FFFF, "IO-Link error code 0x1FFFF"),
])
def test_get_error_msg(code, text):
    assert O.ErrorHandler.getErrorMsg(code) == text
    assert O.ErrorHandler().getErrorMsg(errCode=code) == text
