"""Virtual cameras: frames as views of the SDK's buffers, their life past the camera, held frames
past the pool, Ctrl+C during a blocked read, two cameras on two threads."""

from __future__ import annotations

import datetime as dt
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import qvtof
from qvtof import _qvtof


def test_list_cameras_names_the_virtual_cameras():
    cams = qvtof.list_cameras()
    assert len(cams) == 2 and cams[0][0] == 0 and cams[1][0] > 0
    assert all("emulated" in name for _, name in cams)


def test_frames_carry_images_and_information(camera):
    camera.start()
    first = camera.read(timeout=5.0)
    second = camera.read(timeout=5.0)
    fmt = camera.image_formats["depth"]
    for f in (first, second):
        assert f.depth.dtype == np.uint16 and f.depth.shape == (fmt.height, fmt.width)
        assert f.ir is not None and f.ir.shape == f.depth.shape
        assert f.raw == []
        assert f.points is None and f.valid is None
    assert second.counter > first.counter
    assert isinstance(first.timestamp, dt.datetime) and first.timestamp.tzinfo is not None
    assert abs((first.timestamp - dt.datetime.now(dt.timezone.utc)).total_seconds()) < 3600
    assert first.light_times == camera.light_times.value
    assert np.count_nonzero(first.depth) > first.depth.size // 2


def test_arrays_view_the_frame_without_copies(camera):
    camera.start()
    f = camera.read(timeout=5.0)
    a, b = f.depth, f.depth
    assert not a.flags.owndata and a.base is not None
    assert a.ctypes.data == b.ctypes.data and np.shares_memory(a, b)
    assert not np.shares_memory(f.depth, f.ir)
    c = f.copy()
    assert not np.shares_memory(c.depth, f.depth)
    assert np.array_equal(c.depth, f.depth) and np.array_equal(c.ir, f.ir) and c.counter == f.counter


def test_arrays_outlive_frame_and_camera():
    cam = qvtof.Camera(0)
    cam.start()
    frame = cam.read(timeout=5.0)
    expected = frame.copy()
    depth, ir = frame.depth, frame.ir
    del frame
    cam.close()
    del cam
    # The samples are still the frame's: no pool reuse, no freed memory (the sanitizer build
    # checks the reads).
    assert np.array_equal(depth, expected.depth)
    assert np.array_equal(ir, expected.ir)


def test_read_refusals(camera):
    with pytest.raises(qvtof.InvalidStateError):
        camera.read(timeout=0.1)
    camera.start()
    with pytest.raises(ValueError):
        camera.read(timeout=-1)
    camera.close()
    with pytest.raises(qvtof.InvalidStateError):
        camera.read()
    with pytest.raises(qvtof.InvalidStateError):
        _ = camera.mode


@pytest.mark.parametrize("camera_id, error", [(7, qvtof.Error), (-1, ValueError), (70000, ValueError)])
def test_opening_a_missing_camera_raises(camera_id, error):
    with pytest.raises(error):
        qvtof.Camera(camera_id)


def test_held_frames_past_the_pool_keep_their_samples(camera):
    """A program keeping every frame: reads go on, and no kept frame is overwritten."""
    camera.start()
    kept, copies = [], []
    for _ in range(4 * _qvtof.HELD_IN_POOL + 6):
        f = camera.read(timeout=5.0)
        kept.append(f)
        copies.append(f.copy())
        assert camera._stream.lent_frames <= _qvtof.HELD_IN_POOL
    counters = [f.counter for f in kept]
    assert counters == sorted(set(counters))
    for f, c in zip(kept, copies):
        assert f.counter == c.counter
        assert np.array_equal(f.depth, c.depth) and np.array_equal(f.ir, c.ir)
    assert not kept[0].in_pool and kept[-1].in_pool
    # Frames kept across a stop and a new start keep their samples too.
    camera.stop()
    camera.start()
    later = [camera.read(timeout=5.0) for _ in range(3)]
    assert all(f.in_pool for f in later[-_qvtof.HELD_IN_POOL:])
    for f, c in zip(kept, copies):
        assert np.array_equal(f.depth, c.depth)


