"""The stage pipeline (lens stage, depth filters, record stage) and lens processing from Python,
against the SDK's own results for the same frames."""

from __future__ import annotations

import subprocess

import numpy as np
import pytest

import qvtof


def _frames(pipeline, n):
    out = []
    for f in pipeline:
        out.append(f)
        if len(out) == n:
            break
    return out


def test_lens_stage_points_equal_the_lens_of_the_same_frame(scene):
    rec = qvtof.Recording(scene)
    lens = qvtof.Lens(rec)
    with qvtof.Pipeline(scene, lens=True) as p:
        frames = _frames(p, 4)
    for f in frames:
        assert f.points.dtype == np.float32 and f.points.shape == (f.depth.size, 3)
        assert f.valid.dtype == np.bool_ and f.valid.shape == (f.depth.size,)
        assert not f.points.flags.owndata
        # The stage builds points from distortion-free depth; the frame keeps its own depth.
        expected = lens.point_cloud(lens.undistort(rec[f.position].depth))
        assert np.array_equal(f.valid, expected.valid)
        assert np.array_equal(f.points[f.valid], expected.points[expected.valid])
        assert np.array_equal(f.depth, rec[f.position].depth)


def test_undistort_stage_equals_the_lens(scene):
    rec = qvtof.Recording(scene)
    lens = qvtof.Lens(rec)
    with qvtof.Pipeline(scene, undistort=True) as p:
        f = _frames(p, 1)[0]
    assert f.undistorted and f.points is None
    assert np.array_equal(f.depth, lens.undistort(rec[f.position].depth))
    assert np.array_equal(f.ir, lens.undistort(rec[f.position].ir, depth=False))


def test_world_points_equal_the_lens_in_world_coordinates(scene):
    rec = qvtof.Recording(scene)
    lens = qvtof.Lens(rec)
    world = qvtof.World(offset=(10, -20, 300), rotation=(5.0, 0.0, 90.0))
    with qvtof.Pipeline(scene, world=world) as p:
        f = _frames(p, 1)[0]
    expected = lens.point_cloud(lens.undistort(rec[f.position].depth), world=world)
    assert np.array_equal(f.points[f.valid], expected.points[expected.valid])
    camera = lens.point_cloud(lens.undistort(rec[f.position].depth))
    assert not np.allclose(camera.points[camera.valid], expected.points[expected.valid])


def test_arrays_outlive_the_pipeline(scene):
    p = qvtof.Pipeline(scene, lens=True)
    p.start()
    f = p.read(timeout=5.0)
    c = f.copy()
    points, depth, valid = f.points, f.depth, f.valid
    del f
    p.close()
    del p
    assert np.array_equal(depth, c.depth)
    assert np.array_equal(points, c.points) and np.array_equal(valid, c.valid)


@pytest.mark.parametrize("filters", [["median"], {"bilateral": {"size": 5, "sigma_depth": 100.0}},
                                     {"flying_pixel": {"threshold": 50}}, ["median", "bilateral", "flying_pixel"]])
def test_filters_change_depth_only(scene, filters):
    rec = qvtof.Recording(scene)
    with qvtof.Pipeline(scene, filters=filters) as p:
        f = _frames(p, 1)[0]
    raw = rec[f.position]
    assert f.depth.shape == raw.depth.shape
    assert not np.array_equal(f.depth, raw.depth)
    assert np.array_equal(f.ir, raw.ir)


@pytest.mark.parametrize("filters, error", [(["sharpen"], ValueError), ({"median": {"size": 4}}, ValueError),
                                            ({"median": {"radius": 3}}, ValueError),
                                            ({"flying_pixel": {"threshold": 9000}}, ValueError)])
def test_bad_filters_are_refused(scene, filters, error):
    with pytest.raises(error):
        qvtof.Pipeline(scene, filters=filters)


def test_record_stage(scene, tmp_path):
    with qvtof.Pipeline(scene, record=(tmp_path, 4)) as p:
        for _ in p:
            if p.record_done:
                break
        assert p.recorded_frames == 4
    rec = qvtof.Recording(p.recording)
    assert len(rec) == 4 and p.recording.parent == tmp_path


