"""qvtof: the QV USB time-of-flight depth camera from Python.

Cameras, recordings, the SDK's stage pipeline (filters, lens correction, point clouds,
recording) and lens processing, with frames as NumPy arrays that view the SDK's own buffers::

    import qvtof
    with qvtof.Camera(0) as cam:
        cam.start()
        for frame in cam:
            print(frame.counter, frame.depth.mean())

Every SDK failure raises a :class:`qvtof.Error` subclass carrying the SDK's result code.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import enum
import json
import operator
import os
import time
from collections.abc import Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any, NamedTuple, Union, overload

import numpy as np

from . import _qvtof
from ._errors import (
    CanceledError,
    EndOfStream,
    Error,
    FailedError,
    FullError,
    InvalidArgumentError,
    InvalidParameterError,
    InvalidStateError,
    NoDataError,
    NotFoundError,
    NotSupportedError,
    OutOfRangeError,
    TimeoutError,
)

__version__: str = _qvtof.__version__

__all__ = [
    "Camera",
    "CanceledError",
    "DeviceInfo",
    "EndOfStream",
    "Error",
    "FailedError",
    "Fov",
    "Frame",
    "FullError",
    "ImageFormat",
    "InterferenceSuppression",
    "InvalidArgumentError",
    "InvalidParameterError",
    "InvalidStateError",
    "Lens",
    "LensInfo",
    "Mode",
    "NoDataError",
    "NotFoundError",
    "NotSupportedError",
    "OutOfRangeError",
    "Output",
    "Pipeline",
    "PlayState",
    "PlaybackStatus",
    "PointCloud",
    "PostFilters",
    "Range",
    "Recording",
    "TimeoutError",
    "Trigger",
    "World",
    "list_cameras",
    "record",
]

PathLike = Union[str, "os.PathLike[str]"]

#: Names of the six image slots of a frame, in slot order.
SLOTS = ("depth", "ir", "raw1", "raw2", "raw3", "raw4")



def _real(value: Any, name: str) -> float:
    """A finite real number (int, float or NumPy's; not a bool or a string)."""
    if isinstance(value, (bool, np.bool_, str, bytes)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}") from None
    except OverflowError:
        raise ValueError(f"{name} is out of range: {value}") from None
    if v != v or v in (float("inf"), float("-inf")):
        raise ValueError(f"{name} must be finite, not {value}")
    return v

# ---------------------------------------------------------------------------------------------
# Enumerations and records


class Output(enum.IntEnum):
    """Which images a camera delivers."""

    DEPTH = 0
    IR = 1
    DEPTH_IR = 2
    DEPTH_IR_RAW = 3
    RAW = 4


class Trigger(enum.IntEnum):
    """External trigger role of a camera."""

    STANDALONE = 1
    SLAVE = 2
    MASTER = 3


class PlayState(enum.IntEnum):
    """State of a playback."""

    STOP = 0
    NORMAL = 1
    PAUSE = 2
    FAST = 3
    SLOW = 4


@dataclasses.dataclass(frozen=True)
class Range:
    """A setting with its allowed range: ``value`` lies from ``min`` to ``max``."""

    min: int
    max: int
    value: int


@dataclasses.dataclass(frozen=True)
class DeviceInfo:
    """Identity of a device. Versions are (major, minor, revision)."""

    hw_kind: int
    serial_no: int
    map_version: tuple[int, int, int]
    firmware_version: tuple[int, int, int]
    adjust_no: int
    ld_wave: int
    ld_enable: int
    correct_calib: int


@dataclasses.dataclass(frozen=True)
class Fov:
    """Field of view in degrees."""

    horizontal: float
    vertical: float


@dataclasses.dataclass(frozen=True)
class LensInfo:
    """Lens parameters of the current mode, in the camera's own (fixed-point) forms."""

    sensor_width: int
    sensor_height: int
    focal_length_raw: int  # pixels, 12 integer and 20 fraction bits
    thin_w: int
    thin_h: int
    crop_x: int
    crop_y: int
    corrected: bool  # the camera corrects distortion itself
    distortion_raw: tuple[int, ...]
    lens_calib: int

    @property
    def focal_length(self) -> float:
        """Focal length in pixels."""
        return self.focal_length_raw / float(1 << 20)


@dataclasses.dataclass(frozen=True)
class Mode:
    """One camera mode: its measuring range (mm), frame rate (fps) and the outputs it offers."""

    id: int
    description: str
    outputs: tuple[Output, ...]
    range: tuple[int, int]
    fps: float
    thin_w: int
    thin_h: int
    crop_x: int
    crop_y: int
    light_times_adjustable: bool
    range_calib: int


@dataclasses.dataclass(frozen=True)
class ImageFormat:
    """Size and active area of one image slot."""

    width: int
    height: int
    active_x: int
    active_y: int
    active_width: int
    active_height: int


@dataclasses.dataclass(frozen=True)
class PostFilters:
    """Filters the camera (or the recorded pipeline) already applied."""

    median: bool
    bilateral: bool
    flying_pixel: bool


@dataclasses.dataclass(frozen=True)
class InterferenceSuppression:
    """Interference suppression: ``mode`` 0 off, 1 manual, 2 automatic, with its four settings.

    To change it, assign a modified copy: ``cam.interference_suppression =
    dataclasses.replace(cam.interference_suppression, mode=1)``; the ``value`` of each range is
    what is set.
    """

    mode: int
    manual: Range
    auto1: Range
    auto2: Range
    auto3: Range


@dataclasses.dataclass(frozen=True)
class PlaybackStatus:
    """Where a playback is: state, playing rate (fps), whether a speed step is possible, position."""

    state: PlayState
    fps: float
    can_slower: bool
    can_faster: bool
    position: int
    total: int


@dataclasses.dataclass(frozen=True)
class World:
    """Placement of world coordinates: the camera frame rotated by ``rotation`` degrees about x, y
    and z (in that order) and shifted by ``offset`` millimetres (each -32768 to 32767)."""

    offset: tuple[int, int, int] = (0, 0, 0)
    rotation: tuple[float, float, float] = (0.0, 0.0, 0.0)


class PointCloud(NamedTuple):
    """Points of a depth image: ``points`` (N, 3) float32 in millimetres (x right, y up, z along
    the optical axis; C-contiguous, coordinates 0 where there is no depth), ``valid`` (N,) bool,
    False for pixels without depth."""

    points: np.ndarray
    valid: np.ndarray


def _range(d: Mapping[str, int]) -> Range:
    return Range(d["min"], d["max"], d["value"])


def _mode(d: Mapping[str, Any]) -> Mode:
    outs = tuple(Output(o) for o in d["outputs"])
    return Mode(
        d["id"], d["description"], outs, tuple(d["range"]), d["fps_raw"] / 100.0, d["thin_w"], d["thin_h"],
        d["crop_x"], d["crop_y"], d["light_times_adjustable"], d["range_calib"],
    )


def _formats(raw: Sequence[Mapping[str, int] | None]) -> dict[str, ImageFormat]:
    return {SLOTS[k]: ImageFormat(**f) for k, f in enumerate(raw) if f is not None}


def _world(world: World | tuple | Mapping | None) -> World | None:
    if world is None or isinstance(world, World):
        return world
    if isinstance(world, Mapping):
        return World(**world)
    offset, rotation = world
    return World(tuple(offset), tuple(rotation))


# ---------------------------------------------------------------------------------------------
# Frames

Frame = _qvtof.Frame
Frame.__doc__ = """One frame of a camera, recording or pipeline.

``depth``, ``ir`` (None when the frame has no IR) and each array of ``raw`` are
``numpy.uint16`` arrays of shape (height, width) that view the SDK's buffer without a copy;
the frame's memory lives as long as any of its arrays (also after the camera is closed).
``points`` ((N, 3) float32, millimetres, a view) and ``valid`` ((N,) bool) are there when the
pipeline's lens stage built a point cloud, else None.

Information: ``counter`` (the camera's frame counter), ``timestamp`` (capture time, an aware
``datetime`` in UTC, None when a damaged frame's time is no date; ``timestamp_ns`` the same in
nanoseconds), ``temperature`` (the sensor's
temperature word), ``light_times``, ``dropped`` (frames were lost before this one, or a playback
jumped to it), ``undistorted``, ``fps`` (measured rate or None), ``position`` (index in the
recording played, None for a live camera). ``copy()`` returns a frame with memory of its own.
"""


# What help(qvtof.Frame) says of each of the module's attributes.
_FRAME_DOCS = {
    "depth": "Depth in millimetres, numpy.uint16 (height, width), a view of the SDK's buffer; None without depth.",
    "ir": "IR intensity, numpy.uint16 (height, width), a view of the SDK's buffer; None without IR.",
    "raw": "The raw groups present, each numpy.uint16 (height, width), views of the SDK's buffers.",
    "points": "Points (N, 3) float32 in millimetres from the lens stage, a view; None without it.",
    "valid": "(N,) bool: which points have depth; None without the lens stage.",
    "counter": "The camera's frame counter.",
    "timestamp_ns": "Capture time in nanoseconds since the epoch (UTC).",
    "temperature": "The sensor's temperature word.",
    "light_times": "Light emission count of the frame.",
    "dropped": "Whether frames were lost before this one (or a playback jumped to it).",
    "undistorted": "Whether depth and IR are distortion-corrected.",
    "position": "Index of the frame in the recording played; None for a live camera.",
    "in_pool": "Whether the samples are still the SDK's frame pool's (see Camera.read).",
    "fps_raw": "Measured rate in hundredths of a frame per second, 0xFFFF when not measured yet.",
}
for _name, _doc in _FRAME_DOCS.items():
    setattr(Frame, _name, property(getattr(Frame, _name).fget, doc=_doc))
_copy_frame = Frame.copy


def _frame_copy(self: Frame) -> Frame:
    """A frame with memory of its own holding the same samples and information."""
    return _copy_frame(self)


Frame.copy = _frame_copy
_frame_slot = Frame.slot


def _slot(self: Frame, kind: int) -> np.ndarray | None:
    """The image of slot ``kind`` (0 depth, 1 IR, 2 to 5 the raw groups) as a view, None when
    the frame has none."""
    return _frame_slot(self, kind)


Frame.slot = _slot

def _timestamp(self: Any) -> _dt.datetime | None:
    ns = self.timestamp_ns
    try:
        return _dt.datetime.fromtimestamp(ns // 1_000_000_000, tz=_dt.timezone.utc) + _dt.timedelta(
            microseconds=(ns % 1_000_000_000) // 1000
        )
    except (OverflowError, ValueError, OSError):
        return None  # no date: a damaged information line


def _fps(self: Any) -> float | None:
    raw = self.fps_raw
    return None if raw == 0xFFFF else raw / 100.0


def _frame_repr(self: Any) -> str:
    shape = None if self.depth is None else self.depth.shape
    return f"<qvtof.Frame counter={self.counter} depth={shape} dropped={self.dropped}>"


Frame.timestamp = property(
    _timestamp, doc="Capture time as an aware datetime (UTC); None when the frame's time is no date."
)
Frame.fps = property(_fps, doc="Measured frame rate in frames per second, None when not measured yet.")
Frame.__repr__ = _frame_repr


def list_cameras() -> list[tuple[int, str]]:
    """The connected USB cameras as ``(id, name)`` pairs; the virtual camera when the environment
    variable ``QVTOF_EMULATOR`` is set (e.g. ``QVTOF_EMULATOR=1``)."""
    return [(int(i), str(n)) for i, n in _qvtof.list_cameras()]


# ---------------------------------------------------------------------------------------------
# Streams: cameras and pipelines


class _Streaming:
    """What a camera and a pipeline share: start, stop, read, iteration and the device's
    properties."""

    _stream: Any
    _path: Path | None
    _id: int

    # -- life cycle --

    def start(self) -> None:
        """Starts streaming (nothing happens when it already streams)."""
        self._live().start()

    def stop(self) -> None:
        """Stops streaming. Frames still alive keep their samples (moved out of the pool)."""
        self._live().stop()

    def close(self) -> None:
        """Stops and closes the device; frames still alive keep their samples. Idempotent."""
        stream, self._stream = self._stream, None
        if stream is not None:
            stream.close()

    @property
    def closed(self) -> bool:
        """Whether close() ran."""
        return self._stream is None

    @property
    def streaming(self) -> bool:
        """Whether start() ran and stop() did not since."""
        return self._stream is not None and self._stream.is_capturing

    def __enter__(self):
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def _live(self) -> Any:
        if self._stream is None:
            raise InvalidStateError(f"{type(self).__name__} is closed")
        return self._stream

    # -- frames --

    def read(self, timeout: float | None = 1.0) -> Frame:
        """The next frame, waiting at most ``timeout`` seconds (None: as long as it takes).

        Raises :class:`TimeoutError` when no frame came in time, :class:`EndOfStream` at the end of
        a recording, :class:`InvalidStateError` before start(). Ctrl+C interrupts the wait with
        KeyboardInterrupt; other Python threads run while it waits.

        Frames a program keeps do not starve the camera: a frame stays in the SDK's frame pool
        (viewed without a copy) while it is among the last two frames still alive; an older frame
        that is still alive is moved out of the pool at the next read (its arrays keep their
        memory and contents, the pool takes new memory), so reading never runs out of frames.

        A program that reads more slowly than the camera delivers misses frames: the SDK keeps
        a few waiting and drops the rest, and the next frame read then has ``dropped`` set.
        """
        return self._live().read(timeout)

    def __iter__(self) -> Iterator[Frame]:
        """Frames until the end of a recording (starting the stream if needed)."""
        stream = self._live()
        if not stream.is_capturing:
            stream.start()
        while True:
            try:
                frame = stream.read(None)
            except EndOfStream:
                return
            yield frame

    # -- properties --

    def _get(self, name: str) -> Any:
        return self._live().get(name)

    def _set(self, name: str, value: Any = None) -> None:
        self._live().set(name, value)

    @property
    def is_playback(self) -> bool:
        """Whether the device is a recording played back."""
        return self._path is not None

    @property
    def device_info(self) -> DeviceInfo:
        """Identity of the device."""
        return DeviceInfo(**self._get("device_info"))

    @property
    def fov(self) -> Fov:
        """Field of view in degrees."""
        h, v = self._get("fov")
        return Fov(h / 100.0, v / 100.0)

    @property
    def lens(self) -> LensInfo:
        """Lens parameters of the current mode."""
        return LensInfo(**self._get("lens"))

    @property
    def modes(self) -> list[Mode]:
        """Every mode the device offers."""
        return [_mode(m) for m in self._get("modes")]

    @property
    def mode(self) -> int:
        """Id of the current mode; settable while not streaming."""
        return self._get("mode")

    @mode.setter
    def mode(self, value: int) -> None:
        self._set("mode", value)

    @property
    def current_mode(self) -> Mode:
        """The current mode's description."""
        mode = self.mode
        return next(m for m in self.modes if m.id == mode)

    @property
    def output(self) -> Output:
        """The images delivered; settable while not streaming (USB cameras), among
        ``current_mode.outputs``."""
        return Output(self._get("output"))

    @output.setter
    def output(self, value: Output | int) -> None:
        self._set("output", operator.index(value))

    @property
    def image_formats(self) -> dict[str, ImageFormat]:
        """Format of each used image slot, by slot name ("depth", "ir", "raw1" to "raw4")."""
        return _formats(self._get("image_formats"))

    @property
    def post_filters(self) -> PostFilters:
        """Filters applied before frames reach the pipeline."""
        return PostFilters(**self._get("post_filters"))

    @property
    def light_times(self) -> Range:
        """Light times with their range; assign an int to set (also while streaming)."""
        return _range(self._get("light_times"))

    @light_times.setter
    def light_times(self, value: int) -> None:
        self._set("light_times", value)

    @property
    def auto_exposure(self) -> bool:
        """Automatic exposure on; settable while not streaming."""
        return self._get("auto_exposure")

    @auto_exposure.setter
    def auto_exposure(self, value: bool) -> None:
        self._set("auto_exposure", value)

    @property
    def auto_exposure_interval(self) -> Range:
        """Interval of the automatic exposure; assign an int to set (while not streaming)."""
        return _range(self._get("auto_exposure_interval"))

    @auto_exposure_interval.setter
    def auto_exposure_interval(self, value: int) -> None:
        self._set("auto_exposure_interval", value)

    @property
    def raw_saturation_threshold(self) -> Range:
        """Raw saturation threshold; assign an int to set (also while streaming)."""
        return _range(self._get("raw_saturation_threshold"))

    @raw_saturation_threshold.setter
    def raw_saturation_threshold(self, value: int) -> None:
        self._set("raw_saturation_threshold", value)

    @property
    def ir_dark_threshold(self) -> Range:
        """IR dark threshold; assign an int to set (also while streaming)."""
        return _range(self._get("ir_dark_threshold"))

    @ir_dark_threshold.setter
    def ir_dark_threshold(self, value: int) -> None:
        self._set("ir_dark_threshold", value)

    @property
    def external_trigger(self) -> Trigger:
        """External trigger role; settable while not streaming."""
        return Trigger(self._get("external_trigger"))

    @external_trigger.setter
    def external_trigger(self, value: Trigger | int) -> None:
        self._set("external_trigger", int(value))

    @property
    def external_trigger_offset(self) -> float:
        """External trigger offset in microseconds, 0.0 to 25.5 in steps of 0.1; settable while
        not streaming."""
        return self._get("external_trigger_offset") / 10.0

    @external_trigger_offset.setter
    def external_trigger_offset(self, value: float) -> None:
        tenths = round(_real(value, "external_trigger_offset") * 10.0)
        if not 0 <= tenths <= 255:
            raise ValueError(f"external_trigger_offset must be from 0.0 to 25.5 us, not {value}")
        self._set("external_trigger_offset", tenths)

    @property
    def interference_suppression(self) -> InterferenceSuppression:
        """Interference suppression; assign an :class:`InterferenceSuppression` to set."""
        d = self._get("interference_suppression")
        return InterferenceSuppression(
            d["mode"], _range(d["manual"]), _range(d["auto1"]), _range(d["auto2"]), _range(d["auto3"])
        )

    @interference_suppression.setter
    def interference_suppression(self, value: InterferenceSuppression) -> None:
        if not isinstance(value, InterferenceSuppression):
            raise TypeError("interference_suppression takes an InterferenceSuppression")
        self._set(
            "interference_suppression",
            (value.mode, value.manual.value, value.auto1.value, value.auto2.value, value.auto3.value),
        )

    # -- playback --

    @property
    def status(self) -> PlaybackStatus:
        """Playback state, rate and position (recordings only)."""
        state, fps, slower, faster = self._get("play_status")
        position, total = self._get("play_time")
        return PlaybackStatus(PlayState(state), fps / 100.0, slower, faster, position, total)

    def pause(self) -> None:
        """Pauses a playing recording, or resumes a paused one."""
        self._set("pause")

    def faster(self) -> None:
        """One speed step faster (OutOfRangeError beyond the player's range)."""
        self._set("faster")

    def slower(self) -> None:
        """One speed step slower (OutOfRangeError beyond the player's range)."""
        self._set("slower")

    def jump(self, frames: int) -> None:
        """Jumps ``frames`` frames forward (negative: back), within the recording."""
        if frames >= 0:
            self._set("jump_forward", operator.index(frames))
        else:
            self._set("jump_back", -operator.index(frames))

    def seek(self, seconds: float) -> None:
        """Goes to ``seconds`` from the start of the recording (at its recorded rate)."""
        seconds = _real(seconds, "seconds")
        if seconds < 0:
            raise ValueError("seconds must be >= 0")
        self._set("play_time", min(int(round(seconds * self.current_mode.fps)), 0xFFFFFFFF))

    def _lens_description(self) -> tuple[dict, tuple[int, int], dict]:
        formats = self._get("image_formats")
        depth = formats[0] or formats[1]
        if depth is None:
            raise InvalidStateError("the device delivers no depth or IR image")
        return self._get("lens"), self._get("fov"), depth


def _check_recording(path: Path) -> None:
    # The player accepts a damaged recording when it opens and fails only when it plays: the
    # recording is checked at once instead.
    if not path.is_dir():
        raise NotFoundError(f"opening the recording {path} failed: no such directory")
    _qvtof.open_recording(str(path))


class Camera(_Streaming):
    """A USB camera (``Camera(id)``, ids from :func:`list_cameras`) or a recording played back as
    a camera (``Camera.playback(path)``); a context manager that closes on exit.

    A camera runs the SDK's pipeline with no stage of its own; :class:`Pipeline` adds stages.
    """

    def __init__(self, id: int = 0) -> None:  # noqa: A002 - the SDK's name
        self._stream = None
        self._path = None
        self._id = int(id)
        self._stream = _qvtof.open_stream(id=self._id)

    @classmethod
    def playback(cls, path: PathLike) -> "Camera":
        """Opens the recording directory ``path`` as a camera, played at its recorded rate."""
        self = cls.__new__(cls)
        self._stream = None
        self._id = 0
        self._path = Path(path)
        _check_recording(self._path)
        self._stream = _qvtof.open_stream(path=str(self._path))
        return self

    def __repr__(self) -> str:
        what = f"playback {str(self._path)!r}" if self._path else f"id={self._id}"
        return f"<qvtof.Camera {what}{' closed' if self.closed else ''}>"


_FILTER_DEFAULTS = {
    "median": {"size": 3},
    "bilateral": {"size": 3, "sigma_depth": 500.0, "sigma_ir": 100.0, "sigma_space": 1.0},
    "flying_pixel": {"size": 3, "threshold": 130, "relative": True, "fast": True},
}


def _filter_params(filters: Iterable[str] | Mapping[str, Mapping[str, Any] | None]) -> tuple[set[str], dict]:
    chosen: dict[str, dict[str, Any]] = {}
    items = filters.items() if isinstance(filters, Mapping) else ((name, None) for name in filters)
    for name, params in items:
        if name not in _FILTER_DEFAULTS:
            raise ValueError(f"unknown filter {name!r}: median, bilateral or flying_pixel")
        merged = dict(_FILTER_DEFAULTS[name])
        for key, value in (params or {}).items():
            if key not in merged:
                raise ValueError(f"unknown parameter {key!r} of filter {name!r}: {', '.join(merged)}")
            merged[key] = value
        chosen[name] = merged
    p = {name: dict(_FILTER_DEFAULTS[name], **chosen.get(name, {})) for name in _FILTER_DEFAULTS}
    prm = {
        "median_ksize": p["median"]["size"],
        "bilateral_ksize": p["bilateral"]["size"],
        "sigma_depth": float(p["bilateral"]["sigma_depth"]),
        "sigma_ir": float(p["bilateral"]["sigma_ir"]),
        "sigma_space": float(p["bilateral"]["sigma_space"]),
        "flying_ksize": p["flying_pixel"]["size"],
        "relative": bool(p["flying_pixel"]["relative"]),
        "threshold": p["flying_pixel"]["threshold"],
        "fast": bool(p["flying_pixel"]["fast"]),
    }
    return set(chosen), prm


class Pipeline(_Streaming):
    """The SDK's stage pipeline over a camera or a recording.

    ``source``: a USB camera id (int), a recording directory (str or path), a :class:`Recording`,
    or a :class:`Camera` (which is closed: the pipeline opens its device anew with the stages,
    keeping a USB camera's mode and output). Stages, in this order:

    - ``filters``: depth filters of libDepthFilter, names from "median", "bilateral",
      "flying_pixel", or a dict of name to parameters (median: size 3 or 5; bilateral: size,
      sigma_depth, sigma_ir, sigma_space; flying_pixel: size, threshold (mm, 0 to 8000),
      relative, fast);
    - the lens stage when ``lens`` (point clouds: frames get ``points`` and ``valid``) or
      ``undistort`` (distortion-corrected depth and IR); ``world`` (a :class:`World`) gives world
      coordinates;
    - ``record``: a directory (records until stopped: a recording played whole, a camera for at
      most an hour, room for which the disk must have) or ``(directory, frames)``; the
      recording's path is ``recording``.

    Iterating gives frames; ``close()`` and the context manager shut the pipeline down.
    """

    def __init__(
        self,
        source: int | PathLike | "Recording" | Camera,
        lens: bool = False,
        undistort: bool = False,
        world: World | None = None,
        filters: Iterable[str] | Mapping[str, Mapping[str, Any] | None] | None = None,
        record: PathLike | tuple[PathLike, int] | None = None,
        *,
        _record_seconds: float = 0.0,
    ) -> None:
        self._stream = None
        self._path = None
        self._id = 0
        keep: dict[str, Any] = {}
        if isinstance(source, Camera):
            if source._path is not None:
                self._path = source._path
            else:
                self._id = source._id
                if not source.closed:
                    keep = {"mode": source.mode, "output": source.output}
            source.close()
        elif isinstance(source, Recording):
            self._path = source.path
        elif isinstance(source, int) and not isinstance(source, bool):
            self._id = source
        elif isinstance(source, (str, os.PathLike)):
            self._path = Path(source)
        else:
            raise TypeError("source must be a camera id, a recording path, a Recording or a Camera")
        if self._path is not None:
            _check_recording(self._path)
        names, prm = _filter_params(filters) if filters else (set(), None)
        w = _world(world)
        record_dir, record_frames = None, None
        if record is not None:
            if isinstance(record, tuple):
                record_dir, record_frames = record
            else:
                record_dir = record
            record_dir = str(Path(record_dir))
        self._stream = _qvtof.open_stream(
            id=self._id,
            path=str(self._path) if self._path is not None else "",
            median="median" in names,
            bilateral="bilateral" in names,
            flying="flying_pixel" in names,
            filter_params=prm,
            lens=bool(lens) or w is not None,
            undistort=bool(undistort),
            offset=None if w is None else tuple(w.offset),
            rotation=None if w is None else tuple(w.rotation),
            record_dir=record_dir,
            record_frames=record_frames,
            record_seconds=float(_record_seconds),
        )
        try:
            for name, value in keep.items():
                if getattr(self, name) != value:
                    setattr(self, name, value)
        except Exception:
            self.close()
            raise

    @property
    def recording(self) -> Path | None:
        """Directory of the recording the record stage writes (None before it started)."""
        if self._stream is None:
            return self._recorded
        path = self._stream.record_dir
        return Path(path) if str(path) else None

    @property
    def recorded_frames(self) -> int:
        """Frames written to that recording so far."""
        return 0 if self._stream is None else self._stream.recorded_frames

    @property
    def record_done(self) -> bool:
        """Whether the record stage wrote all the frames it was asked for."""
        return self._stream is not None and self._stream.record_done

    _recorded: Path | None = None

    def close(self) -> None:
        if self._stream is not None:
            path = self._stream.record_dir
            self._recorded = Path(path) if str(path) else None
        super().close()

    def __repr__(self) -> str:
        what = f"playback {str(self._path)!r}" if self._path else f"camera {self._id}"
        return f"<qvtof.Pipeline {what}{' closed' if self.closed else ''}>"


# ---------------------------------------------------------------------------------------------
# Recordings


class Recording(Sequence):
    """A recording directory as a sequence of frames: ``len()``, indexing (negative too),
    slicing (a lazy view), iteration. Each access reads that one frame from disk.

    Raises :class:`NotFoundError` for a directory that is not a readable recording.
    """

    def __init__(self, path: PathLike) -> None:
        self.path = Path(path)
        if not self.path.is_dir():
            raise NotFoundError(f"opening the recording {self.path} failed: no such directory")
        self._file = _qvtof.open_recording(str(self.path))
        # The SDK has read it already: what it accepts (a byte-order mark too) is read here.
        try:
            with open(self.path / "RecInfo.json", encoding="utf-8-sig") as f:
                self._info = json.load(f)
        except (OSError, ValueError) as e:
            raise NotFoundError(f"opening the recording {self.path} failed: RecInfo.json: {e}") from e

    def __len__(self) -> int:
        return len(self._file)

    @overload
    def __getitem__(self, index: int) -> Frame: ...

    @overload
    def __getitem__(self, index: slice) -> "RecordingSlice": ...

    def __getitem__(self, index):
        if isinstance(index, slice):
            return RecordingSlice(self, range(len(self))[index])
        try:
            i = index.__index__()
        except AttributeError:
            raise TypeError(f"recording indices must be integers or slices, not {type(index).__name__}") from None
        n = len(self)
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError(f"frame index {index} out of range for a recording of {n} frames")
        return self._file.read(i)

    def __iter__(self) -> Iterator[Frame]:
        for i in range(len(self)):
            yield self._file.read(i)

    @property
    def info(self) -> dict[str, Any]:
        """The recording's description (its RecInfo.json) as a dict."""
        return json.loads(json.dumps(self._info))

    @property
    def fps(self) -> float:
        """Recorded frame rate, frames per second."""
        return self._file.mode["fps_raw"] / 100.0

    @property
    def duration(self) -> float:
        """Length in seconds at the recorded rate."""
        return len(self) / self.fps

    @property
    def device_info(self) -> DeviceInfo:
        return DeviceInfo(**self._file.device_info)

    @property
    def fov(self) -> Fov:
        h, v = self._file.fov
        return Fov(h / 100.0, v / 100.0)

    @property
    def lens(self) -> LensInfo:
        return LensInfo(**self._file.lens)

    @property
    def mode(self) -> Mode:
        return _mode(self._file.mode)

    @property
    def output(self) -> Output:
        return Output(self._file.output)

    @property
    def image_formats(self) -> dict[str, ImageFormat]:
        return _formats(self._file.image_formats)

    @property
    def post_filters(self) -> PostFilters:
        return PostFilters(**self._file.post_filters)

    def _lens_description(self) -> tuple[dict, tuple[int, int], dict]:
        formats = self._file.image_formats
        return self._file.lens, self._file.fov, formats[0] or formats[1]

    def __repr__(self) -> str:
        return f"<qvtof.Recording {str(self.path)!r} frames={len(self)} fps={self.fps:g}>"


class RecordingSlice(Sequence):
    """Frames of a recording selected by a slice; reads each frame when it is accessed."""

    def __init__(self, recording: Recording, indices: range) -> None:
        self.recording = recording
        self.indices = indices

    def __len__(self) -> int:
        return len(self.indices)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return RecordingSlice(self.recording, self.indices[index])
        return self.recording[self.indices[index]]

    def __iter__(self) -> Iterator[Frame]:
        for i in self.indices:
            yield self.recording[i]


def record(
    source: int | PathLike | Recording | Camera,
    directory: PathLike,
    frames: int | None = None,
    seconds: float | None = None,
) -> Path:
    """Records ``frames`` frames, or ``seconds`` seconds (whichever ends first), of ``source`` (as
    :class:`Pipeline` takes it) into a new recording under ``directory`` (created when missing),
    and returns the recording's path. A recording source may end earlier."""
    if frames is None and seconds is None:
        raise ValueError("record needs frames or seconds")
    if frames is not None and frames < 1:
        raise ValueError("frames must be at least 1")
    if seconds is not None and not _real(seconds, "seconds") > 0:
        raise ValueError("seconds must be > 0")
    # Recordings are named after the second they start in: one started within the second of an
    # earlier one in the same directory is refused, and starts again in the next second.
    for attempt in range(3):
        try:
            return _record_once(source, directory, frames, seconds)
        except InvalidParameterError:
            if attempt == 2 or not any(Path(directory).glob("Rec_*")):
                raise
            # (a little past the second: the SDK's clock is the coarse one)
            time.sleep(1.02 - time.time() % 1.0)
    raise AssertionError("unreachable")


def _record_once(source: Any, directory: PathLike, frames: int | None, seconds: float | None) -> Path:
    with Pipeline(
        source,
        record=(directory, frames) if frames is not None else directory,
        _record_seconds=seconds if frames is None else 0.0,
    ) as p:
        p.start()
        start = time.monotonic()
        while not p.record_done:
            if seconds is not None and time.monotonic() - start >= seconds:
                break
            try:
                p.read(timeout=5.0)
            except EndOfStream:
                break
        p.stop()
        path = p.recording
    if path is None:
        raise FailedError("the recording did not start")
    return path


# ---------------------------------------------------------------------------------------------
# Lens


class Lens:
    """Distortion correction and point clouds for the depth format of a device.

    ``Lens(source)`` takes the lens, field of view and depth format of a :class:`Camera`,
    :class:`Pipeline` or :class:`Recording` (or a recording's path); ``Lens(description=d)``
    takes a dict as ``Lens.description`` gives it.
    """

    def __init__(self, source: Any = None, *, description: Mapping[str, Any] | None = None) -> None:
        if description is None:
            if source is None:
                raise TypeError("Lens needs a source or a description")
            if isinstance(source, (str, os.PathLike)):
                source = Recording(source)
            if not hasattr(source, "_lens_description"):
                raise TypeError("a Lens source is a Camera, Pipeline, Recording or recording path")
            lens, fov, fmt = source._lens_description()
            description = {"lens": lens, "fov": tuple(fov), "format": fmt}
        self.description: dict[str, Any] = {
            "lens": dict(description["lens"]),
            "fov": tuple(description["fov"]),
            "format": dict(description["format"]),
        }
        d = self.description
        self._lens = _qvtof.make_lens(d["lens"], d["fov"], d["format"])

    @property
    def shape(self) -> tuple[int, int]:
        """(height, width) of the images this lens takes."""
        return (self._lens.height, self._lens.width)

    def undistort(self, image: np.ndarray, depth: bool = True) -> np.ndarray:
        """A distortion-corrected copy of a uint16 image of ``shape``; pixels without a source get
        65535 for depth (``depth=True``) and 0 for IR."""
        return self._lens.undistort(image, depth)

    def point_cloud(self, depth: np.ndarray, world: World | None = None) -> PointCloud:
        """The point cloud of a distortion-free uint16 depth image of ``shape``, in camera
        coordinates or, with ``world``, in world coordinates."""
        w = _world(world)
        if w is None:
            pts, valid = self._lens.point_cloud(depth)
        else:
            pts, valid = self._lens.point_cloud(depth, tuple(w.offset), tuple(w.rotation))
        return PointCloud(pts, valid)

    def to_open3d(self, frame_or_points: Any, valid: np.ndarray | None = None, world: World | None = None):
        """An ``open3d.geometry.PointCloud`` of the valid points of a :class:`Frame` (its
        pipeline points, else the cloud of its depth), a :class:`PointCloud`, or an (N, 3)
        array (with ``valid``). Needs the ``open3d`` package."""
        import open3d  # noqa: PLC0415 - optional dependency

        if isinstance(frame_or_points, PointCloud):
            pts, valid = frame_or_points
        elif isinstance(frame_or_points, Frame):
            if frame_or_points.points is not None and world is None:
                pts, valid = frame_or_points.points, frame_or_points.valid
            else:
                pts, valid = self.point_cloud(frame_or_points.depth, world)
        else:
            pts = np.asarray(frame_or_points)
            if pts.ndim != 2 or pts.shape[1] != 3:
                raise ValueError(f"points must have shape (N, 3), not {pts.shape}")
        if valid is not None:
            pts = pts[np.asarray(valid, dtype=bool)]
        cloud = open3d.geometry.PointCloud()
        cloud.points = open3d.utility.Vector3dVector(np.asarray(pts, dtype=np.float64))
        return cloud

    def __repr__(self) -> str:
        return f"<qvtof.Lens {self.shape[1]}x{self.shape[0]}>"
