#!/usr/bin/env bash
# Runs every test of a build made by tools/setup.sh: the C++ tests and the
# device-image checks through CTest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BUILD_DIR:-$root/build}"
ctest --test-dir "$build" --output-on-failure -j "${MARROW_JOBS:-$(nproc)}" "$@"
