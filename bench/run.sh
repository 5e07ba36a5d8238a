#!/usr/bin/env bash
# The benchmark: iso-extents against the I/O floor and the ISO 9660 listers people use, on
# genisoimage images of 50,000 and 500,000 one-byte files (100 a directory, two levels), and
# against the previous commit's binary on a cold page cache and on slow media; then the compressed
# forms of the large one (bench/compressed.sh).
#
#   bash bench/run.sh [COMMIT]
#
# COMMIT (default HEAD~1) is the one whose binary the new one is measured against; it is built
# once into bench/cache/previous-HASH/.
#
# Builds a Release build in build-bench/, authors the images once into bench/cache/ (about 1.2 GB,
# kept between runs), checks that iso-extents prints exactly the listing that isoinfo's view of
# each image gives, and only then times every tool with hyperfine on a warm page cache. Prints one
# table (median wall time, ratio to iso-extents, peak RSS), the targets met or missed, and the
# in-memory scan micro-benchmark. Slow media are modelled by bench/slow_medium.py, a FUSE file
# whose every request that does not follow on from the one before costs a seek.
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
need valgrind valgrind
need zstd zstd
need fuse3 fusermount3
need python3-fusepy /usr/lib/python3/dist-packages/fusepy.py
need python3-pycdlib /usr/lib/python3/dist-packages/pycdlib/__init__.py
install_needed || exit 1
[ -c /dev/fuse ] || { say "/dev/fuse is missing: the slow media cannot be modelled"; exit 1; }

mkdir -p "$cache"
: >"$log"

say "== Building $build (Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DISO_EXTENTS_BENCH=ON >>"$log"
cmake --build "$build" -j "$jobs" --target iso-extents iso-layout io_floor make_raw_image \
    drop_pages layout_output >>"$log"
have_scan_benchmark=false
if grep -q '^benchmark_DIR:PATH=.*NOTFOUND' "$build/CMakeCache.txt"; then
    say "Google Benchmark not found: the micro-benchmark is skipped"
else
    cmake --build "$build" -j "$jobs" --target scan_benchmark >>"$log"
    have_scan_benchmark=true
fi
lister=$build/iso-extents
floor=$build/bench/io_floor

# The previous binary, built from that commit's own tree.
previous_commit=$(git rev-parse --verify "${1:-HEAD~1}^{commit}")
previous_dir=$cache/previous-$previous_commit
previous=$previous_dir/build/iso-extents
if [ ! -x "$previous" ]; then
    say "== Building the binary of ${previous_commit:0:12} (Release)"
    rm -rf "$previous_dir"
    mkdir -p "$previous_dir/src"
    git archive "$previous_commit" | tar -x -C "$previous_dir/src"
    cmake -S "$previous_dir/src" -B "$previous_dir/build" -DCMAKE_BUILD_TYPE=Release \
        -DISO_EXTENTS_TESTS=OFF >>"$log"
    cmake --build "$previous_dir/build" -j "$jobs" --target iso-extents >>"$log"
fi

# --- Images -------------------------------------------------------------------------------------

image_of() { echo "$cache/files-$1-$layout.iso"; }
listing_of() { echo "$cache/files-$1-$layout.listing"; }
directories_of() { echo "$cache/files-$1-$layout.directories"; }

# The extent and the number of blocks of the directory area, from a directories file.
directory_area() {
    awk '{ end = $1 + int(($2 + 2047) / 2048)
           if (NR == 1 || $1 < first) first = $1
           if (end > last) last = end }
         END { print first, last - first }' "$1"
}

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

