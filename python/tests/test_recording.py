"""Recordings: frames equal to what the C++ tool reads, indexing and slicing, errors for missing or
damaged recordings, playback controls and recording."""

from __future__ import annotations

import json
import shutil
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

import qvtof

KINDS = ["depth", "ir", "raw1", "raw2", "raw3", "raw4"]


def exported(qvtof_bin: Path, rec: Path, frame: int, kind: str, tmp: Path, shape) -> np.ndarray:
    out = tmp / f"{frame}-{kind}.raw"
    subprocess.run([str(qvtof_bin), "export", str(rec), "--frame", str(frame), "--image", kind, "--format", "raw",
                    "--out", str(out)], check=True, capture_output=True)
    return np.fromfile(out, dtype="<u2").reshape(shape)


@pytest.mark.parametrize("index", [0, 5, -1])
def test_frames_equal_the_tools_export(scene, qvtof_bin, tmp_path, index):
    rec = qvtof.Recording(scene)
    frame = rec[index]
    slots = [frame.depth, frame.ir, *frame.raw]
    assert len(slots) == 6
    for kind, image in zip(KINDS, slots):
        expected = exported(qvtof_bin, scene, index % len(rec), kind, tmp_path, image.shape)
        assert np.array_equal(image, expected), kind


def test_sequence_access(scene):
    rec = qvtof.Recording(scene)
    assert len(rec) == 12
    assert rec.fps == 30.0 and rec.duration == pytest.approx(12 / 30)
    counters = [f.counter for f in rec]
    assert len(counters) == 12 and counters == sorted(set(counters))
    assert rec[-1].counter == counters[-1] and rec[-12].counter == counters[0]
    assert [f.counter for f in rec[2:8:2]] == counters[2:8:2]
    assert [f.counter for f in rec[::-5]] == counters[::-5]
    assert [f.counter for f in rec[1:][1:3]] == counters[2:4]
    assert len(rec[20:]) == 0
    assert [f.position for f in rec[3:5]] == [3, 4]
    assert not any(f.dropped for f in rec)
    assert rec.info["Mode"]["Images"][0]["kind"] == "Depth"
    assert rec.image_formats["depth"].width == 160 and rec.output == qvtof.Output.DEPTH_IR_RAW
    assert rec.mode.fps == 30.0


def test_frames_kept_or_let_go_of_hold_their_own_samples(scene):
    # A read reuses the buffers of frames let go of: a frame (or an array of it) still held keeps
    # its samples whatever is read after it, and a frame in reused buffers is the frame read.
    rec = qvtof.Recording(scene)
    first = [np.array(image) for image in (rec[0].depth, rec[0].ir, *rec[0].raw)]
    kept = rec[0]
    kept_depth = rec[1].depth
    copies = [(f.counter, f.depth.copy(), f.ir.copy(), [r.copy() for r in f.raw]) for f in rec]
    for image, expected in zip((kept.depth, kept.ir, *kept.raw), first):
        assert np.array_equal(image, expected)
    assert np.array_equal(kept_depth, copies[1][1])
    assert not np.array_equal(copies[0][1], copies[1][1])
    for i, (counter, depth, ir, raw) in enumerate(copies):
        again = rec[i]
        assert again.counter == counter
        assert np.array_equal(again.depth, depth) and np.array_equal(again.ir, ir)
        assert all(np.array_equal(a, b) for a, b in zip(again.raw, raw))


@pytest.mark.parametrize("index, error", [(12, IndexError), (-13, IndexError), ("1", TypeError), (1.0, TypeError)])
def test_bad_indexes(scene, index, error):
    with pytest.raises(error):
        qvtof.Recording(scene)[index]


def _damage_version(rec: Path) -> None:
    info = json.loads((rec / "RecInfo.json").read_text())
    info["Version"]["minor"] = "3"
    (rec / "RecInfo.json").write_text(json.dumps(info))


def _truncate_images(rec: Path) -> None:
    (rec / "RecImage_00000000.raw").write_bytes(b"\0" * 100)


def _drop_info(rec: Path) -> None:
    (rec / "RecInfo.json").unlink()


@pytest.mark.parametrize("damage", [_damage_version, _truncate_images, _drop_info])
@pytest.mark.parametrize("opener", [qvtof.Recording, qvtof.Camera.playback, qvtof.Pipeline])
def test_damaged_recordings_raise_not_found(scene, tmp_path, damage, opener):
    rec = tmp_path / "rec"
    shutil.copytree(scene, rec)
    damage(rec)
    with pytest.raises(qvtof.NotFoundError):
        opener(rec)


def test_refused_metadata_is_named(scene, tmp_path):
    rec = tmp_path / "rec"
    shutil.copytree(scene, rec)
    _damage_version(rec)
    with pytest.raises(qvtof.NotFoundError, match="RecInfo.json"):
        qvtof.Recording(rec)


