"""Writes multi_objective_golden.txt: hypervolumes and Pareto ranks computed by
moocore on seeded random sets, as an independent check of the C++ code.

Run once by hand (pip install moocore numpy); the tests only read the output.

Format, one record per block:
  hv <d> <n> <volume>          then a line with the reference point and n rows
  rank <d> <n>                 then n rows and a line with the n ranks
Floats are written in their shortest round-trip form.
"""

import pathlib

import moocore
import numpy as np


def sphere_front(rng, n, d):
    x = np.abs(rng.standard_normal((n, d)))
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def main():
    rng = np.random.default_rng(20240611)
    out = []
    hv_cases = [
        ("sphere", 2, 120), ("uniform", 2, 80),
        ("sphere", 3, 250), ("uniform", 3, 150), ("grid", 3, 120),
        ("sphere", 4, 150), ("uniform", 4, 120), ("grid", 4, 80),
        ("sphere", 5, 60), ("uniform", 5, 60),
        ("sphere", 6, 25),
    ]
    for kind, d, n in hv_cases:
        if kind == "sphere":
            pts = sphere_front(rng, n, d)
            ref = np.full(d, 1.1)
        elif kind == "uniform":
            pts = rng.random((n, d))
            ref = np.full(d, 1.0) + rng.random(d) * 0.2
        else:  # coarse grid: many ties and duplicates
            pts = rng.integers(0, 6, (n, d)) / 5.0
            ref = np.full(d, 1.2)
        hv = moocore.hypervolume(pts, ref=ref)
        out.append(f"hv {d} {n} {float(hv)!r}")
        out.append(fmt(ref))
        out.extend(fmt(p) for p in pts)
    for d, n, grid in [(3, 150, 0), (3, 150, 6), (4, 150, 0), (4, 120, 5), (5, 100, 0)]:
        pts = rng.random((n, d)) if grid == 0 else rng.integers(0, grid, (n, d)) / grid
        ranks = moocore.pareto_rank(pts)
        out.append(f"rank {d} {n}")
        out.extend(fmt(p) for p in pts)
        out.append(" ".join(str(int(r)) for r in ranks))
    path = pathlib.Path(__file__).with_name("multi_objective_golden.txt")
    path.write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
