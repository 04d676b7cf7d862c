#!/usr/bin/env bash
# Sets up a fresh machine and builds everything: system packages, a Python
# virtual environment with the build dependencies, then a CMake/Ninja build.
#
#   tools/setup.sh                      full build (sm_75, 80, 86, 89, 90)
#   MARROW_CUDA_ARCHS=80-real tools/setup.sh   one-architecture developer build
#
# Environment: BUILD_DIR (default build), MARROW_CUDA_ARCHS, MARROW_BUILD_TYPE
# (default Release), MARROW_JOBS (default: number of cores).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# System packages: only installed when missing, so a configured machine needs no network.
need=()
for p in ccache ninja-build cmake g++ libgtest-dev libgmock-dev python3-venv; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
command -v nvcc >/dev/null || { echo "setup: nvcc (CUDA 13 toolkit) is not on PATH" >&2; exit 1; }

# Python environment with torch, CUTLASS headers and the test tools.
venv="$root/.venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$root/requirements.txt"

# Build. ccache keys are made relative to the checkout so that clones in other
# folders share the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja \
  -DPython3_EXECUTABLE="$venv/bin/python" \
  -DCMAKE_BUILD_TYPE="${MARROW_BUILD_TYPE:-Release}" \
  ${MARROW_CUDA_ARCHS:+-DCMAKE_CUDA_ARCHITECTURES="$MARROW_CUDA_ARCHS"}
cmake --build "$build" -j "${MARROW_JOBS:-$(nproc)}"