def test_two_threads_stream_two_cameras():
    results: dict[int, list[int]] = {}
    errors: list[BaseException] = []

    def stream(cam_id: int) -> None:
        try:
            with qvtof.Camera(cam_id) as cam:
                cam.start()
                results[cam_id] = [cam.read(timeout=10.0).counter for _ in range(15)]
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=stream, args=(i,)) for i, _ in qvtof.list_cameras()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
        assert not t.is_alive()
    assert not errors, errors
    assert len(results) == 2
    for counters in results.values():
        assert len(counters) == 15 and counters == sorted(set(counters))


_BLOCKED_READ = textwrap.dedent(
    """
    import sys, time
    import qvtof
    cam = qvtof.Camera.playback(sys.argv[1])
    cam.start()
    cam.pause()
    while True:  # frames already on their way
        try:
            cam.read(timeout=0.5)
        except qvtof.TimeoutError:
            break
    start = time.monotonic()
    try:
        print("waiting", flush=True)
        cam.read(timeout=120)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic() - start:.3f}", flush=True)
    cam.close()
    """
)


def _state(pid: int) -> str:
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def test_ctrl_c_interrupts_a_blocked_read(long_scene):
    child = subprocess.Popen([sys.executable, "-c", _BLOCKED_READ, str(long_scene)], stdout=subprocess.PIPE,
                             text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "waiting"
        # Once the child sleeps it waits inside read().
        deadline = time.monotonic() + 30
        while _state(child.pid) != "S" and time.monotonic() < deadline:
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    words = out.split()
    assert words[0] == "interrupted", out
    # Far below the read's own 120 s limit; the 0.2 s goal is measured in bench/.
    assert float(words[1]) < 60


@pytest.mark.parametrize("cls", [qvtof.Frame, _qvtof.Stream, _qvtof.RecordingFile, _qvtof.Lens])
def test_binding_objects_are_made_by_the_module_only(cls):
    # An object made by __new__ alone has no C++ object behind it.
    with pytest.raises(TypeError):
        cls.__new__(cls)
    with pytest.raises(TypeError):
        cls()


_DAEMON_READ = textwrap.dedent("""
    import sys, threading
    import qvtof
    cam = qvtof.Camera.playback(sys.argv[1])
    cam.start()
    cam.pause()
    started = threading.Event()
    def grab():
        started.set()
        while True:
            try:
                cam.read(timeout=None)
            except qvtof.Error:
                pass
    threading.Thread(target=grab, daemon=True).start()
    started.wait()
    print("exiting", flush=True)
""")


_LEFT_OPEN = textwrap.dedent("""
    import sys
    import qvtof
    pipeline = qvtof.Pipeline(sys.argv[1])
    pipeline.start()
    frame = pipeline.read(timeout=30)
    camera = qvtof.Camera.playback(sys.argv[1])
    camera.start()
    print("exiting", flush=True)
""")


# The process ends: with a daemon thread blocked in read, and with devices left open (the
# interpreter's shut-down runs their finalizers, which close them).
@pytest.mark.parametrize("script", [_DAEMON_READ, _LEFT_OPEN], ids=["daemon-thread-reading", "devices-left-open"])
def test_the_process_exits(long_scene, script):
    run = subprocess.run([sys.executable, "-c", script, str(long_scene)], capture_output=True, text=True,
                         env=os.environ.copy(), timeout=120)
    assert run.returncode == 0, run.stderr
    assert "exiting" in run.stdout


@pytest.mark.parametrize("timeout, error", [("1", TypeError), (True, TypeError), (-1, ValueError),
                                            (float("nan"), ValueError), (10**400, ValueError)])
def test_read_timeouts_are_checked(camera, timeout, error):
    camera.start()
    with pytest.raises(error):
        camera.read(timeout=timeout)
