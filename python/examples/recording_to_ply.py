#!/usr/bin/env python3
"""Every frame of a recording (or a range of frames) as a PLY point cloud, through Open3D.

    python3 recording_to_ply.py REC OUT [--first N] [--count N] [--undistort]
"""

import argparse
from pathlib import Path

import open3d as o3d

import qvtof


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("recording", type=Path)
    parser.add_argument("out", type=Path)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--count", type=int, default=None)
    parser.add_argument("--undistort", action="store_true", help="correct the lens distortion first")
    args = parser.parse_args()

    rec = qvtof.Recording(args.recording)
    lens = qvtof.Lens(rec)
    args.out.mkdir(parents=True, exist_ok=True)
    end = len(rec) if args.count is None else args.first + args.count
    for frame in rec[args.first:end]:
        depth = lens.undistort(frame.depth) if args.undistort else frame.depth
        cloud = lens.to_open3d(lens.point_cloud(depth))
        path = args.out / f"frame_{frame.position:06d}.ply"
        o3d.io.write_point_cloud(str(path), cloud)
        print(f"{path}: {len(cloud.points)} points")


if __name__ == "__main__":
    main()
