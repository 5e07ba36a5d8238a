#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the normal build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the decoding threads' tests
# under ThreadSanitizer, and the suite once more with the listing's fast paths built as their
# plain references.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = true ] && werror=ON

# Debian packages the build, the tests and the package checks use, all named at once.
. scripts/debian-packages.sh
need_test_tools
need_package_tools
install_needed || exit 1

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
echo "== The decoding threads under ThreadSanitizer"
cmake -S . -B build-tsan -DISO_EXTENTS_WERROR="$werror" -DISO_EXTENTS_TSAN=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j "$jobs" --target decode_pool_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/decode_pool_tests
echo "== Tests with every fast path of the listing built as its plain reference"
run_suite build-plain -DISO_EXTENTS_PLAIN=ON
echo "== Fuzzing the whole walk: 300,000 inputs from a fixed seed"
bash scripts/fuzz.sh runs 300000
echo "== Install, manual page and Debian package"
bash scripts/check-package.sh build