# The small tree again, written by xorriso and by pycdlib, whose layouts of the directories differ
# from genisoimage's: xorriso's is depth-first, pycdlib's breadth-first.
other_image_of() { echo "$cache/files-${sizes[0]}-$layout-$1.iso"; }
other_listing_of() { echo "$cache/files-${sizes[0]}-$layout-$1.listing"; }
other_directories_of() { echo "$cache/files-${sizes[0]}-$layout-$1.directories"; }
author_other_images() {
    local tree=$cache/tree-other tool image pids=() pid t
    if [ -f "$(other_image_of xorriso)" ] && [ -f "$(other_image_of pycdlib)" ]; then
        return
    fi
    say "== Authoring the ${sizes[0]}-file tree with xorriso and pycdlib"
    rm -rf "$tree"
    mkdir -p "$tree"
    for ((t = 0; t < sizes[0] / 25000; ++t)); do
        make_top_directory "$tree/$(printf 'D%02d' "$t")" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    for tool in xorriso pycdlib; do
        image=$(other_image_of $tool)
        case $tool in
        xorriso) xorriso -as mkisofs -quiet -o "$image.tmp" "$tree" 2>>"$log" ;;
        pycdlib) /usr/bin/python3 bench/pycdlib_image.py "$tree" "$image.tmp" ;;
        esac
        isoinfo -l -i "$image.tmp" |
            LC_ALL=C awk -v directories="$(other_directories_of $tool)" \
                -f bench/expected_listing.awk >"$(other_listing_of $tool)"
        mv "$image.tmp" "$image"
    done
    rm -rf "$tree"
}
author_other_images

# The large image again as a raw Mode 1 .bin, and compressed, for the raw and the pipe rows.
large_iso=$(image_of "${sizes[1]}")
raw_image=$cache/files-${sizes[1]}-$layout.bin
compressed=$cache/files-${sizes[1]}-$layout.iso.zst
if [ ! -f "$raw_image" ]; then
    say "== Writing $raw_image (raw Mode 1)"
    "$build/tests/make_raw_image" mode1 "$large_iso" "$raw_image.tmp"
    mv "$raw_image.tmp" "$raw_image"
fi
if [ ! -f "$compressed" ]; then
    say "== Compressing $large_iso with zstd"
    zstd -q -T0 -f "$large_iso" -o "$compressed.tmp"
    mv "$compressed.tmp" "$compressed"
fi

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
for tool in xorriso pycdlib; do
    "$lister" "$(other_image_of $tool)" | cmp -s - "$(other_listing_of $tool)" || {
        say "iso-extents does not print the expected listing of $(other_image_of $tool)"
        exit 1
    }
done
say "== Output of iso-extents on the xorriso and pycdlib images: byte-identical"
large_listing=$(listing_of "${sizes[1]}")
for form in "$lister $raw_image" "cat $large_iso | $lister /dev/stdin" \
    "cat $raw_image | $lister /dev/stdin" "zstd -dc $compressed | $lister /dev/stdin"; do
    bash -c "$form" 2>/dev/null | cmp -s - "$large_listing" || {
        say "$form does not print the expected listing"
        exit 1
    }
done
say "== Raw Mode 1 image and pipes: byte-identical to the expected listing"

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

# --- Raw CD images and pipes, on the large image ---------------------------------------------------

large=${sizes[1]}
say "== Timing the raw Mode 1 image against the ISO form, $rounds rounds"
for ((round = 1; round <= rounds; ++round)); do
    pair=(-n iso "$lister $large_iso" -n raw "$lister $raw_image")
    if ((round % 2 == 0)); then
        pair=("${pair[@]:3:3}" "${pair[@]:0:3}")
    fi
    hyperfine_into_times "$large" --warmup 3 --runs 20 "${pair[@]}"
done

say "== Timing iso-extents against the binary of ${previous_commit:0:12}, $rounds rounds"
for ((round = 1; round <= rounds; ++round)); do
    pair=(-n new "$lister $large_iso" -n previous "$previous $large_iso")
    if ((round % 2 == 0)); then
        pair=("${pair[@]:3:3}" "${pair[@]:0:3}")
    fi
    hyperfine_into_times "$large" --warmup 3 --runs 20 "${pair[@]}"
done

