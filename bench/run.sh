#!/usr/bin/env bash
# Builds and runs every benchmark, each printing a table.
set -euo pipefail
cd "$(dirname "$0")/.."
# Comparison packages are benchmark-only dependencies.
python3 -m pip install -q --disable-pip-version-check moocore hyperopt numpy pymoo cmaes
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOLMERA_BUILD_BENCH=ON \
  -DVOLMERA_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
for script in bench/*.py; do
  [ -f "$script" ] || continue
  case "$(basename "$script")" in _*) continue ;; esac  # helper modules, not benchmarks
  echo "== $(basename "$script")"
  python3 "$script"
done
