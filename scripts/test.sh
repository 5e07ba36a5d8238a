#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the normal build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = true ] && werror=ON

# Debian packages the build and the tests use, by the command or file that shows each is there.
needed=()
need() { [ -e "$2" ] || command -v "$2" >/dev/null 2>&1 || needed+=("$1"); }
need cmake cmake
need g++ g++
need libgtest-dev /usr/include/gtest/gtest.h
need genisoimage genisoimage
need genisoimage isoinfo
need xorriso xorriso
need clang clang++
need libclang-rt-dev "$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -n 1)"
if [ ${#needed[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "Installing: ${needed[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${needed[@]}" >/dev/null
    else
        echo "Please install these Debian packages first: ${needed[*]}" >&2
        exit 1
    fi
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
echo "== Fuzzing the whole walk for 60 s"
bash scripts/fuzz.sh 60
echo "== Install, manual page and Debian package"
bash scripts/check-package.sh build