# Pipelines need a shell; hyperfine takes the shell's own start-up time off every run, so the
# file form is timed the same way beside them.
declare -A pipe_command=(
    [file]="$lister $large_iso"
    [cat-pipe]="cat $large_iso | $lister /dev/stdin"
    [cat-bsdtar]="cat $large_iso | bsdtar -tf -"
    [zstd-pipe]="zstd -dc $compressed | $lister /dev/stdin"
    [zstd-bsdtar]="zstd -dc $compressed | bsdtar -tf -"
)
hyperfine_shell_into_times() {
    if ! hyperfine --output=pipe --export-json "$json" "$@" >>"$log" 2>&1; then
        tail -20 "$log" >&2
        say "hyperfine failed; its output is in $log"
        exit 1
    fi
    collect_times "$large"
}
say "== Timing cat IMAGE | iso-extents /dev/stdin against the file, $rounds rounds"
for ((round = 1; round <= rounds; ++round)); do
    pair=(-n file "${pipe_command[file]}" -n cat-pipe "${pipe_command[cat-pipe]}")
    if ((round % 2 == 0)); then
        pair=("${pair[@]:3:3}" "${pair[@]:0:3}")
    fi
    hyperfine_shell_into_times --warmup 3 --runs 20 "${pair[@]}"
done
for tool in cat-bsdtar zstd-pipe zstd-bsdtar; do
    say "== Timing ${pipe_command[$tool]}"
    hyperfine_shell_into_times --warmup 1 --min-runs 5 -n "$tool" "${pipe_command[$tool]}"
done

# Peak resident set of the lister alone, not of the writer or the shell.
peak_rss() {
    local peak=0 kb
    for _ in 1 2 3; do
        kb=$(bash -c "$1" 2>&1 >/dev/null |
            awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
        if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
    done
    echo "$peak"
}
rss_raw=$(peak_rss "/usr/bin/time -v $lister $raw_image")
rss_pipe=$(peak_rss "cat $large_iso | /usr/bin/time -v $lister /dev/stdin")
rss_zstd=$(peak_rss "zstd -dc $compressed | /usr/bin/time -v $lister /dev/stdin")
# What the writer got into the pipe before the lister left: what the walk read, the lister's read
# ahead (at most 1 MiB past the furthest block the walk asked for), and what was still in the
# pipe's buffer (1 MiB, once widened) when the lister ended. dd ignores SIGPIPE so as to report
# its count when its next write fails.
pipe_bytes=$(env --ignore-signal=PIPE dd if="$large_iso" bs=64K 2>"$cache/dd.log" |
    "$lister" /dev/stdin >/dev/null || true; awk '/bytes/ { print $1 }' "$cache/dd.log")
for tool in iso raw file cat-pipe cat-bsdtar zstd-pipe zstd-bsdtar new previous; do
    median[$tool]=$(median_of "$times/$tool-$large")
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
        line(sprintf("peak RSS <= 40 MiB: %.2f MiB", rl / 1024), rl <= 40960)
        line(sprintf("peak RSS growth 50k to 500k <= 1 MiB, warm: %+.2f MiB", (rl - rs) / 1024),
             rl - rs <= 1024)
        line(sprintf("500k time <= 11x the 50k time: %.1fx", t / s), t <= 11 * s)
        line("output byte-identical to the expected listing (checked first)", 1)
    }'

