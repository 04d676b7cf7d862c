#!/usr/bin/env bash
# Runs every test of a build made by tools/setup.sh: the C++ tests and the
# device-image checks through CTest, then the Python tests of the built module
# (tests/python, pytest). Arguments go to ctest (for example -R preprocess);
# the Python tests run either way. Exits non-zero when either part fails.
#
# Environment: BUILD_DIR (default build), MARROW_JOBS (default: number of
# cores), PYTHON (default .venv/bin/python).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
python="${PYTHON:-$root/.venv/bin/python}"
status=0
ctest --test-dir "$build" --output-on-failure -j "${MARROW_JOBS:-$(nproc)}" "$@" || status=$?
BUILD_DIR="$build" "$python" -m pytest -q -rs -p no:cacheprovider "$root/tests/python" || status=$?
exit "$status"
