#!/usr/bin/env bash
# Builds the libFuzzer target with clang, makes the seed corpus with the test image builder, and
# fuzzes the whole walk for SECONDS seconds. Any crash, sanitizer report, leak, timeout or
# excess of memory fails the run; the input that caused it is saved in fuzz-artifacts/.
#
# usage: scripts/fuzz.sh SECONDS [WORKERS]
#        scripts/fuzz.sh runs COUNT
#
# The corpus grows in build-fuzz/corpus and is kept from one run to the next. WORKERS (default 1)
# runs that many fuzzing processes side by side. The second form is the test command's: COUNT
# inputs from a fixed seed, one worker, on the seed corpus alone, so that its result is the same
# on every run and every machine of the same speed or slower.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: scripts/fuzz.sh SECONDS [WORKERS] | scripts/fuzz.sh runs COUNT" >&2
    exit 2
}
runs=""
if [ $# -eq 2 ] && [ "$1" = runs ]; then
    [[ $2 =~ ^[1-9][0-9]*$ ]] || usage
    runs=$2
    seconds=0
    workers=1
else
    if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || { [ $# -ge 2 ] && ! [[ $2 =~ ^[1-9][0-9]*$ ]]; }; then
        usage
    fi
    seconds=$1
    workers=${2:-1}
fi

# clang and its libFuzzer runtime (Debian: clang, which recommends libclang-rt-NN-dev).
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
    echo "Please install clang and its libFuzzer runtime first (Debian: clang libclang-rt-dev)" >&2
    exit 1
fi

cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$(nproc)"

rm -rf build-fuzz/seeds
build-fuzz/make_seed_corpus build-fuzz/seeds
mkdir -p fuzz-artifacts

# -timeout: no input may take more than a fraction of a second, so 5 s is a hang.
# -rss_limit_mb: the target's directory limit keeps every input far below this.
options=(
    -timeout=5
    -rss_limit_mb=1024
    -max_len=65536
    -artifact_prefix=fuzz-artifacts/
    -print_final_stats=1
)
if [ "$workers" -gt 1 ]; then
    # In fork mode, crashes, timeouts and running out of memory would otherwise be noted and
    # passed over.
    options+=(-fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
fi

if [ -n "$runs" ]; then
    # A corpus made afresh from the seeds, so that nothing an earlier run found changes the path.
    corpus=$(mktemp -d)
    trap 'rm -rf "$probe" "$corpus"' EXIT
    echo "== Fuzzing $runs inputs from seed 20261222; crashes go to fuzz-artifacts/"
    build-fuzz/fuzz_walk "${options[@]}" -seed=20261222 -runs="$runs" "$corpus" build-fuzz/seeds
else
    mkdir -p build-fuzz/corpus
    echo "== Fuzzing for $seconds s with $workers worker(s); crashes go to fuzz-artifacts/"
    build-fuzz/fuzz_walk "${options[@]}" -max_total_time="$seconds" build-fuzz/corpus \
        build-fuzz/seeds
    echo "== Corpus: $(find build-fuzz/corpus -type f | wc -l) inputs"
fi
