#!/usr/bin/env bash
# Quiet pipes and full disks, end to end: a reader that stops early ends the lister through the
# default SIGPIPE, with nothing on standard error and no process left behind, and a listing or a
# temporary copy that cannot be written (a full disk, a file-size limit) is an error with its
# message and status 1.
#
# usage: pipes_test.sh ISO_EXTENTS
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: pipes_test.sh ISO_EXTENTS" >&2
    exit 2
fi
binary=$(realpath "$1")

. "$(dirname "$0")/checks.sh"
need_tools genisoimage perl
watchdog 150
enter_scratch

# 40 directories of 1,000 empty files with long names: a listing of about 1.8 MB, more than the
# lister's pieces of 256 KiB and the pipe even widened to 1 MiB, so it cannot have been written
# whole before the reader goes away.
mkdir -p big small
for d in $(seq -w 1 40); do
    mkdir "big/directory_$d"
    (cd "big/directory_$d" && touch file_with_a_long_name_{0001..1000}.txt)
done
echo "Read me." >small/readme.txt
genisoimage -quiet -l -o big.iso big
genisoimage -quiet -o small.iso small

"$binary" big.iso >full.txt 2>full.err || fail "big.iso: status $?"
expect_file "big.iso: standard error" full.err ""
expect "big.iso: lines" "$(wc -l <full.txt)" 40000
[ "$(stat -c %s full.txt)" -gt $((1024 * 1024 + 65536)) ] || fail "big.iso: listing too small"
expect "big.iso: first line" "$(head -n 1 full.txt | cut -f1)" \
    "directory_01/file_with_a_long_name_0001.txt"

# iso-extents big.iso | head -n 1, through a named pipe so that the lister's own status can be
# had. The wait returns once the lister has ended, so a lister that went on after head left would
# hold the test until ctest's timeout. The test runner may have set SIGPIPE to be ignored, and a
# process inherits that; env puts back the default that a shell user has.
mkfifo listing
env --default-signal=PIPE "$binary" big.iso >listing 2>pipe.err &
lister=$!
head -n 1 <listing >first.txt
status=0
wait "$lister" || status=$?
expect "| head -n 1: status (128 + SIGPIPE)" "$status" $((128 + $(kill -l PIPE)))
expect_file "| head -n 1: line" first.txt "$(head -n 1 full.txt)"$'\n'
expect_file "| head -n 1: standard error" pipe.err ""

# A standard output that the caller left non-blocking, into a pipe whose reader starts late: the
# listing, 1.8 MB, is far more than the pipe holds, and the lister must wait for it to drain.
status=0
perl -MFcntl -e 'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV' \
    "$binary" big.iso 2>nonblocking.err | { sleep 1; cat; } >nonblocking.txt || status=$?
expect "non-blocking standard output: status" "$status" 0
expect_file "non-blocking standard output: standard error" nonblocking.err ""
cmp -s nonblocking.txt full.txt || fail "non-blocking standard output: the listing differs"

# A full disk, both when the listing fills the buffer mid-walk and when it is written at the end;
# and a standard output that was closed.
for image in big.iso small.iso; do
    status=0
    "$binary" "$image" >/dev/full 2>disk.err || status=$?
    expect "$image > /dev/full: status" "$status" 1
    expect_file "$image > /dev/full: standard error" disk.err \
        $'Unable to write to standard output\n'
done
status=0
"$binary" small.iso >&- 2>closed.err || status=$?
expect "small.iso >&-: status" "$status" 1
expect_file "small.iso >&-: standard error" closed.err $'Unable to write to standard output\n'

# A file-size limit (ulimit -f, in KiB) that the listing or the temporary copy of a stream
# passes: the write fails as on a full disk, with the message and status 1, rather than ending
# the lister by SIGXFSZ (status 153). The listing stops at the limit, 10 KiB of whole pieces of
# what was written; the copy needs the 32 KiB before the volume descriptor at once.
status=0
(ulimit -f 10 && exec "$binary" big.iso >limited.txt 2>limited.err) || status=$?
expect "ulimit -f 10, the listing: status" "$status" 1
expect_file "ulimit -f 10, the listing: standard error" limited.err \
    $'Unable to write to standard output\n'
expect "ulimit -f 10, the listing: bytes written" "$(stat -c %s limited.txt)" 10240
cmp -s limited.txt <(head -c 10240 full.txt) || fail "ulimit -f 10: the listing differs"
# The copy takes only what leaves the stream's 32 MiB of memory: the tree of small.iso is written
# again as a later session whose blocks start at 20,000 (41 MB), and the stream is that session's
# descriptors, bytes that are not zeros (which would be holes) up to block 20,000, and the
# session itself.
genisoimage -quiet -C 0,20000 -o late.iso small 2>/dev/null
far_stream() {
    cat late.iso
    head -c $((20000 * 2048 - $(stat -c %s late.iso))) /dev/zero | tr '\0' '\1'
    cat late.iso
}
mkdir -p copies
status=0
(ulimit -f 10 && far_stream | TMPDIR=$PWD/copies "$binary" /dev/stdin >copy.txt 2>copy.err) ||
    status=$?
expect "ulimit -f 10, the copy: status" "$status" 1
expect_file "ulimit -f 10, the copy: standard output" copy.txt ""
expect_file "ulimit -f 10, the copy: standard error" copy.err \
    $'Unable to write a temporary copy of file /dev/stdin\n'
expect "ulimit -f 10, the copy: left behind" "$(ls -A copies)" ""

finish "pipes and full disks: all checks passed"

