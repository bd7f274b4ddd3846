# Type stubs of the qvtof package.
import datetime
import enum
import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any, NamedTuple, overload

import numpy as np
import numpy.typing as npt

from ._errors import CanceledError as CanceledError
from ._errors import EndOfStream as EndOfStream
from ._errors import Error as Error
from ._errors import FailedError as FailedError
from ._errors import FullError as FullError
from ._errors import InvalidArgumentError as InvalidArgumentError
from ._errors import InvalidParameterError as InvalidParameterError
from ._errors import InvalidStateError as InvalidStateError
from ._errors import NoDataError as NoDataError
from ._errors import NotFoundError as NotFoundError
from ._errors import NotSupportedError as NotSupportedError
from ._errors import OutOfRangeError as OutOfRangeError
from ._errors import TimeoutError as TimeoutError

__version__: str
SLOTS: tuple[str, ...]
PathLike = str | os.PathLike[str]
U16Image = npt.NDArray[np.uint16]

class Output(enum.IntEnum):
    DEPTH = 0
    IR = 1
    DEPTH_IR = 2
    DEPTH_IR_RAW = 3
    RAW = 4

class Trigger(enum.IntEnum):
    STANDALONE = 1
    SLAVE = 2
    MASTER = 3

class PlayState(enum.IntEnum):
    STOP = 0
    NORMAL = 1
    PAUSE = 2
    FAST = 3
    SLOW = 4

class Range:
    min: int
    max: int
    value: int
    def __init__(self, min: int, max: int, value: int) -> None: ...

class DeviceInfo:
    hw_kind: int
    serial_no: int
    map_version: tuple[int, int, int]
    firmware_version: tuple[int, int, int]
    adjust_no: int
    ld_wave: int
    ld_enable: int
    correct_calib: int

class Fov:
    horizontal: float
    vertical: float

class LensInfo:
    sensor_width: int
    sensor_height: int
    focal_length_raw: int
    thin_w: int
    thin_h: int
    crop_x: int
    crop_y: int
    corrected: bool
    distortion_raw: tuple[int, ...]
    lens_calib: int
    @property
    def focal_length(self) -> float: ...

class Mode:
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

class ImageFormat:
    width: int
    height: int
    active_x: int
    active_y: int
    active_width: int
    active_height: int

class PostFilters:
    median: bool
    bilateral: bool
    flying_pixel: bool

class InterferenceSuppression:
    mode: int
    manual: Range
    auto1: Range
    auto2: Range
    auto3: Range
    def __init__(self, mode: int, manual: Range, auto1: Range, auto2: Range, auto3: Range) -> None: ...

class PlaybackStatus:
    state: PlayState
    fps: float
    can_slower: bool
    can_faster: bool
    position: int
    total: int

class World:
    offset: tuple[int, int, int]
    rotation: tuple[float, float, float]
    def __init__(
        self, offset: tuple[int, int, int] = ..., rotation: tuple[float, float, float] = ...
    ) -> None: ...

class PointCloud(NamedTuple):
    points: npt.NDArray[np.float32]
    valid: npt.NDArray[np.bool_]

class Frame:
    @property
    def depth(self) -> U16Image | None: ...
    @property
    def ir(self) -> U16Image | None: ...
    @property
    def raw(self) -> list[U16Image]: ...
    def slot(self, kind: int) -> U16Image | None: ...
    @property
    def points(self) -> npt.NDArray[np.float32] | None: ...
    @property
    def valid(self) -> npt.NDArray[np.bool_] | None: ...
    @property
    def counter(self) -> int: ...
    @property
    def timestamp(self) -> datetime.datetime | None: ...
    @property
    def timestamp_ns(self) -> int: ...
    @property
    def temperature(self) -> int: ...
    @property
    def light_times(self) -> int: ...
    @property
    def dropped(self) -> bool: ...
    @property
    def undistorted(self) -> bool: ...
    @property
    def fps(self) -> float | None: ...
    @property
    def position(self) -> int | None: ...
    @property
    def in_pool(self) -> bool: ...
    def copy(self) -> Frame: ...

def list_cameras() -> list[tuple[int, str]]: ...

