#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Extra CMake arguments pass through, for example -DCORVANE_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${CORVANE_BUILD_DIR:-build}
# The options are given every time: the example command switches tests off in the same build
# directory, and a cached OFF would otherwise leave nothing to run.
cmake -S . -B "$build_dir" -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_BENCHMARKS=ON -DCORVANE_BUILD_EXAMPLES=ON "$@"
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$(nproc)"
