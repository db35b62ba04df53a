#!/usr/bin/env bash
# Installs what the tests need, builds once, and runs every C++ and Python test.
# Runs as root on a fresh Debian machine; needs no input.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  g++ libgtest-dev libsqlite3-dev nlohmann-json3-dev >/dev/null

python3 -m pip install -q --disable-pip-version-check -r requirements-test.txt

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVOLMERA_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v python3)"
cmake --build "$build" -j"$(nproc)"

status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || status=1

# The Python tests use the module from the same build and the package from the tree.
PYTHONPATH="$PWD/$build/python:$PWD" python3 -m pytest -q tests/python || status=1
exit $status