class _Streaming:
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def streaming(self) -> bool: ...
    def __enter__(self) -> Any: ...
    def __exit__(self, *exc: object) -> None: ...
    def read(self, timeout: float | None = 1.0) -> Frame: ...
    def __iter__(self) -> Iterator[Frame]: ...
    @property
    def is_playback(self) -> bool: ...
    @property
    def device_info(self) -> DeviceInfo: ...
    @property
    def fov(self) -> Fov: ...
    @property
    def lens(self) -> LensInfo: ...
    @property
    def modes(self) -> list[Mode]: ...
    @property
    def mode(self) -> int: ...
    @mode.setter
    def mode(self, value: int) -> None: ...
    @property
    def current_mode(self) -> Mode: ...
    @property
    def output(self) -> Output: ...
    @output.setter
    def output(self, value: Output | int) -> None: ...
    @property
    def image_formats(self) -> dict[str, ImageFormat]: ...
    @property
    def post_filters(self) -> PostFilters: ...
    @property
    def light_times(self) -> Range: ...
    @light_times.setter
    def light_times(self, value: int) -> None: ...
    @property
    def auto_exposure(self) -> bool: ...
    @auto_exposure.setter
    def auto_exposure(self, value: bool) -> None: ...
    @property
    def auto_exposure_interval(self) -> Range: ...
    @auto_exposure_interval.setter
    def auto_exposure_interval(self, value: int) -> None: ...
    @property
    def raw_saturation_threshold(self) -> Range: ...
    @raw_saturation_threshold.setter
    def raw_saturation_threshold(self, value: int) -> None: ...
    @property
    def ir_dark_threshold(self) -> Range: ...
    @ir_dark_threshold.setter
    def ir_dark_threshold(self, value: int) -> None: ...
    @property
    def external_trigger(self) -> Trigger: ...
    @external_trigger.setter
    def external_trigger(self, value: Trigger | int) -> None: ...
    @property
    def external_trigger_offset(self) -> float: ...
    @external_trigger_offset.setter
    def external_trigger_offset(self, value: float) -> None: ...
    @property
    def interference_suppression(self) -> InterferenceSuppression: ...
    @interference_suppression.setter
    def interference_suppression(self, value: InterferenceSuppression) -> None: ...
    @property
    def status(self) -> PlaybackStatus: ...
    def pause(self) -> None: ...
    def faster(self) -> None: ...
    def slower(self) -> None: ...
    def jump(self, frames: int) -> None: ...
    def seek(self, seconds: float) -> None: ...

class Camera(_Streaming):
    def __init__(self, id: int = 0) -> None: ...
    @classmethod
    def playback(cls, path: PathLike) -> Camera: ...
    def __enter__(self) -> Camera: ...

class Pipeline(_Streaming):
    def __init__(
        self,
        source: int | PathLike | Recording | Camera,
        lens: bool = False,
        undistort: bool = False,
        world: World | None = None,
        filters: Iterable[str] | Mapping[str, Mapping[str, Any] | None] | None = None,
        record: PathLike | tuple[PathLike, int] | None = None,
    ) -> None: ...
    def __enter__(self) -> Pipeline: ...
    @property
    def recording(self) -> Path | None: ...
    @property
    def recorded_frames(self) -> int: ...
    @property
    def record_done(self) -> bool: ...

class Recording(Sequence[Frame]):
    path: Path
    def __init__(self, path: PathLike) -> None: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int) -> Frame: ...
    @overload
    def __getitem__(self, index: slice) -> RecordingSlice: ...
    def __iter__(self) -> Iterator[Frame]: ...
    @property
    def info(self) -> dict[str, Any]: ...
    @property
    def fps(self) -> float: ...
    @property
    def duration(self) -> float: ...
    @property
    def device_info(self) -> DeviceInfo: ...
    @property
    def fov(self) -> Fov: ...
    @property
    def lens(self) -> LensInfo: ...
    @property
    def mode(self) -> Mode: ...
    @property
    def output(self) -> Output: ...
    @property
    def image_formats(self) -> dict[str, ImageFormat]: ...
    @property
    def post_filters(self) -> PostFilters: ...

class RecordingSlice(Sequence[Frame]):
    recording: Recording
    indices: range
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int) -> Frame: ...
    @overload
    def __getitem__(self, index: slice) -> RecordingSlice: ...
    def __iter__(self) -> Iterator[Frame]: ...

def record(
    source: int | PathLike | Recording | Camera,
    directory: PathLike,
    frames: int | None = None,
    seconds: float | None = None,
) -> Path: ...

class Lens:
    description: dict[str, Any]
    def __init__(self, source: Any = None, *, description: Mapping[str, Any] | None = None) -> None: ...
    @property
    def shape(self) -> tuple[int, int]: ...
    def undistort(self, image: U16Image, depth: bool = True) -> U16Image: ...
    def point_cloud(self, depth: U16Image, world: World | None = None) -> PointCloud: ...
    def to_open3d(
        self, frame_or_points: Frame | PointCloud | npt.ArrayLike, valid: npt.ArrayLike | None = None,
        world: World | None = None,
    ) -> Any: ...
