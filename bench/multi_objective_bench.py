"""Hypervolume and non-dominated sorting, side by side with moocore.

For m = 2..5 objectives and N = 100, 300, 1000 points it times Volmera's C++
code (through the multi_objective_bench executable) and moocore on the same
sets, checks that the hypervolumes agree to 1e-12 relative and that the Pareto
ranks are identical, and prints one table.

    .venv/bin/python -m pip install moocore numpy
    PYTHONPATH=build/bench/python:. .venv/bin/python bench/multi_objective_bench.py [path/to/multi_objective_bench]

The executable defaults to build/bench/bench/multi_objective_bench (what
bench/run.sh builds). Volmera times are measured inside C++; moocore times
include its Python call overhead (a few microseconds).
"""

import pathlib
import subprocess
import sys
import tempfile
import time

try:
    import moocore
    import numpy as np
except ImportError as exc:  # benchmark-only dependencies: skip, do not stop bench/run.sh
    print(f"skipped: needs numpy and moocore ({exc}); .venv/bin/python -m pip install moocore numpy")
    sys.exit(0)

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_EXE = ROOT / "build" / "bench" / "bench" / "multi_objective_bench"
SIZES = (100, 300, 1000)
OBJECTIVES = (2, 3, 4, 5)


def time_per_call(fn):
    """Seconds per call: the fastest of five batches of at least 20 ms."""
    reps = 1
    while True:
        start = time.perf_counter()
        for _ in range(reps):
            fn()
        if time.perf_counter() - start > 0.02:
            break
        reps *= 2
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(reps):
            fn()
        best = min(best, (time.perf_counter() - start) / reps)
    return best


def sphere_front(rng, n, m):
    x = np.abs(rng.standard_normal((n, m)))
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def rank_checksum(ranks):
    return float(sum((i + 1) * int(r) for i, r in enumerate(ranks)))


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def main():
    exe = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_EXE
    if not exe.exists():
        sys.exit(f"{exe} not found: build it with -DVOLMERA_BUILD_BENCH=ON (bash bench/run.sh)")
    rng = np.random.default_rng(7)
    cases = []
    for m in OBJECTIVES:
        for n in SIZES:
            cases.append(("hv", m, n, sphere_front(rng, n, m), np.full(m, 1.1)))
            cases.append(("rank", m, n, rng.random((n, m)), None))

    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "cases.txt"
        lines = []
        for kind, m, n, pts, ref in cases:
            lines.append(f"{kind} {m} {n}")
            if ref is not None:
                lines.append(fmt(ref))
            lines.extend(fmt(p) for p in pts)
        path.write_text("\n".join(lines) + "\n")
        out = subprocess.run([str(exe), "--cases", str(path)], check=True, capture_output=True, text=True)
    ours = [line.split() for line in out.stdout.splitlines() if line.strip()]
    if len(ours) != len(cases):
        sys.exit(f"expected {len(cases)} results, got {len(ours)}")

    header = f"{'what':<6} {'m':>2} {'N':>5} {'volmera ms':>11} {'moocore ms':>11} {'ratio':>6}  agreement"
    print(header)
    print("-" * len(header))
    failures = 0
    for (kind, m, n, pts, ref), row in zip(cases, ours):
        value = float(row[3])
        seconds = float(row[4])
        if kind == "hv":
            expected = float(moocore.hypervolume(pts, ref=ref))
            their = time_per_call(lambda: moocore.hypervolume(pts, ref=ref))
            rel = abs(value - expected) / abs(expected)
            ok = rel <= 1e-12
            agreement = f"rel diff {rel:.1e}"
        else:
            expected = rank_checksum(moocore.pareto_rank(pts))
            their = time_per_call(lambda: moocore.pareto_rank(pts))
            ok = value == expected
            agreement = "ranks equal" if ok else f"checksum {value:.0f} != {expected:.0f}"
        failures += not ok
        print(f"{kind:<6} {m:>2} {n:>5} {seconds * 1e3:>11.4f} {their * 1e3:>11.4f} "
              f"{seconds / their:>6.2f}  {agreement}{'' if ok else '  MISMATCH'}")
    if failures:
        sys.exit(f"{failures} result(s) differ from moocore")


if __name__ == "__main__":
    main()
