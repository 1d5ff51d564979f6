#!/usr/bin/env bash
# Installs what corvane needs to build, test and benchmark on Debian 12. Run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  # The second compiler the suite is built and tested with, and its sanitizer runtimes.
  clang-14 libclang-rt-14-dev
  libsqlite3-dev liblua5.4-dev libspdlog-dev libfmt-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The expression benchmark's numpy baseline and the CSV benchmark's shell `.import` baseline.
  python3 python3-numpy sqlite3
  # The docs check finds code blocks as a CommonMark renderer does.
  python3-markdown-it
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
