#!/usr/bin/env bash
# Builds iso-extents and lists the bundled sample image.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
build/iso-extents build/sample.iso
