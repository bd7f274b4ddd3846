#!/usr/bin/env python3
"""Per-pixel mean and standard deviation of depth over N frames, with NumPy: how steady each pixel
measures. Pixels without depth in a frame are left out of that pixel's figures.

    QVTOF_EMULATOR=1 python3 depth_statistics.py --frames 30 --out stats.npz
    python3 depth_statistics.py --recording REC --frames 30
"""

import argparse

import numpy as np

import qvtof


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--camera", type=int, default=0)
    parser.add_argument("--recording", help="a recording directory instead of a camera")
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--out", help="write mean, std and count into this .npz file")
    args = parser.parse_args()

    source = qvtof.Recording(args.recording) if args.recording else qvtof.Camera(args.camera)
    total = count = square = None
    n = 0
    for frame in source:
        depth = frame.depth.astype(np.float64)  # frame.depth views the SDK's buffer; this is the copy
        valid = (frame.depth != 0) & (frame.depth != 0xFFFF)
        if total is None:
            total, square, count = (np.zeros(depth.shape) for _ in range(3))
        total += np.where(valid, depth, 0.0)
        square += np.where(valid, depth * depth, 0.0)
        count += valid
        n += 1
        if n == args.frames:
            break
    if isinstance(source, qvtof.Camera):
        source.close()
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = total / count
        std = np.sqrt(np.maximum(square / count - mean * mean, 0.0))
    seen = count > 0
    print(f"{n} frames, {seen.sum()} pixels with depth")
    print(f"mean depth {np.nanmean(mean):.1f} mm, median per-pixel deviation {np.nanmedian(std[seen]):.2f} mm")
    if args.out:
        np.savez(args.out, mean=mean, std=std, count=count)
        print(f"written {args.out}")


if __name__ == "__main__":
    main()