echo
echo "Raw CD images and pipes, on $large files (hyperfine --output=pipe; pipelines through a shell,"
echo "whose start-up time hyperfine takes off):"
{
    printf '%s\t%s\t%s\t%s\n' form median ratio "peak RSS"
    printf '%s\t%s\t%s\t%s\n' "iso-extents IMAGE.iso" "${median[iso]}" 1 "${rss[iso-extents,$large]}"
    printf '%s\t%s\t%s\t%s\n' "iso-extents IMAGE.bin (raw Mode 1)" "${median[raw]}" \
        "$(awk -v a="${median[raw]}" -v b="${median[iso]}" 'BEGIN { print a / b }')" "$rss_raw"
    printf '%s\t%s\t%s\t%s\n' "iso-extents IMAGE.iso (shell)" "${median[file]}" 1 "-"
    for tool in cat-pipe cat-bsdtar zstd-pipe zstd-bsdtar; do
        case $tool in
        cat-pipe) r=$rss_pipe ;;
        zstd-pipe) r=$rss_zstd ;;
        *) r=- ;;
        esac
        printf '%s\t%s\t%s\t%s\n' "${pipe_command[$tool]//$cache\//}" "${median[$tool]}" \
            "$(awk -v a="${median[$tool]}" -v b="${median[file]}" 'BEGIN { print a / b }')" "$r"
    done
} | awk -F'\t' '
    function duration(s) { return s < 1 ? sprintf("%.1f ms", s * 1000) : sprintf("%.2f s", s) }
    function size(kb) { return kb == "-" ? "-" : sprintf("%.1f MB", kb / 1024) }
    NR == 1 { printf "%-62s %10s %8s %10s\n", $1, $2, $3, $4; next }
    { printf "%-62s %10s %7.2fx %10s\n", $1, duration($2), $3, size($4) }'
echo "(ratio: to the line above the group, the ISO form for the raw image, the shell-run file"
echo " form for the pipes; bsdtar reads the whole stream, iso-extents stops after the directories)"
echo
echo "Targets for raw images and pipes, on $large files:"
awk -v iso="${median[iso]}" -v raw="${median[raw]}" -v file="${median[file]}" \
    -v pipe="${median[cat-pipe]}" -v zp="${median[zstd-pipe]}" -v zb="${median[zstd-bsdtar]}" \
    -v rr="$rss_raw" -v rp="$rss_pipe" -v copy="$pipe_bytes" -v image="$image_bytes" '
    function line(text, ok) { printf "  %-72s %s\n", text, ok ? "met" : "MISSED" }
    BEGIN {
        line(sprintf("raw Mode 1 median <= 1.3x the ISO form: %.1f ms vs %.1f ms, %.2fx",
                     raw * 1000, iso * 1000, raw / iso), raw <= 1.3 * iso)
        line(sprintf("raw Mode 1 peak RSS <= 40 MiB: %.2f MiB", rr / 1024), rr <= 40960)
        line(sprintf("cat | iso-extents median <= 1.3x the file: %.1f ms vs %.1f ms, %.2fx",
                     pipe * 1000, file * 1000, pipe / file), pipe <= 1.3 * file)
        # A stream keeps its last 32 MiB in memory rather than writing them to the copy and
        # reading them back (SourceLimits::stream_memory), so it is held to a file'"'"'s 40 MiB.
        line(sprintf("streaming peak RSS <= 40 MiB: %.2f MiB", rp / 1024), rp <= 40960)
        line(sprintf("zstd -dc | iso-extents faster than zstd -dc | bsdtar: %.0fx", zb / zp),
             zp < zb)
        printf "  temporary copy: at most %.1f MB of the %.2f GB image read from the pipe\n",
            copy / 1e6, image / 1e9
    }'

echo
echo "Against the binary of ${previous_commit:0:12}, warm page cache, on $large files (interleaved rounds):"
awk -v n="${median[new]}" -v p="${median[previous]}" '
    function line(text, ok) { printf "  %-72s %s\n", text, ok ? "met" : "MISSED" }
    BEGIN {
        line(sprintf("median through a pipe <= 1.05x the previous binary: %.1f ms vs %.1f ms, %.2fx",
                     n * 1000, p * 1000, n / p), n <= 1.05 * p)
    }'

# --- Work per file, output to /dev/null, and a cold page cache ------------------------------------

large_image=$(image_of "$large")
say "== Counting instructions with callgrind on $large files"
valgrind --tool=callgrind --callgrind-out-file=/dev/null "$lister" "$large_image" \
    >/dev/null 2>"$cache/callgrind.log"
