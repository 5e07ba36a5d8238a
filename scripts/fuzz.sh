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
# on every run and every machine of the same speed or slower; it then runs as many inputs through
# the sheet readers' target, fuzz_sheets (which runs by hand as the walk's target does).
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

rm -rf build-fuzz/seeds build-fuzz/sheet-seeds
build-fuzz/make_seed_corpus build-fuzz/seeds
# Seeds of the sheet readers' target: one sheet of each kind, with every kind of line they read.
mkdir -p build-fuzz/sheet-seeds
printf 'REM SESSION 01\nFILE "a.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 00 00:10:00\n    INDEX 01 00:12:00\n    POSTGAP 00:01:00\nREM SESSION 02\nFILE "b.x" BINARY\n  TRACK 03 MODE2/2352\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n' \
    >build-fuzz/sheet-seeds/cue
printf '3\r\n1 0 4 2352 track01.bin 0\r\n2 450 0 2352 "track 02.raw" 0\r\n3 45000 4 2048 track03.x 0\r\n' \
    >build-fuzz/sheet-seeds/gdi
printf '[CloneCD]\nVersion=3\n[Disc]\nSessions=1\n[Entry 0]\nSession=1\nPoint=0xa2\nADR=0x01\nControl=0x04\nPLBA=900\n[Entry 1]\nSession=1\nPoint=0x01\nADR=0x01\nControl=0x04\nPLBA=0\n[Entry 2]\nSession=1\nPoint=0x02\nADR=0x01\nControl=0x00\nPLBA=600\n[TRACK 1]\nMODE=2\nINDEX 1=0\n' \
    >build-fuzz/sheet-seeds/ccd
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
    echo "== Fuzzing the sheet readers: $runs inputs from the same seed"
    rm -rf "$corpus" && mkdir "$corpus"
    build-fuzz/fuzz_sheets "${options[@]}" -seed=20261222 -runs="$runs" "$corpus" \
        build-fuzz/sheet-seeds
else
    mkdir -p build-fuzz/corpus
    echo "== Fuzzing for $seconds s with $workers worker(s); crashes go to fuzz-artifacts/"
    build-fuzz/fuzz_walk "${options[@]}" -max_total_time="$seconds" build-fuzz/corpus \
        build-fuzz/seeds
    echo "== Corpus: $(find build-fuzz/corpus -type f | wc -l) inputs"
fi
