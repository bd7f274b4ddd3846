#!/usr/bin/env python3
"""Live depth of a camera in an OpenCV window, coloured by distance; IR beside it.

    QVTOF_EMULATOR=1 python3 live_depth.py            # the virtual camera
    python3 live_depth.py --frames 30 --headless OUT  # no window: writes OUT/depth_NNN.png

Esc or q closes the window.
"""

import argparse
from pathlib import Path

import cv2
import numpy as np

import qvtof


def colour(depth: np.ndarray, near: int, far: int) -> np.ndarray:
    """Depth in false colour: near red to far blue, black where there is no depth."""
    scaled = np.clip((depth.astype(np.float32) - near) * (255.0 / (far - near)), 0, 255).astype(np.uint8)
    picture = cv2.applyColorMap(255 - scaled, cv2.COLORMAP_JET)
    picture[(depth == 0) | (depth == 0xFFFF)] = 0
    return picture


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--camera", type=int, default=None, help="camera id (default: the first listed)")
    parser.add_argument("--frames", type=int, default=0, help="stop after this many frames (0: never)")
    parser.add_argument("--headless", metavar="DIR", help="write PNG files into DIR instead of showing a window")
    args = parser.parse_args()

    cameras = qvtof.list_cameras()
    if not cameras:
        raise SystemExit("no camera found (QVTOF_EMULATOR=1 gives a virtual one)")
    cam_id = args.camera if args.camera is not None else cameras[0][0]
    out = Path(args.headless) if args.headless else None
    if out:
        out.mkdir(parents=True, exist_ok=True)
    with qvtof.Camera(cam_id) as cam:
        near, far = cam.current_mode.range
        for n, frame in enumerate(cam, start=1):
            picture = colour(frame.depth, near, far)
            if frame.ir is not None:
                ir = cv2.normalize(frame.ir, None, 0, 255, cv2.NORM_MINMAX).astype(np.uint8)
                picture = np.hstack([picture, cv2.cvtColor(ir, cv2.COLOR_GRAY2BGR)])
            if out:
                cv2.imwrite(str(out / f"depth_{n:03d}.png"), picture)
                print(f"frame {frame.counter}: mean depth {frame.depth[frame.depth > 0].mean():.0f} mm")
            else:
                cv2.imshow("qvtof depth", picture)
                if cv2.waitKey(1) in (27, ord("q")):
                    break
            if args.frames and n >= args.frames:
                break
    if not out:
        cv2.destroyAllWindows()


if __name__ == "__main__":
    main()
