"""Fixtures of the qvtof tests: two virtual cameras whose modules write their settings to a state
file, recordings of the synthetic scene written by the qvtof tool, and the tool itself."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

# The emulated host is built once per process, from the environment at its first use: two
# cameras, each writing its settings to a file after every request (camera 1 to STATE.1).
_STATE_DIR = Path(tempfile.mkdtemp(prefix="qvtof-py-state-"))
STATE_FILE = _STATE_DIR / "state"
os.environ["QVTOF_EMULATOR"] = f"cameras=2,state={STATE_FILE}"

import qvtof  # noqa: E402


def pytest_sessionfinish(session, exitstatus):  # noqa: ARG001
    shutil.rmtree(_STATE_DIR, ignore_errors=True)


def read_state(camera: int = 0) -> dict[str, str]:
    """The settings the emulated module of `camera` wrote last, key to value text."""
    path = STATE_FILE if camera == 0 else Path(f"{STATE_FILE}.{camera}")
    out = {}
    for line in path.read_text().splitlines():
        key, _, value = line.partition(" ")
        out[key] = value
    return out


@pytest.fixture(scope="session")
def qvtof_bin() -> Path:
    path = os.environ.get("QVTOF_BIN")
    if not path or not Path(path).exists():
        pytest.fail("QVTOF_BIN must name the qvtof tool (ctest sets it)")
    return Path(path)


def synth(qvtof_bin: Path, out: Path, *args: str) -> Path:
    """A recording of the synthetic scene written by `qvtof synth`."""
    run = subprocess.run([str(qvtof_bin), "synth", "--out", str(out), *args], capture_output=True, text=True,
                         check=True)
    return Path(run.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="session")
def scene(qvtof_bin: Path, tmp_path_factory) -> Path:
    """12 frames of depth, IR and four raw groups at 160 x 120, 30 fps."""
    return synth(qvtof_bin, tmp_path_factory.mktemp("scene"), "--frames", "12", "--size", "160x120", "--output",
                 "depth-ir-raw", "--fps", "30")


@pytest.fixture(scope="session")
def long_scene(qvtof_bin: Path, tmp_path_factory) -> Path:
    """90 frames of depth and IR at 160 x 120, 30 fps: room for playback controls."""
    return synth(qvtof_bin, tmp_path_factory.mktemp("long"), "--frames", "90", "--size", "160x120", "--fps", "30")


@pytest.fixture
def camera():
    """Virtual camera 0 in its first mode with depth and IR and automatic exposure off (the
    emulated module keeps its settings for the whole process)."""
    with qvtof.Camera(0) as cam:
        cam.mode = 0
        cam.output = qvtof.Output.DEPTH_IR
        cam.auto_exposure = False
        yield cam