@pytest.mark.parametrize("opener", [qvtof.Recording, qvtof.Camera.playback, qvtof.Pipeline])
def test_missing_recording_raises_not_found(tmp_path, opener):
    with pytest.raises(qvtof.NotFoundError):
        opener(tmp_path / "nothing")


def test_playback_plays_the_recording_to_its_end(scene):
    rec = qvtof.Recording(scene)
    with qvtof.Camera.playback(scene) as cam:
        frames = list(cam)
        assert [f.counter for f in frames] == [f.counter for f in rec]
        assert all(np.array_equal(a.depth, b.depth) for a, b in zip(frames, rec))
        with pytest.raises(qvtof.EndOfStream):
            cam.read(timeout=5.0)


def test_playback_controls(long_scene):
    with qvtof.Camera.playback(long_scene) as cam:
        with pytest.raises(qvtof.InvalidStateError):
            cam.pause()
        cam.start()
        # The player takes the start on its own thread.
        deadline = time.monotonic() + 30
        while cam.status.state != qvtof.PlayState.NORMAL and time.monotonic() < deadline:
            cam.read(timeout=5.0)
        s = cam.status
        assert s.state == qvtof.PlayState.NORMAL and s.fps == 30.0 and s.total == 90
        cam.faster()
        assert cam.status.state == qvtof.PlayState.FAST and cam.status.fps == 60.0
        cam.slower()
        cam.slower()
        assert cam.status.state == qvtof.PlayState.SLOW and cam.status.fps == 15.0
        cam.slower()
        assert cam.status.fps == 10.0 and not cam.status.can_slower
        with pytest.raises(qvtof.OutOfRangeError):
            cam.slower()  # 30 / 4 fps is below the player's range
        cam.pause()
        assert cam.status.state == qvtof.PlayState.PAUSE
        cam.pause()
        assert cam.status.state == qvtof.PlayState.NORMAL and cam.status.fps == 30.0
        cam.pause()
        while True:  # frames already on their way
            try:
                cam.read(timeout=0.3)
            except qvtof.TimeoutError:
                break
        # A jump while paused delivers the frame jumped to, marked.
        cam.seek(1.0)
        f = cam.read(timeout=5.0)
        assert f.position == 30 and f.dropped
        cam.jump(10)
        assert cam.read(timeout=5.0).position == 41
        cam.jump(-20)
        assert cam.read(timeout=5.0).position == 22
        cam.jump(1000)
        assert cam.read(timeout=5.0).position == 89
        with pytest.raises(qvtof.OutOfRangeError):
            cam.seek(100.0)


def test_record_a_recording(scene, tmp_path):
    path = qvtof.record(scene, tmp_path / "out", frames=5)
    assert path.parent == tmp_path / "out"
    copy, source = qvtof.Recording(path), qvtof.Recording(scene)
    assert len(copy) == 5
    for a, b in zip(copy, source):
        assert a.counter == b.counter and np.array_equal(a.depth, b.depth) and np.array_equal(a.ir, b.ir)


def test_record_a_camera(tmp_path):
    path = qvtof.record(0, tmp_path, frames=3)
    rec = qvtof.Recording(path)
    assert len(rec) == 3 and rec.device_info.firmware_version == (3, 1, 5)


@pytest.mark.parametrize("kwargs", [{}, {"frames": 0}, {"seconds": 0}])
def test_record_refuses_what_it_cannot_do(scene, tmp_path, kwargs):
    with pytest.raises(ValueError):
        qvtof.record(scene, tmp_path, **kwargs)


def test_record_for_seconds(scene, tmp_path):
    # Without a frame count the record stage makes room for the source: the whole recording, or
    # the seconds asked of a camera (the disk check once asked for 2**32 frames).
    for source in (scene, 0):
        path = qvtof.record(source, tmp_path / str(source != 0), seconds=0.3)
        assert len(qvtof.Recording(path)) >= 1


def test_records_started_within_one_second_get_their_own_names(scene, tmp_path):
    paths = {qvtof.record(scene, tmp_path, frames=1) for _ in range(3)}
    assert len(paths) == 3 and all(len(qvtof.Recording(p)) == 1 for p in paths)


def test_a_description_with_a_byte_order_mark_is_read(scene, tmp_path):
    copy = tmp_path / "bom"
    shutil.copytree(scene, copy)
    info = copy / "RecInfo.json"
    info.write_bytes(b"\xef\xbb\xbf" + info.read_bytes())
    rec = qvtof.Recording(copy)
    assert len(rec) == len(qvtof.Recording(scene)) and rec.info == qvtof.Recording(scene).info
