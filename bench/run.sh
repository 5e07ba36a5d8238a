#!/usr/bin/env bash
# The benchmark: iso-extents against the I/O floor and the ISO 9660 listers people use, on
# genisoimage images of 50,000 and 500,000 one-byte files (100 a directory, two levels).
#
#   bash bench/run.sh
#
# Builds a Release build in build-bench/, authors the images once into bench/cache/ (about 1.2 GB,
# kept between runs), checks that iso-extents prints exactly the listing that isoinfo's view of
# each image gives, and only then times every tool with hyperfine on a warm page cache. Prints one
# table (median wall time, ratio to iso-extents, peak RSS), the targets met or missed, and the
# in-memory scan micro-benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
build="build-bench"
cache=bench/cache
log=$cache/run.log
layout=v1 # bump when the shape of the images changes, so that stale ones are not reused
sizes=(50000 500000)

say() { printf '%s\n' "$*" >&2; }

# Debian packages the benchmark uses.
. scripts/debian-packages.sh
need cmake cmake
need g++ g++
need libbenchmark-dev /usr/include/benchmark/benchmark.h
need genisoimage genisoimage
need genisoimage isoinfo
need hyperfine hyperfine
need libcdio-utils iso-info
need libarchive-tools bsdtar
need xorriso xorriso
need time /usr/bin/time
install_needed || exit 1

mkdir -p "$cache"
: >"$log"

say "== Building $build (Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DISO_EXTENTS_BENCH=ON >>"$log"
cmake --build "$build" -j "$jobs" --target iso-extents io_floor >>"$log"
have_scan_benchmark=false
if grep -q '^benchmark_DIR:PATH=.*NOTFOUND' "$build/CMakeCache.txt"; then
    say "Google Benchmark not found: the micro-benchmark is skipped"
else
    cmake --build "$build" -j "$jobs" --target scan_benchmark >>"$log"
    have_scan_benchmark=true
fi
lister=$build/iso-extents
floor=$build/bench/io_floor

# --- Images -------------------------------------------------------------------------------------

image_of() { echo "$cache/files-$1-$layout.iso"; }
listing_of() { echo "$cache/files-$1-$layout.listing"; }
directories_of() { echo "$cache/files-$1-$layout.directories"; }

# One top-level directory of the source tree: 250 directories of 100 one-byte files.
make_top_directory() {
    local top=$1 s d
    local names=()
    for f in $(seq -w 0 99); do names+=("FILE$f.DAT"); done
    for s in $(seq -w 0 249); do
        d=$top/S$s
        mkdir -p "$d"
        printf x | tee "${names[@]/#/$d/}" >/dev/null
    done
}

# The image, and from isoinfo's listing of it (a reader other than iso-extents) the expected
# listing and the directory extents in walk order that the floor program reads. Written under
# temporary names and moved into place last, so an interrupted run never leaves half an image.
author_image() {
    local files=$1 image listing directories tree tops t pid pids=()
    image=$(image_of "$files")
    listing=$(listing_of "$files")
    directories=$(directories_of "$files")
    if [ -f "$image" ] && [ -f "$listing" ] && [ -f "$directories" ]; then
        return
    fi
    say "== Authoring $image ($files files)"
    tree=$cache/tree-$files
    rm -rf "$tree" "$image" "$listing" "$directories"
    mkdir -p "$tree"
    tops=$((files / 25000))
    for ((t = 0; t < tops; ++t)); do
        make_top_directory "$tree/$(printf 'D%02d' "$t")" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done

    genisoimage -quiet -o "$image.tmp" "$tree"
    isoinfo -l -i "$image.tmp" |
        LC_ALL=C awk -v directories="$directories.tmp" -f bench/expected_listing.awk >"$listing.tmp"
    rm -rf "$tree"
    mv "$listing.tmp" "$listing"
    mv "$directories.tmp" "$directories"
    mv "$image.tmp" "$image"
}

for files in "${sizes[@]}"; do
    author_image "$files"
done