instructions=$(awk '/Collected :/ { print $NF }' "$cache/callgrind.log")

say "== Timing iso-extents and the I/O floor with output to /dev/null"
hyperfine -N --output=null --warmup 3 --runs 30 --export-json "$json" \
    -n null-lister "$(command_for iso-extents "$large")" \
    -n null-floor "$(command_for floor "$large")" >>"$log" 2>&1
collect_times "$large"

say "== Timing from a cold page cache: the image's pages dropped before each run"
drop="$build/bench/drop_pages $large_image"
# One sequential read of the directory area, from its first block to the end of its last, in
# 1 MiB reads: the transfer floor of a cold run.
read -r area_first area_blocks < <(directory_area "$(directories_of "$large")")
area_read="dd if=$large_image of=/dev/null bs=1M status=none iflag=skip_bytes,count_bytes"
area_read+=" skip=$((area_first * 2048)) count=$((area_blocks * 2048))"
hyperfine -N --output=pipe --prepare "$drop" --runs 15 --export-json "$json" \
    -n cold-lister "$(command_for iso-extents "$large")" \
    -n cold-floor "$(command_for floor "$large")" \
    -n cold-area "$area_read" \
    -n cold-area-then-list "sh -c '$area_read && exec $lister $large_image'" \
    -n cold-isoinfo "$(command_for isoinfo "$large")" >>"$log" 2>&1
collect_times "$large"
say "== Timing from a cold page cache against the binary of ${previous_commit:0:12}"
hyperfine -N --output=pipe --prepare "$drop" --runs 15 --export-json "$json" \
    -n cold-new "$lister $large_image" -n cold-previous "$previous $large_image" >>"$log" 2>&1
