#!/usr/bin/env bash
# Installs what is missing, builds the library and the example, and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCHMARKS=OFF -DCORVANE_BUILD_EXAMPLES=ON
cmake --build build -j "$(nproc)" --target corvane_example
./build/examples/corvane_example