# --- The output, before any timing --------------------------------------------------------------

for files in "${sizes[@]}"; do
    image=$(image_of "$files")
    listing=$(listing_of "$files")
    "$lister" "$image" >"$cache/iso-extents.out"
    if ! cmp -s "$cache/iso-extents.out" "$listing"; then
        say "iso-extents does not print the expected listing of $image:"
        diff "$listing" "$cache/iso-extents.out" | head -20 >&2 || true
        exit 1
    fi
    "$floor" "$image" "$(directories_of "$files")" "$listing" | cmp -s - "$listing" || {
        say "io_floor does not reproduce $listing"
        exit 1
    }
    rm -f "$cache/iso-extents.out"
    say "== Output of iso-extents on $files files: byte-identical to the expected listing"
done

# --- Timing -------------------------------------------------------------------------------------

tools=(iso-extents floor isoinfo iso-info bsdtar xorriso)
declare -A label=(
    [iso-extents]="iso-extents"
    [floor]="I/O floor (bench/io_floor)"
    [isoinfo]="isoinfo -l"
    [iso-info]="iso-info -l"
    [bsdtar]="bsdtar -tf"
    [xorriso]="xorriso -find -exec report_lba"
)

command_for() {
    local tool=$1 files=$2 image
    image=$(image_of "$files")
    case $tool in
    iso-extents) echo "$lister $image" ;;
    floor) echo "$floor $image $(directories_of "$files") $(listing_of "$files")" ;;
    isoinfo) echo "isoinfo -l -i $image" ;;
    iso-info) echo "iso-info -l $image" ;;
    bsdtar) echo "bsdtar -tf $image" ;;
    xorriso) echo "xorriso -no_rc -indev $image -find / -exec report_lba" ;;
    esac
}

times=$cache/times
json=$cache/hyperfine.json
rm -rf "$times"
mkdir -p "$times"

# Appends every run time of the last hyperfine run to $times/TOOL-FILES, one a line.
collect_times() {
    local files=$1
    awk -v dir="$times" -v files="$files" '
        /"command":/ { split($0, q, "\""); tool = q[4] }
        /"times": \[/ { inside = 1; next }
        inside && /\]/ { inside = 0; next }
        inside { gsub(/[ ,]/, ""); print >> (dir "/" tool "-" files) }' "$json"
}

