#!/usr/bin/env bash
# Builds iso-extents and lists the bundled sample image. Installs the build tools first when run
# as root, or names them.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian-packages.sh
need_build_tools
install_needed || exit 1
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
build/iso-extents build/sample.iso