collect_times "$large"
# Peak resident set from a cold page cache, where the window is read.
rss_cold=0
for _ in 1 2 3; do
    $drop
    kb=$(/usr/bin/time -v "$lister" "$large_image" 2>&1 >/dev/null |
        awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
    if [ "$kb" -gt "$rss_cold" ]; then rss_cold=$kb; fi
done
for name in null-lister null-floor cold-lister cold-floor cold-area cold-area-then-list \
    cold-isoinfo cold-new cold-previous; do
    median[$name]=$(median_of "$times/$name-$large")
done

echo
echo "Work per file and a cold page cache, on $large files:"
awk -v n="$instructions" -v files="$large" -v pl="${median[iso-extents,$large]}" \
    -v pf="${median[floor,$large]}" -v nl="${median[null-lister]}" -v nf="${median[null-floor]}" \
    -v cl="${median[cold-lister]}" -v cf="${median[cold-floor]}" -v ci="${median[cold-isoinfo]}" \
    -v ca="${median[cold-area]}" -v ab="$((area_blocks * 2048))" \
    -v ct="${median[cold-area-then-list]}" \
    -v cn="${median[cold-new]}" -v cp="${median[cold-previous]}" -v rc="$rss_cold" '
    function line(text, ok) { printf "  %-66s %s\n", text, ok ? "met" : "MISSED" }
    BEGIN {
        line(sprintf("instructions per file <= 125 (callgrind): %.0f", n / files), n / files <= 125)
        line(sprintf("median <= 1.5x the I/O floor, output to a pipe: %.2fx", pl / pf),
             pl <= 1.5 * pf)
        printf "  %-66s\n", sprintf("output to /dev/null: %.1f ms vs the floor'"'"'s %.1f ms, %.2fx",
                                    nl * 1000, nf * 1000, nl / nf)
        line(sprintf("cold cache <= 1.2x the floor: %.1f ms vs %.1f ms, %.2fx (isoinfo %.1f ms)",
                     cl * 1000, cf * 1000, cl / cf, ci * 1000), cl <= 1.2 * cf)
        line(sprintf("cold cache <= 1.3x one read of the %.1f MB directory area: %.1f ms, %.2fx",
                     ab / 1e6, ca * 1000, cl / ca), cl <= 1.3 * ca)
        printf "  %-66s\n", sprintf("warm, output to a pipe, against that read: %.2fx", pl / ca)
        # The walk enters a level only once the one before it has been read, and the
        # directories of the first level may lie anywhere in the area: that read, then a warm
        # listing, is what a cold run can be held to where they lie as far apart as the area.
        printf "  %-66s\n", sprintf("cold, against that read and then a warm listing: %.1f ms, %.2fx",
                                    ct * 1000, cl / ct)
        line(sprintf("cold cache <= 0.8x the previous binary: %.1f ms vs %.1f ms, %.2fx",
                     cn * 1000, cp * 1000, cn / cp), cn <= 0.8 * cp)
        line(sprintf("cold cache peak RSS <= 40 MiB: %.2f MiB", rc / 1024), rc <= 40960)
    }'

# --- Slow media -------------------------------------------------------------------------------------

# Each image is mounted through bench/slow_medium.py and listed from it: iso-extents three times
# (the median), the previous binary once (it seeks thousands of times), and one sequential read of
# the image's directory area, from its first directory block to the end of its last, as the
# yardstick. Every open of the image starts with none of it in the page cache.
mount_point=$(mktemp -d)
medium_pid=
unmount_medium() {
    if [ -n "$medium_pid" ]; then
        fusermount3 -u "$mount_point" 2>/dev/null || umount "$mount_point" 2>/dev/null || true
        wait "$medium_pid" 2>/dev/null || true
        medium_pid=
    fi
}
trap 'unmount_medium; rmdir "$mount_point" 2>/dev/null || true' EXIT

mount_medium() { # IMAGE SEEK_MS MB_PER_S
    /usr/bin/python3 bench/slow_medium.py "$1" "$mount_point" "$2" "$3" 2>>"$log" &
    medium_pid=$!
    for _ in $(seq 100); do
        if [ -f "$mount_point/counts" ]; then return; fi
        sleep 0.1
    done
    say "bench/slow_medium.py did not mount $1"
    exit 1
}

# Runs a command on the mounted image, its output to $cache/medium.out; prints its wall time in
# seconds, the requests and seeks the medium saw, and its peak RSS in KiB.
on_medium() {
    local start end
    start=$EPOCHREALTIME
    /usr/bin/time -f %M -o "$cache/medium.rss" "$@" >"$cache/medium.out"
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" -v rss="$(tail -n 1 "$cache/medium.rss")" '
        $1 == "requests" { r = $2 } $1 == "seeks" { k = $2 }
        END { printf "%.3f %d %d %d\n", e - s, r, k, rss }' "$mount_point/counts"
}

medium_rows=()
slow_medium() { # NAME IMAGE LISTING DIRECTORIES SEEK_MS MB_PER_S TARGET
    local name=$1 image=$2 listing=$3 directories=$4 seek=$5 rate=$6 target=$7
    local first blocks runs=() result prev seq
    read -r first blocks < <(directory_area "$directories")
    say "== Listing $name through a modelled medium: ${seek} ms seeks, ${rate} MB/s"
    mount_medium "$image" "$seek" "$rate"
    for _ in 1 2 3; do
        runs+=("$(on_medium "$lister" "$mount_point/image")")
        cmp -s "$cache/medium.out" "$listing" || {
            say "iso-extents does not print the expected listing of $image on the medium"
            exit 1
        }
    done
    result=$(printf '%s\n' "${runs[@]}" | sort -g | sed -n 2p)
    seq=$(on_medium dd if="$mount_point/image" of=/dev/null bs=1M status=none \
        iflag=skip_bytes,count_bytes skip=$((first * 2048)) count=$((blocks * 2048)))
    prev=$(on_medium "$previous" "$mount_point/image")
    cmp -s "$cache/medium.out" "$listing" || {
        say "the previous binary does not print the expected listing of $image on the medium"
        exit 1
    }
    unmount_medium
    medium_rows+=("$name	${seek} ms, ${rate} MB/s	$result	$seq	$prev	$target	$((blocks * 2048))")
}

slow_medium "genisoimage, $large files" "$(image_of "$large")" "$(listing_of "$large")" \
    "$(directories_of "$large")" 8 150 2
slow_medium "genisoimage, $small files" "$(image_of "$small")" "$(listing_of "$small")" \
    "$(directories_of "$small")" 80 7 3
for tool in xorriso pycdlib; do
    slow_medium "$tool, $small files" "$(other_image_of $tool)" "$(other_listing_of $tool)" \
        "$(other_directories_of $tool)" 8 150 2
done

echo
echo "Slow media (bench/slow_medium.py: FUSE, one request at a time, a seek for each request that"
echo "does not follow on from the one before; 8 ms and 150 MB/s a spinning disk, 80 ms and 7 MB/s an"
echo "optical drive). The sequential read is dd of the directory area in 1 MiB reads. Wall times are"
echo "single runs (iso-extents: the median of 3) on a machine shared with other builds: noisy."
printf '%s\n' "${medium_rows[@]}" | awk -F'\t' '
    function duration(s) { return s < 1 ? sprintf("%.0f ms", s * 1000) : sprintf("%.2f s", s) }
    BEGIN {
        printf "%-26s %-18s %21s %21s %8s %21s\n", "image", "medium", "iso-extents req/seeks",
            "sequential req/seeks", "ratio", "previous req/seeks"
    }
    {
        split($3, n, " "); split($4, q, " "); split($5, p, " ")
        printf "%-26s %-18s %8s %6d/%-6d %8s %6d/%-6d %7.2fx %8s %6d/%-6d\n", $1, $2,
            duration(n[1]), n[2], n[3], duration(q[1]), q[2], q[3], n[1] / q[1], duration(p[1]),
            p[2], p[3]
        rows[NR] = sprintf("within %dx of the sequential read of %.1f MB, %s, %s: %.2fx",
                           $6, $7 / 1e6, $1, $2, n[1] / q[1])
        ok[NR] = n[1] <= $6 * q[1]
        rss[NR] = sprintf("peak RSS <= 40 MiB, %s on the medium: %.2f MiB", $1, n[4] / 1024)
        rss_ok[NR] = n[4] <= 40960
    }
    END {
        print ""
        print "Targets on slow media:"
        for (i = 1; i <= NR; ++i) {
            printf "  %-84s %s\n", rows[i], ok[i] ? "met" : "MISSED"
            printf "  %-84s %s\n", rss[i], rss_ok[i] ? "met" : "MISSED"
        }
    }'

if $have_scan_benchmark; then
    echo
    echo "In-memory scan (bench/scan_benchmark; items_per_second = records per second; the"
    echo "median of 10 repetitions, as the 31 MB image of BM_ListImage/20 competes for the shared"
    echo "L3 cache with whatever else the machine runs):"
    "$build/bench/scan_benchmark" --benchmark_repetitions=10 --benchmark_report_aggregates_only \
        2>/dev/null | tee "$cache/scan_benchmark.log" | grep -v '_cv '
    awk '
        function line(text, ok) { printf "  %-66s %s\n", text, ok ? "met" : "MISSED" }
        /^BM_ListImage\/[0-9]+_median/ {
            name = $1; sub(/_median$/, "", name)
            rate = $NF; sub(/^items_per_second=/, "", rate)
            value = rate + 0
            if (rate ~ /k\/s$/) value /= 1000
            if (rate ~ /G\/s$/) value *= 1000
            if (rate !~ /[kMG]\/s$/) value /= 1e6
            line(sprintf("%s >= 70 M records per second: %.1f M", name, value), value >= 70)
        }' "$cache/scan_benchmark.log"
fi
echo
# --- iso-layout ---------------------------------------------------------------------------------
# The layout of the large image and of the same tree with Rock Ridge and Joliet (two trees, and a
# name from the SUSP entries of every record), against iso-extents in the same rounds: disc order
# within 3x, tree order within 1.5x, peak RSS at most 64 MiB.
rr_image=$cache/files-$large-$layout-rr-joliet.iso
if [ ! -f "$rr_image" ]; then
    say "== Authoring $rr_image ($large files, Rock Ridge and Joliet)"
    tree=$cache/tree-rr-$large
    rm -rf "$tree"
    mkdir -p "$tree"
    pids=()
    for ((t = 0; t < large / 25000; ++t)); do
        make_top_directory "$tree/$(printf 'D%02d' "$t")" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    genisoimage -quiet -R -J -o "$rr_image.tmp" "$tree"
    rm -rf "$tree"
    mv "$rr_image.tmp" "$rr_image"
fi
layout_lister=$build/iso-layout
layout_results=()
layout_writing=()
for image in "$large_iso" "$rr_image"; do
    say "== Timing iso-layout against iso-extents on $image, $rounds rounds"
    rm -f "$times"/layout-*
    json_layout=$cache/hyperfine-layout.json
    # What writing the rows into the pipe costs alone: a cat of the same bytes, saved.
    saved_rows=$cache/layout-rows.tsv
    "$layout_lister" --order=tree "$image" >"$saved_rows"
    for ((round = 1; round <= rounds; ++round)); do
        hyperfine -N --output=pipe --export-json "$json_layout" --warmup 2 --runs 10 \
            -n layout-extents "$lister $image" -n layout-disc "$layout_lister $image" \
            -n layout-tree "$layout_lister --order=tree $image" \
            -n layout-pipe "cat $saved_rows" >>"$log" 2>&1
        json_saved=$json
        json=$json_layout
        collect_times layout
        json=$json_saved
    done
    extents_median=$(median_of "$times/layout-extents-layout")
    pipe_median=$(median_of "$times/layout-pipe-layout")
    rm -f "$saved_rows"
    # The writing alone, into a sink that keeps nothing: the fastest of 20 rounds of each.
    for order in disc tree; do
        for format in tsv csv json; do
            layout_writing+=("$(basename "$image")	$order	$format	$(
                "$build/bench/layout_output" --order=$order --format=$format "$image" 20)")
        done
    done
    for order in disc tree; do
        order_median=$(median_of "$times/layout-$order-layout")
        # The larger of a warm run and a cold one, where the directories pass through the window.
        peak_kb=0
        for drop_first in false true; do
            $drop_first && "$build/bench/drop_pages" "$image"
            kb=$(/usr/bin/time -f '%M' "$layout_lister" --order=$order "$image" 2>&1 >/dev/null |
                tail -n 1)
            if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
        done
        limit=3
        [ $order = tree ] && limit=1.5
        layout_results+=("$(basename "$image")	$order	$order_median	$extents_median	$limit	$peak_kb	$pipe_median")
    done
done
echo
printf '%s\n' "${layout_results[@]}" | awk -F'\t' '
    BEGIN { printf "%-40s %-5s %10s %12s %7s %9s %9s  %s\n", "iso-layout on", "order", "median",
            "iso-extents", "ratio", "peak RSS", "pipe", "target" }
    {
        ratio = $4 > 0 ? $3 / $4 : 0
        ok = ratio <= $5 && $6 <= 65536
        printf "%-40s %-5s %8.1fms %10.1fms %6.2fx %8.1fM %7.1fms  %s (%sx, 64 MiB)\n", $1, $2,
            $3 * 1000, $4 * 1000, ratio, $6 / 1024, $7 * 1000, ok ? "met" : "MISSED", $5
    }'
echo "(pipe: a cat of the same rows into the same pipe, the floor of writing them)"
echo
echo "iso-layout writing its rows alone (bench/layout_output):"
printf '%s\n' "${layout_writing[@]}"

bash bench/hostile.sh
echo
bash bench/compressed.sh
say "== Done in ${SECONDS} s"
