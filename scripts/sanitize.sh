#!/usr/bin/env bash
# Builds the C++ tests and the Python module with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan, and runs both suites there.
# Needs what `bash scripts/test.sh` installs: GoogleTest (apt), and cmake,
# ninja, nanobind and pytest in the checkout's .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

python=$PWD/.venv/bin/python
for tool in python cmake ninja; do
  if [ ! -x ".venv/bin/$tool" ]; then
    echo "scripts/sanitize.sh: .venv/bin/$tool is missing; run bash scripts/test.sh first" >&2
    exit 1
  fi
done
export PATH="$PWD/.venv/bin:$PATH"

build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

build=build/asan
cmake -S . -B "$build" -G Ninja -DVOLMERA_BUILD_TESTS=ON -DVOLMERA_SANITIZE=ON \
  -DVOLMERA_BUILD_PYTHON=ON -DPython_EXECUTABLE="$python"
cmake --build "$build" -j"$build_jobs"

status=0
ctest --test-dir "$build" --output-on-failure -j"$test_jobs" || status=1

# The interpreter is built without the sanitizers, so it gets their runtimes
# (those of the compiler that built the module) preloaded, ASan's first. CPython
# leaves memory allocated at exit by design: no leak detection. With
# PYTHONMALLOC=malloc Python objects come from ASan's allocator too, so the
# module's stray accesses to them are caught. The tests' subprocesses inherit
# all of it.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc \
  PYTHONPATH="$PWD/$build/python:$PWD" "$python" -m pytest -q tests/python || status=1
exit $status
