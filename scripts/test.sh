#!/usr/bin/env bash
# Installs what the tests need, builds once, and runs every C++ and Python test.
# Runs as root on a fresh Debian machine; needs no input. Python packages go
# into the virtual environment .venv of the checkout (made here unless the
# README's install command made it already), since Debian's own Python
# refuses to install into the system (PEP 668).
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  g++ libgtest-dev libsqlite3-dev nlohmann-json3-dev python3-dev python3-venv >/dev/null

[ -x .venv/bin/python ] || python3 -m venv .venv
python=$PWD/.venv/bin/python
"$python" -m pip install -q --disable-pip-version-check -r requirements-test.txt
# CMake and Ninja come from the environment too.
export PATH="$PWD/.venv/bin:$PATH"

# One job per core, unless CMake's and CTest's own variables say otherwise.
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVOLMERA_BUILD_TESTS=ON -DPython_EXECUTABLE="$python"
cmake --build "$build" -j"$build_jobs"

status=0
ctest --test-dir "$build" --output-on-failure -j"$test_jobs" || status=1

# The Python tests use the module from the same build and the package from the tree.
PYTHONPATH="$PWD/$build/python:$PWD" "$python" -m pytest -q tests/python || status=1
exit $status