median_of() {
    sort -g "$1" | awk '{ t[NR] = $1 }
        END { print NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

# -N: no shell in between, so only the program itself is timed. --output=pipe: the listing is
# really written and read, as by the next program of a pipeline.
hyperfine_into_times() {
    local files=$1
    shift
    if ! hyperfine -N --output=pipe --export-json "$json" "$@" >>"$log" 2>&1; then
        tail -20 "$log" >&2
        say "hyperfine failed; its output is in $log"
        exit 1
    fi
    collect_times "$files"
}

declare -A median rss
rounds=5
for files in "${sizes[@]}"; do
    # iso-extents and the floor take tens of milliseconds, where this machine's background noise
    # is a large share; they are timed in alternating rounds, so that a slow spell hits both,
    # and their medians are taken over all rounds.
    say "== Timing iso-extents and the I/O floor on $files files, $rounds rounds"
    for ((round = 1; round <= rounds; ++round)); do
        pair=(-n iso-extents "$(command_for iso-extents "$files")"
            -n floor "$(command_for floor "$files")")
        if ((round % 2 == 0)); then
            pair=("${pair[@]:3:3}" "${pair[@]:0:3}")
        fi
        hyperfine_into_times "$files" --warmup 3 --runs 20 "${pair[@]}"
    done
    # The others take a second or more: hyperfine's usual at least ten runs or three seconds.
    for tool in "${tools[@]:2}"; do
        say "== Timing ${label[$tool]} on $files files"
        hyperfine_into_times "$files" --warmup 1 --min-runs 10 \
            -n "$tool" "$(command_for "$tool" "$files")"
    done

    for tool in "${tools[@]}"; do
        median[$tool,$files]=$(median_of "$times/$tool-$files")
        # Peak resident set, the largest of three runs.
        cmd=$(command_for "$tool" "$files")
        peak=0
        for _ in 1 2 3; do
            # shellcheck disable=SC2086
            kb=$(/usr/bin/time -v $cmd 2>&1 >/dev/null |
                awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
            if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
        done
        rss[$tool,$files]=$peak
    done
done

# --- Report -------------------------------------------------------------------------------------

small=${sizes[0]}
large=${sizes[1]}
image_bytes=$(stat -c %s "$(image_of "$large")")
directory_bytes=$(awk '{ total += int(($2 + 2047) / 2048) * 2048 } END { print total }' \
    "$(directories_of "$large")")
directory_count=$(wc -l <"$(directories_of "$large")")
listing_bytes=$(stat -c %s "$(listing_of "$large")")

echo
echo "iso-extents benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Machine: $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)," \
    "Linux $(uname -r); warm page cache; hyperfine $(hyperfine --version | awk '{ print $2 }')"
awk -v i="$image_bytes" -v d="$directory_bytes" -v n="$directory_count" -v l="$listing_bytes" \
    'BEGIN { printf "Large image: %.2f GB, %d directories, %.1f MB of directory records, " \
                    "%.1f MB of listing\n", i / 1e9, n, d / 1e6, l / 1e6 }'
echo

{
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' tool "median 50k" "median 500k" "vs iso-extents" \
        "500k / 50k" "peak RSS 50k" "peak RSS 500k"
    for tool in "${tools[@]}"; do
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "${label[$tool]}" "${median[$tool,$small]}" \
            "${median[$tool,$large]}" "${median[iso-extents,$large]}" "${median[$tool,$small]}" \
            "${rss[$tool,$small]}" "${rss[$tool,$large]}"
    done
} | awk -F'\t' '
    function duration(s) { return s < 1 ? sprintf("%.1f ms", s * 1000) : sprintf("%.2f s", s) }
    function size(kb) { return sprintf("%.1f MB", kb / 1024) }
    NR == 1 { printf "%-32s %12s %12s %15s %11s %13s %13s\n", $1, $2, $3, $4, $5, $6, $7; next }
    {
        printf "%-32s %12s %12s %14.2fx %10.1fx %13s %13s\n", $1, duration($2), duration($3),
            $3 / $4, $3 / $5, size($6), size($7)
    }'
echo "(vs iso-extents: the tool's median on 500k files over iso-extents'; MB are MiB)"

echo
echo "Targets, on $large files:"
awk -v t="${median[iso-extents,$large]}" -v f="${median[floor,$large]}" \
    -v s="${median[iso-extents,$small]}" -v i="${median[isoinfo,$large]}" \
    -v rs="${rss[iso-extents,$small]}" -v rl="${rss[iso-extents,$large]}" '
    function line(text, ok) { printf "  %-60s %s\n", text, ok ? "met" : "MISSED" }
    BEGIN {
        line(sprintf("median <= 2x the I/O floor: %.1f ms vs %.1f ms, %.2fx",
                     t * 1000, f * 1000, t / f), t <= 2 * f)
        line(sprintf("median under 1/15 of isoinfo -l: 1/%.0f", i / t), t * 15 < i)
        line(sprintf("peak RSS <= 8 MiB: %.2f MiB", rl / 1024), rl <= 8192)
        line(sprintf("peak RSS growth 50k to 500k <= 1 MiB: %+.2f MiB", (rl - rs) / 1024),
             rl - rs <= 1024)
        line(sprintf("500k time <= 11x the 50k time: %.1fx", t / s), t <= 11 * s)
        line("output byte-identical to the expected listing (checked first)", 1)
    }'

if $have_scan_benchmark; then
    echo
    echo "In-memory scan (bench/scan_benchmark; items_per_second = records per second):"
    "$build/bench/scan_benchmark" 2>/dev/null
fi
echo
bash bench/hostile.sh
say "== Done in ${SECONDS} s"
