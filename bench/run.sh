#!/usr/bin/env bash
# Builds and runs every benchmark, each printing a table. Works in the virtual
# environment .venv of the checkout, like the README's commands (made here when
# neither of them made it), since Debian's own Python refuses to install into
# the system; needs the system packages that either command installs.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -x .venv/bin/python ] || python3 -m venv .venv
python=$PWD/.venv/bin/python
# The build tools and the binding library, numpy and cmaes for CmaEsSampler,
# and the packages the benchmarks compare against (benchmark-only).
"$python" -m pip install -q --disable-pip-version-check cmake ninja nanobind \
  numpy cmaes moocore hyperopt pymoo
export PATH="$PWD/.venv/bin:$PATH"

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOLMERA_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
# The Python benchmarks (and the worker processes they start) use the module of
# this build and the package of this tree, as the tests do.
export PYTHONPATH="$PWD/$build/python:$PWD"
for script in bench/*.py; do
  [ -f "$script" ] || continue
  case "$(basename "$script")" in _*) continue ;; esac  # helper modules, not benchmarks
  echo "== $(basename "$script")"
  "$python" "$script"
done
