"""The examples run headless on a recording and on the virtual camera."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(os.environ.get("QVTOF_PY_EXAMPLES", Path(__file__).parent.parent / "examples"))


def run(script: str, *args: str) -> str:
    done = subprocess.run([sys.executable, str(EXAMPLES / script), *args], capture_output=True, text=True,
                          timeout=300, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_depth_statistics(scene, tmp_path):
    import numpy as np

    out = tmp_path / "stats.npz"
    text = run("depth_statistics.py", "--recording", str(scene), "--frames", "5", "--out", str(out))
    assert text.startswith("5 frames")
    stats = np.load(out)
    assert stats["mean"].shape == (120, 160) and stats["count"].max() == 5


def test_recording_to_ply(scene, tmp_path):
    pytest.importorskip("open3d")
    text = run("recording_to_ply.py", str(scene), str(tmp_path), "--first", "10", "--count", "5")
    assert sorted(p.name for p in tmp_path.glob("*.ply")) == ["frame_000010.ply", "frame_000011.ply"]
    assert text.count("points") == 2


def test_live_depth_headless(tmp_path):
    pytest.importorskip("cv2")
    run("live_depth.py", "--frames", "2", "--headless", str(tmp_path))
    assert len(list(tmp_path.glob("depth_*.png"))) == 2
