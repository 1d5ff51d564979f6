#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Extra CMake arguments pass through, for example -DCORVANE_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${CORVANE_BUILD_DIR:-build}
cmake -S . -B "$build_dir" "$@"
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
