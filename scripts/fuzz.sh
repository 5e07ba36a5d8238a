#!/usr/bin/env bash
# Builds the libFuzzer target with clang, makes the seed corpus with the test image builder, and
# fuzzes the whole walk for SECONDS seconds. Any crash, sanitizer report, leak, timeout or
# excess of memory fails the run; the input that caused it is saved in fuzz-artifacts/.
#
# usage: scripts/fuzz.sh SECONDS [WORKERS]
#
# The corpus grows in build-fuzz/corpus and is kept from one run to the next. WORKERS (default 1)
# runs that many fuzzing processes side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || { [ $# -ge 2 ] && ! [[ $2 =~ ^[1-9][0-9]*$ ]]; }; then
    echo "usage: scripts/fuzz.sh SECONDS [WORKERS]" >&2
    exit 2
fi
seconds=$1
workers=${2:-1}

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
mkdir -p build-fuzz/corpus fuzz-artifacts

# -timeout: no input may take more than a fraction of a second, so 5 s is a hang.
# -rss_limit_mb: the target's directory limit keeps every input far below this.
options=(
    -max_total_time="$seconds"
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

echo "== Fuzzing for $seconds s with $workers worker(s); crashes go to fuzz-artifacts/"
build-fuzz/fuzz_walk "${options[@]}" build-fuzz/corpus build-fuzz/seeds
echo "== Corpus: $(find build-fuzz/corpus -type f | wc -l) inputs"
