"""Camera properties on the emulated module: each one read and written (the module's state file
shows the change) and the refusals as exceptions."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

import qvtof
from conftest import read_state


def _other(r: qvtof.Range) -> int:
    return r.max if r.value != r.max else r.min


# (property, value to set from the current one, state key, state text from the value)
SETTINGS = [
    ("light_times", lambda c: _other(c.light_times), "light", str),
    ("auto_exposure", lambda c: not c.auto_exposure, "ae", lambda v: str(int(v))),
    ("auto_exposure_interval", lambda c: _other(c.auto_exposure_interval), "interval", str),
    ("raw_saturation_threshold", lambda c: _other(c.raw_saturation_threshold), "saturation", str),
    ("ir_dark_threshold", lambda c: _other(c.ir_dark_threshold), "dark", str),
    ("external_trigger", lambda c: qvtof.Trigger.MASTER if c.external_trigger != qvtof.Trigger.MASTER
     else qvtof.Trigger.SLAVE, "trigger", lambda v: str(int(v))),
    ("external_trigger_offset", lambda c: 1.2 if c.external_trigger_offset != 1.2 else 2.5, "offset",
     lambda v: str(round(v * 10))),
    ("mode", lambda c: 1 if c.mode != 1 else 0, "mode", str),
]


@pytest.mark.parametrize("name, choose, key, text", SETTINGS, ids=[s[0] for s in SETTINGS])
def test_setting_reaches_the_module(camera, name, choose, key, text):
    value = choose(camera)
    setattr(camera, name, value)
    read_back = getattr(camera, name)
    assert (read_back.value if isinstance(read_back, qvtof.Range) else read_back) == value
    assert read_state(0)[key] == text(value)


def test_interference_suppression_reaches_the_module(camera):
    s = camera.interference_suppression
    new = dataclasses.replace(s, mode=1, manual=dataclasses.replace(s.manual, value=_other(s.manual)))
    camera.interference_suppression = new
    assert camera.interference_suppression == new
    assert read_state(0)["intsupp"] == f"1 {new.manual.value}"


def test_output_and_formats_follow_the_mode(camera):
    camera.mode = 0
    camera.output = qvtof.Output.DEPTH_IR_RAW
    assert camera.output == qvtof.Output.DEPTH_IR_RAW
    formats = camera.image_formats
    assert {"depth", "ir", "raw1"} <= set(formats)
    camera.start()
    f = camera.read(timeout=5.0)
    assert len(f.raw) == len(formats) - 2
    assert all(r.shape == (formats["raw1"].height, formats["raw1"].width) for r in f.raw)
    camera.stop()
    camera.mode = 1
    assert camera.current_mode.fps == 60.0
    assert camera.image_formats["depth"].width == 320


def test_descriptions(camera):
    assert camera.device_info.firmware_version == (3, 1, 5)
    assert 0 < camera.fov.horizontal < 180 and 0 < camera.fov.vertical < 180
    assert camera.lens.focal_length > 0
    assert [m.id for m in camera.modes] == sorted(m.id for m in camera.modes)
    assert camera.current_mode.id == camera.mode
    assert isinstance(camera.post_filters, qvtof.PostFilters)


# (property, value, exception) refused while streaming
WHILE_STREAMING = [
    ("mode", 1, qvtof.InvalidStateError),
    ("output", qvtof.Output.DEPTH, qvtof.InvalidStateError),
    ("auto_exposure", True, qvtof.InvalidStateError),
    ("external_trigger", qvtof.Trigger.SLAVE, qvtof.InvalidStateError),
]


@pytest.mark.parametrize("name, value, error", WHILE_STREAMING, ids=[w[0] for w in WHILE_STREAMING])
def test_settings_refused_while_streaming(camera, name, value, error):
    camera.start()
    before = read_state(0)
    with pytest.raises(error) as info:
        setattr(camera, name, value)
    assert info.value.code == 6
    assert read_state(0) == before


def test_light_times_allowed_while_streaming(camera):
    camera.start()
    value = _other(camera.light_times)
    camera.light_times = value
    assert read_state(0)["light"] == str(value)


# (property, value, exception): values the SDK or the binding refuses
BAD_VALUES = [
    ("mode", 3, qvtof.OutOfRangeError),
    ("mode", 300, ValueError),
    ("mode", "1", TypeError),
    ("light_times", 5, qvtof.OutOfRangeError),
    ("light_times", -1, ValueError),
    ("auto_exposure", 1, TypeError),
    ("external_trigger", 9, qvtof.OutOfRangeError),
    ("external_trigger_offset", 25.7, ValueError),
    ("ir_dark_threshold", 1 << 20, ValueError),
    ("interference_suppression", (1, 2), TypeError),
    ("output", 2.5, TypeError),
    ("external_trigger_offset", "1", TypeError),
    ("external_trigger_offset", float("inf"), ValueError),
    ("light_times", 10**30, ValueError),
]


@pytest.mark.parametrize("name, value, error", BAD_VALUES, ids=[f"{b[0]}={b[1]!r}" for b in BAD_VALUES])
def test_bad_values_are_refused(camera, name, value, error):
    before = read_state(0)
    with pytest.raises(error):
        setattr(camera, name, value)
    assert read_state(0) == before


PLAYBACK_REFUSED = [
    ("light_times", None, qvtof.NotSupportedError),
    ("auto_exposure", None, qvtof.NotSupportedError),
    ("interference_suppression", None, qvtof.NotSupportedError),
    ("output", qvtof.Output.DEPTH, qvtof.NotSupportedError),
    ("mode", 3, qvtof.OutOfRangeError),
]


@pytest.mark.parametrize("name, value, error", PLAYBACK_REFUSED, ids=[p[0] for p in PLAYBACK_REFUSED])
def test_camera_settings_of_a_playback(scene, name, value, error):
    with qvtof.Camera.playback(scene) as cam:
        with pytest.raises(error):
            if value is None:
                getattr(cam, name)
            else:
                setattr(cam, name, value)


def test_numpy_numbers_are_taken(camera):
    camera.mode = np.int64(1)
    assert read_state(0)["mode"] == "1"
    camera.mode = np.uint8(0)
    assert read_state(0)["mode"] == "0"