def test_pipeline_over_a_camera_keeps_its_mode(camera):
    camera.mode = 1
    with qvtof.Pipeline(camera, lens=True) as p:
        assert camera.closed and p.mode == 1
        f = _frames(p, 1)[0]
        assert f.depth.shape == (240, 320) and f.points.shape == (320 * 240, 3)


@pytest.mark.parametrize("image, error", [
    (np.zeros((120, 160), np.int32), TypeError),
    (np.zeros((120, 160), np.float64), TypeError),
    (np.zeros((160, 120), np.uint16), ValueError),
    (np.zeros((120 * 160,), np.uint16), ValueError),
    ([[0] * 160] * 120, TypeError),
    (None, TypeError),
])
def test_lens_refuses_wrong_arrays(scene, image, error):
    lens = qvtof.Lens(scene)
    with pytest.raises(error):
        lens.point_cloud(image)
    with pytest.raises(error):
        lens.undistort(image)


def test_lens_takes_strided_arrays_and_descriptions(scene):
    rec = qvtof.Recording(scene)
    lens = qvtof.Lens(rec)
    depth = rec[3].depth
    big = np.zeros((240, 320), np.uint16)
    big[::2, ::2] = depth
    strided = lens.point_cloud(big[::2, ::2])
    again = qvtof.Lens(description=lens.description).point_cloud(depth)
    assert np.array_equal(strided.points, again.points) and np.array_equal(strided.valid, again.valid)
    assert strided.valid.sum() > depth.size // 2


def test_point_clouds_kept_are_not_overwritten_by_later_ones(scene):
    rec = qvtof.Recording(scene)
    lens = qvtof.Lens(rec)
    first = lens.point_cloud(rec[2].depth)
    saved = first.points.copy(), first.valid.copy()
    assert first.points.flags.c_contiguous and first.points.dtype == np.float32
    assert not np.any(first.points[~first.valid])
    points_only = first.points  # one of the two arrays alone keeps the storage
    del first
    for i in (5, 9, 5):
        later = lens.point_cloud(rec[i].depth)
        assert not np.shares_memory(later.points, points_only)
    assert np.array_equal(points_only, saved[0])
    # Dropped clouds give their storage to the next call, which still writes all of it.
    del points_only, later
    for i in (9, 2):
        again = lens.point_cloud(rec[i].depth)
        direct = qvtof.Lens(rec).point_cloud(rec[i].depth)
        assert np.array_equal(again.points, direct.points) and np.array_equal(again.valid, direct.valid)
        del again
    assert np.array_equal(lens.point_cloud(rec[2].depth).points, saved[0])


def test_point_cloud_through_open3d_equals_the_tools_ply(scene, qvtof_bin, tmp_path):
    o3d = pytest.importorskip("open3d")
    rec = qvtof.Recording(scene)
    lens = qvtof.Lens(rec)
    ours = tmp_path / "ours.ply"
    o3d.io.write_point_cloud(str(ours), lens.to_open3d(rec[7]))
    theirs = tmp_path / "theirs.ply"
    subprocess.run([str(qvtof_bin), "export", str(scene), "--frame", "7", "--format", "ply", "--out", str(theirs)],
                   check=True, capture_output=True)
    a = np.asarray(o3d.io.read_point_cloud(str(ours)).points)
    b = np.asarray(o3d.io.read_point_cloud(str(theirs)).points)
    assert a.shape == b.shape and len(a) > 1000
    np.testing.assert_allclose(a, b, atol=1e-3)


@pytest.mark.parametrize("world, error", [
    (qvtof.World(offset=(0.5, 0, 0)), TypeError),
    (qvtof.World(offset=("1", 0, 0)), TypeError),
    (qvtof.World(offset=(10**20, 0, 0)), ValueError),
    (qvtof.World(rotation=(float("nan"), 0, 0)), ValueError),
])
def test_bad_world_placements_are_refused(scene, world, error):
    lens = qvtof.Lens(scene)
    depth = qvtof.Recording(scene)[0].depth
    with pytest.raises(error):
        lens.point_cloud(depth, world=world)
    with pytest.raises(error):
        qvtof.Pipeline(scene, world=world)


def test_invalid_points_are_zero(scene):
    lens = qvtof.Lens(scene)
    depth = qvtof.Recording(scene)[0].depth.copy()
    depth[:10] = 0
    points, valid = lens.point_cloud(depth)
    assert not valid[: 10 * depth.shape[1]].any()
    assert not points[~valid].any()
