"""The exceptions of qvtof: one class per SDK result code, all under :class:`Error`."""

from __future__ import annotations

import builtins

__all__ = [
    "Error",
    "CanceledError",
    "EndOfStream",
    "InvalidArgumentError",
    "OutOfRangeError",
    "InvalidParameterError",
    "InvalidStateError",
    "NotFoundError",
    "TimeoutError",
    "NoDataError",
    "FullError",
    "NotSupportedError",
    "FailedError",
    "error_for",
]


class Error(Exception):
    """A failure reported by the SDK.

    ``code`` is the SDK's result code (an int, e.g. 8 for RES_TIMEOUT), ``name`` its symbolic
    name and ``message`` what failed. The SDK also logs the details to standard error.
    """

    code: int = 12
    name: str = "RES_FAILED"

    def __init__(self, message: str, code: int | None = None) -> None:
        super().__init__(message)
        self.message = message
        if code is not None:
            self.code = code

    def __str__(self) -> str:
        return f"{self.message} [{self.name}]"


class CanceledError(Error):
    """A waiting call was cancelled, or the pipeline was shut down (RES_CANCELED)."""

    code, name = 1, "RES_CANCELED"


class EndOfStream(Error):
    """A recording played to its end (RES_END); iteration stops on it."""

    code, name = 2, "RES_END"


class InvalidArgumentError(Error, ValueError):
    """A missing or unusable argument (RES_INVALID_ARG)."""

    code, name = 3, "RES_INVALID_ARG"


class OutOfRangeError(Error, ValueError):
    """A value outside its allowed range or set (RES_OUT_OF_RANGE)."""

    code, name = 4, "RES_OUT_OF_RANGE"


class InvalidParameterError(Error, ValueError):
    """A parameter whose content the SDK does not accept (RES_INVALID_PARAM)."""

    code, name = 5, "RES_INVALID_PARAM"


class InvalidStateError(Error):
    """Not allowed in the current state, e.g. a setting refused while capturing (RES_INVALID_STATE)."""

    code, name = 6, "RES_INVALID_STATE"


class NotFoundError(Error):
    """A device, recording, file or frame that is not there (RES_NOT_FOUND)."""

    code, name = 7, "RES_NOT_FOUND"


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 - mirrors the builtin on purpose
    """No frame within the time asked for, or the camera keeps timing out (RES_TIMEOUT)."""

    code, name = 8, "RES_TIMEOUT"


class NoDataError(Error):
    """Nothing to take: a buffer is too short, or nothing was there (RES_NO_DATA)."""

    code, name = 9, "RES_NO_DATA"


class FullError(Error):
    """No room left, e.g. on the disk a recording goes to (RES_FULL)."""

    code, name = 10, "RES_FULL"


class NotSupportedError(Error):
    """The device, firmware or mode does not offer it, e.g. a camera setting on a recording (RES_NOT_SUPPORTED)."""

    code, name = 11, "RES_NOT_SUPPORTED"


class FailedError(Error):
    """Input/output, memory or device failure (RES_FAILED)."""

    code, name = 12, "RES_FAILED"


_BY_CODE = {
    cls.code: cls
    for cls in (
        CanceledError,
        EndOfStream,
        InvalidArgumentError,
        OutOfRangeError,
        InvalidParameterError,
        InvalidStateError,
        NotFoundError,
        TimeoutError,
        NoDataError,
        FullError,
        NotSupportedError,
        FailedError,
    )
}


def error_for(code: int, message: str) -> Error:
    """The exception for SDK result ``code`` with ``message``."""
    cls = _BY_CODE.get(code)
    if cls is None:
        err = Error(message, code)
        err.name = f"RES_? ({code})"
        return err
    return cls(message)
