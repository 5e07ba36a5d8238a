#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the normal build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = true ] && werror=ON

# Debian packages the build and the tests use.
. scripts/debian-packages.sh
need cmake cmake
need make make # CMake only recommends it
need g++ g++
need libgtest-dev /usr/include/gtest/gtest.h
need genisoimage genisoimage
need genisoimage isoinfo
need xorriso xorriso
need iat iat
need bchunk bchunk
need xz-utils xz
need e2fsprogs mkfs.ext4
need clang clang++
need parallel parallel # the README's examples of listing many images
install_needed || exit 1

# The fuzzer runtime has a path of its own for each clang version and machine, so look for it as
# scripts/fuzz.sh does: by linking a probe.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
    needed+=(libclang-rt-dev)
    install_needed || exit 1
fi

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DISO_EXTENTS_WERROR="$werror" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}

echo "== Tests"
run_suite build
echo "== Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
run_suite build-sanitize -DISO_EXTENTS_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== Fuzzing the whole walk: 300,000 inputs from a fixed seed"
bash scripts/fuzz.sh runs 300000
echo "== Install, manual page and Debian package"
bash scripts/check-package.sh build
