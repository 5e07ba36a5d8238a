#!/usr/bin/env bash
# Checks what a user gets from a configured and built build folder (scripts/test.sh makes build/):
# the install rules, the manual page, the Debian package (built twice, in two folders, from this
# checkout: lintian, hardening and reproducibility), the source tarball (unpacked, built and
# tested), a 32-bit build on an image past 4 GiB, and the package unpacked with dpkg-deb into a
# private folder (never installed, so an installed copy is left as it is). Prints one line for
# each check and, at the end, the lintian result, the hardening lines and the two packages' sha256
# sums; any failure makes the exit status 1.
#
# usage: scripts/check-package.sh [BUILD_DIR]    (default: build/ of this repository)
set -euo pipefail

if [ $# -gt 0 ]; then
    build=$(realpath "$1")
fi
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${build:-$PWD/build}
man_page=$PWD/doc/iso-extents.1
layout_man_page=$PWD/doc/iso-layout.1
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
x86_64=false
[ "$(uname -m)" = x86_64 ] && x86_64=true

failures=0
pass() { echo "ok: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# A check that the ones after it depend on.
die() {
    echo "FAIL: $*"
    exit 1
}

# Debian packages the checks use.
. scripts/debian-packages.sh
need_package_tools
install_needed || exit 1

for f in iso-extents sample.iso CPackConfig.cmake CPackSourceConfig.cmake; do
    [ -e "$build/$f" ] || die "$build/$f is missing: configure and build $build first"
done
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || die "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
arch=$(dpkg --print-architecture)
echo "Checking iso-extents $version for $arch from $build"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# So that an interrupted run still removes the temporary folder.
trap 'exit 1' INT TERM HUP

# What the build tree's own binary prints for the sample image: every other copy must agree.
expected_listing=$tmp/expected.txt
"$build/iso-extents" "$build/sample.iso" >"$expected_listing" ||
    die "$build/iso-extents does not list $build/sample.iso"
[ -s "$expected_listing" ] || die "$build/iso-extents lists nothing in $build/sample.iso"
if grep -qvE $'^[^\t]+\t-?[0-9]+$' "$expected_listing"; then
    die "$build/iso-extents prints lines that are not PATH<tab>BLOCK"
fi

# Runs a binary on an image and compares with the expected listing (default: the build tree's
# listing of the sample image).
check_lists() {
    local binary=$1 what=$2 image=${3:-$build/sample.iso} expected=${4:-$expected_listing}
    local status=0
    "$binary" "$image" >"$tmp/out.txt" 2>"$tmp/err.txt" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$tmp/err.txt" ]; then
        fail "$what: status $status, standard error: $(cat "$tmp/err.txt")"
    elif ! cmp -s "$tmp/out.txt" "$expected"; then
        fail "$what: the listing of $(basename "$image") is not the expected one"
        diff "$expected" "$tmp/out.txt" | sed 's/^/  /' || true
    else
        pass "$what lists $(basename "$image") ($(wc -l <"$tmp/out.txt") lines, as expected)"
    fi
}

# grep -q reads its input from a here-string, never from a pipe: it stops at the first match, and
# under pipefail the writer's SIGPIPE would then make a match look like a failure.

# The regular files under a folder, relative to it, sorted.
files_under() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort); }

# The package's changelog: lintian reads it as Debian's changelog format, this checks that it
# holds NEWS.md's releases, newest first.
check_changelog() {
    local file=$1 what=$2 versions news_versions
    if ! versions=$(gzip -dc "$file" | dpkg-parsechangelog -l - --all --format rfc822 2>&1); then
        fail "$what: dpkg-parsechangelog cannot read it: $versions"
        return
    fi
    versions=$(echo "$versions" | sed -n 's/^Version: //p')
    news_versions=$(sed -n 's/^## \([0-9.]*\) (.*$/\1/p' NEWS.md)
    if [ "$(echo "$versions" | head -n 1)" = "$version" ] && [ "$versions" = "$news_versions" ]; then
        pass "$what: a Debian changelog of the releases $(echo "$versions" | tr '\n' ' ')from NEWS.md"
    else
        fail "$what: the releases $(echo "$versions" | tr '\n' ' ')are not NEWS.md's," \
            "$(echo "$news_versions" | tr '\n' ' ')starting with $version"
    fi
}

check_install() {
    local root=$1 prefix=${2#/} what=$3
    local at=${prefix:+$prefix/}
    local bin=${at}bin/iso-extents man=${at}share/man/man1/iso-extents.1.gz
    local layout_bin=${at}bin/iso-layout layout_man=${at}share/man/man1/iso-layout.1.gz
    local copyright=${at}share/doc/iso-extents/copyright changelog=${at}share/doc/iso-extents/changelog.gz
    local expected
    expected=$(printf '%s\n' "$bin" "$man" "$layout_bin" "$layout_man" "$copyright" "$changelog" |
        LC_ALL=C sort)
    if [ "$(files_under "$root")" = "$expected" ]; then
        pass "$what installs exactly $bin, $man, $layout_bin, $layout_man, $copyright and $changelog"
    else
        fail "$what installs: $(files_under "$root" | tr '\n' ' ')"
        return
    fi
    for program in "$bin" "$layout_bin"; do
        if [ -x "$root/$program" ]; then
            pass "$what: $program is executable"
        else
            fail "$what: $program is not executable"
        fi
    done
    if gzip -dc "$root/$layout_man" | cmp -s - "$layout_man_page" &&
        [ "$(od -An -tu4 -j4 -N4 "$root/$layout_man")" -eq 0 ]; then
        pass "$what: $layout_man is doc/iso-layout.1, gzipped without a name or time"
    else
        fail "$what: $layout_man is not doc/iso-layout.1 gzipped with gzip -n"
    fi
    # Bytes 4 to 7 of a gzip file hold the input's time stamp, which gzip -n leaves at 0.
    if gzip -dc "$root/$man" | cmp -s - "$man_page" && [ "$(od -An -tu4 -j4 -N4 "$root/$man")" -eq 0 ]; then
        pass "$what: $man is doc/iso-extents.1, gzipped without a name or time"
    else
        fail "$what: $man is not doc/iso-extents.1 gzipped with gzip -n"
    fi
    check_changelog "$root/$changelog" "$what: $changelog"
    if grep -qx 'License: Expat' "$root/$copyright" &&
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
            "$root/$copyright" &&
        grep -qF ' Permission is hereby granted, free of charge,' "$root/$copyright"; then
        pass "$what: $copyright is in Debian's machine-readable format, with the MIT text"
    else
        fail "$what: $copyright is not a machine-readable copyright file with the MIT text"
    fi
}

echo "== Install"
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" ||
    die "cmake --install --prefix: $(cat "$tmp/install.log")"
check_install "$tmp/prefix" "" "cmake --install --prefix P"
DESTDIR="$tmp/destdir" cmake --install "$build" --prefix /usr/local >"$tmp/install.log" ||
    die "DESTDIR=... cmake --install: $(cat "$tmp/install.log")"
check_install "$tmp/destdir" /usr/local "DESTDIR=D cmake --install --prefix /usr/local"
check_lists "$tmp/destdir/usr/local/bin/iso-extents" "the binary installed into DESTDIR"

echo "== Manual pages"
for page in "$man_page" "$layout_man_page"; do
    if lint=$(mandoc -Tlint "$page" 2>&1) && [ -z "$lint" ]; then
        pass "mandoc -Tlint finds nothing in doc/$(basename "$page")"
    else
        fail "mandoc -Tlint doc/$(basename "$page"):"$'\n'"$lint"
    fi
    if lint=$(groff -man -ww -z "$page" 2>&1) && [ -z "$lint" ]; then
        pass "groff -man -ww -z warns of nothing in doc/$(basename "$page")"
    else
        fail "groff -man -ww -z doc/$(basename "$page"):"$'\n'"$lint"
    fi
done
if grep -qF "\"iso-extents $version\"" <<<"$(head -n 1 "$man_page")"; then
    pass "the page's .TH line names version $version"
else
    fail "the page's .TH line does not name version $version: $(head -n 1 "$man_page")"
fi
missing=()
for section in NAME SYNOPSIS DESCRIPTION "OUTPUT FORMAT" "EXIT STATUS" DIAGNOSTICS EXAMPLES \
    LIMITS "SEE ALSO"; do
    grep -qx "\.SH $section" "$man_page" || missing+=("$section")
done
if [ ${#missing[@]} -eq 0 ]; then
    pass "the page has the sections NAME to SEE ALSO"
else
    fail "the page has no section: ${missing[*]}"
fi

echo "== Debian package, built twice"
# Two build folders of different names and depths: any path of the build that reached the
# package would make the two differ.
package_builds=("$tmp/one/build" "$tmp/second/other/package-build")
debs=()
for dir in "${package_builds[@]}"; do
    mkdir -p "$dir"
    {
        cmake -S "$source_dir" -B "$dir" -DISO_EXTENTS_TESTS=OFF &&
            cmake --build "$dir" -j "$jobs" &&
            (cd "$dir" && cpack -G DEB -B "$dir/cpack")
    } >"$dir.log" 2>&1 || die "building the package in $dir:"$'\n'"$(tail -n 30 "$dir.log")"
    debs+=("$dir/cpack/iso-extents_${version}_${arch}.deb")
    [ -f "${debs[-1]}" ] || die "cpack -G DEB made no $(basename "${debs[-1]}") in $dir/cpack"
done
deb=${debs[0]}
package_build=${package_builds[0]}
pass "cpack -G DEB made $(basename "$deb") in both build folders"
sums=$(sha256sum "${debs[@]}")
if [ "$(echo "$sums" | cut -d' ' -f1 | uniq | wc -l)" -eq 1 ]; then
    pass "the two packages are byte for byte the same"
else
    fail "the two packages differ"
    mkdir "$tmp/a" "$tmp/b"
    dpkg-deb -R "${debs[0]}" "$tmp/a"
    dpkg-deb -R "${debs[1]}" "$tmp/b"
    diff -r "$tmp/a" "$tmp/b" | sed 's/^/  /' || true
fi

contents=$(dpkg-deb -c "$deb")
echo "$contents" | sed 's/^/  /'
expected_entries=(
    "-rwxr-xr-x root/root .* ./usr/bin/iso-extents"
    "-rw-r--r-- root/root .* ./usr/share/man/man1/iso-extents.1.gz"
    "-rwxr-xr-x root/root .* ./usr/bin/iso-layout"
    "-rw-r--r-- root/root .* ./usr/share/man/man1/iso-layout.1.gz"
    "-rw-r--r-- root/root .* ./usr/share/doc/iso-extents/copyright"
    "-rw-r--r-- root/root .* ./usr/share/doc/iso-extents/changelog.gz"
)
for entry in "${expected_entries[@]}"; do
    if grep -qx -- "$entry" <<<"$contents"; then
        pass "dpkg-deb -c shows ${entry##* }, owned by root, mode ${entry%% *}"
    else
        fail "dpkg-deb -c does not show ${entry##* } owned by root, mode ${entry%% *}"
    fi
done
files=$(echo "$contents" | grep -vc '^d' || true)
if [ "$files" -eq ${#expected_entries[@]} ]; then
    pass "the package holds no other file"
else
    fail "the package holds $files files, not ${#expected_entries[@]}"
fi
# Every member is stamped with the time of the last commit (SOURCE_DATE_EPOCH), not of the build.
if commit_time=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null); then
    stamp=$(TZ=UTC date -d "@$commit_time" '+%Y-%m-%d %H:%M')
    if [ "$(echo "$contents" | TZ=UTC awk '{ print $4 " " $5 }' | sort -u)" = "$stamp" ]; then
        pass "every file of the package is dated $stamp UTC, the time of the last commit"
    else
        fail "the files of the package are not all dated $stamp UTC, the time of the last commit"
    fi
fi

dpkg-deb -I "$deb" | sed 's/^/  /'
field() { dpkg-deb -f "$deb" "$1"; }
check_field() {
    local name=$1 pattern=$2 what=${3:-} value
    value=$(field "$name")
    if [[ $value =~ $pattern ]]; then
        pass "$name: $value${what:+ ($what)}"
    else
        fail "$name is \"$value\"${what:+, it should have $what}"
    fi
}
check_field Package '^iso-extents$'
check_field Version "^${version//./\\.}\$"
check_field Architecture "^$arch\$"
check_field Section '^utils$'
check_field Priority '^optional$'
check_field Maintainer '^[^<>]+ <[^<>@ ]+@[^<>@ ]+\.[^<>@ ]+>$'
# dpkg-shlibdeps names the libraries the binary links against, with their versions.
check_field Depends '(^|, )libc6 \(>= [^)]+\)' "names libc6"
check_field Depends '(^|, )libstdc\+\+6 \(>= [^)]+\)' "names libstdc++6"
# and the codec libraries of the compressed formats.
for library in zlib1g libdeflate0 liblzma5 libzstd1 liblz4-1 libbz2-1.0 'libflac12[^,]*'; do
    check_field Depends "(^|, )$library( \\(>= [^)]+\\))?(,|\$)" "names ${library%%\[*}"
done
description=$(field Description)
summary=${description%%$'\n'*}
long_lines=$(echo "$description" | tail -n +2 | grep -c '^ ' || true)
if [ -n "$summary" ] && [ "${#summary}" -le 80 ] && [ "$long_lines" -ge 2 ]; then
    pass "Description: a summary of ${#summary} characters and $long_lines lines of long description"
else
    fail "Description wants a summary line of at most 80 characters and a long description"
fi
# Whoever builds the package puts their own name in it, through one cache variable.
maintainer="Pat Packager <pat@packager.example.org>"
{
    cmake -S "$source_dir" -B "$tmp/maintainer" -DISO_EXTENTS_TESTS=OFF -DISO_EXTENTS_MAINTAINER="$maintainer" &&
        cmake --build "$tmp/maintainer" -j "$jobs" &&
        (cd "$tmp/maintainer" && cpack -G DEB -B "$tmp/maintainer/cpack")
} >"$tmp/maintainer.log" 2>&1 || die "building with -DISO_EXTENTS_MAINTAINER:"$'\n'"$(tail -n 30 "$tmp/maintainer.log")"
other_deb=$tmp/maintainer/cpack/$(basename "$deb")
trailers=$(dpkg-deb --fsys-tarfile "$other_deb" | tar -xOf - ./usr/share/doc/iso-extents/changelog.gz |
    gzip -dc | grep '^ -- ' | sed 's/  [^ ].*//' | sort -u)
if [ "$(dpkg-deb -f "$other_deb" Maintainer)" = "$maintainer" ] && [ "$trailers" = " -- $maintainer" ]; then
    pass "-DISO_EXTENTS_MAINTAINER sets the Maintainer field and every changelog trailer"
else
    fail "-DISO_EXTENTS_MAINTAINER=\"$maintainer\" gives Maintainer \"$(dpkg-deb -f "$other_deb" Maintainer)\" and the trailers $trailers"
fi

dpkg-deb -x "$deb" "$tmp/unpacked"
packaged=$tmp/unpacked/usr/bin/iso-extents
if grep -q ', stripped' <<<"$(file "$packaged")"; then
    pass "the packaged binary is stripped"
else
    fail "the packaged binary is not stripped: $(file "$packaged")"
fi
check_lists "$packaged" "the packaged binary"
check_changelog "$tmp/unpacked/usr/share/doc/iso-extents/changelog.gz" "the package's changelog.gz"

echo "== lintian"
# lintian warns when run as root, so it runs as nobody, on a copy nobody can read.
lint_dir=$(mktemp -d)
chmod 755 "$lint_dir"
cp "$deb" "$lint_dir/"
lint_command=(lintian --fail-on error,warning --display-info "$lint_dir/$(basename "$deb")")
if [ "$(id -u)" -eq 0 ]; then
    lint_command=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$lint_dir"
        "${lint_command[@]}")
fi
lint_status=0
lintian_output=$(cd "$lint_dir" && "${lint_command[@]}" 2>&1) || lint_status=$?
rm -rf "$lint_dir"
[ -n "$lintian_output" ] && echo "$lintian_output" | sed 's/^/  /'
if [ "$lint_status" -eq 0 ]; then
    pass "lintian --fail-on error,warning passes $(basename "$deb")"
else
    fail "lintian --fail-on error,warning: status $lint_status"
fi

echo "== Hardening"
# Whether a flag reached the compiler or the linker for the program and its parts.
built_with() {
    grep -qwe "$1" "$package_build"/src/CMakeFiles/*.dir/flags.make \
        "$package_build"/src/CMakeFiles/iso-extents.dir/link.txt
}
for flag in $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) \
    $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) \
    $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS); do
    case $flag in
    -g | -O2 | -ffile-prefix-map=*) continue ;; # the build type's and the checkout's own
    esac
    if built_with "$flag"; then
        pass "built with $flag, as dpkg-buildflags gives"
    else
        fail "dpkg-buildflags gives $flag, the package build does not use it"
    fi
done
# Beyond what Debian 12's dpkg-buildflags gives; control flow protection exists on x86 only.
extra_flags=(-fstack-clash-protection)
[ "$x86_64" = true ] && extra_flags+=(-fcf-protection)
for flag in "${extra_flags[@]}"; do
    if built_with "$flag"; then
        pass "built with $flag"
    else
        fail "the package build does not use $flag"
    fi
done

# A probe with what two of the checks below look for (a call whose buffer size the compiler knows,
# a stack allocation of variable size), built with the program's flags, shows that this toolchain
# makes them "yes" where there is something to protect.
cat >"$tmp/probe.cpp" <<'EOF'
#include <alloca.h>
#include <cstring>
#include <unistd.h>
int main(int argc, char** argv) {
    char small[16];
    std::memcpy(small, argv[0], static_cast<std::size_t>(argc) * 4);
    char* large = static_cast<char*>(alloca(static_cast<std::size_t>(argc) * 100000));
    large[0] = small[0];
    return static_cast<int>(write(1, large, 1));
}
EOF
probe_flags=$(sed -n 's/^CXX_FLAGS = //p' "$package_build/src/CMakeFiles/iso-extents.dir/flags.make")
probe_defines=$(sed -n 's/^CXX_DEFINES = //p' "$package_build/src/CMakeFiles/iso-extents.dir/flags.make")
# shellcheck disable=SC2086 # the flags are words
g++ $probe_defines $probe_flags -pie -Wl,-z,relro -Wl,-z,now "$tmp/probe.cpp" -o "$tmp/probe"
probe_report=$(hardening-check "$tmp/probe" || true)
hardening_report=$(hardening-check "$packaged" || true)
echo "$hardening_report" | sed 's/^/  /'
start_file=$(g++ -print-file-name=Scrt1.o)
objects_without_cet() {
    local object
    for object in "$package_build"/src/CMakeFiles/*.dir/*/*.o; do
        grep -q 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$object")" || echo "$object"
    done
}
hardening_ok=true
while IFS= read -r line; do
    name=$(echo "${line%%:*}" | sed 's/^ *//')
    value=${line#*: }
    reason=""
    # "yes (some protected functions found)" is a yes: some calls are checked, the rest cannot be.
    if [ "${value%% (*}" != yes ]; then
        case "$name: $value" in
        "Fortify Source functions: no, only unprotected functions found!")
            # Said when no call in the binary uses glibc's checked variant: the copies whose size
            # the compiler knows are inlined, and every call left writes into a vector, a string
            # or a span, whose size only the run knows.
            if built_with -D_FORTIFY_SOURCE=2 &&
                grep -q '^ Fortify Source functions: yes' <<<"$probe_report"; then
                reason="built with -D_FORTIFY_SOURCE=2, which a probe shows works; no call of the program has a buffer size known at compile time"
            fi
            ;;
        "Stack clash protection: unknown, no -fstack-clash-protection instructions found")
            # The compiler probes the stack only for frames larger than a page, and
            # hardening-check recognises only the probing loop of a variable-sized allocation.
            if built_with -fstack-clash-protection &&
                grep -q '^ Stack clash protection: yes' <<<"$probe_report"; then
                reason="built with -fstack-clash-protection, which a probe shows works; the program makes no stack allocation of the kind hardening-check recognises"
            fi
            ;;
        "Control flow integrity: no, not found!")
            # The linker marks the binary only if every object carries the mark, and the C
            # runtime's start file does not; the project's own objects must.
            if built_with -fcf-protection && [ -z "$(objects_without_cet)" ] &&
                ! grep -q 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$start_file")"; then
                reason="every object of the program has IBT and SHSTK marks, but the C runtime's $(basename "$start_file") has none"
            fi
            ;;
        esac
        if [ -z "$reason" ]; then
            fail "hardening-check: $name: $value"
            hardening_ok=false
            continue
        fi
        pass "hardening-check: $name: $value: accepted, $reason"
    else
        pass "hardening-check: $name: yes"
    fi
done < <(echo "$hardening_report" | tail -n +2)
[ "$hardening_ok" = true ] || echo "  (the probe gives:"$'\n'"$probe_report)"

echo "== Source tarball"
(cd "$build" && cpack --config CPackSourceConfig.cmake -G TGZ -B "$tmp/source") \
    >"$tmp/source.log" 2>&1 || die "cpack --config CPackSourceConfig.cmake:"$'\n'"$(cat "$tmp/source.log")"
tarball=$tmp/source/iso-extents-$version.tar.gz
[ -f "$tarball" ] || die "cpack made no $(basename "$tarball"): $(ls "$tmp/source")"
pass "cpack --config CPackSourceConfig.cmake -G TGZ made $(basename "$tarball")"
tar -tzf "$tarball" | grep -v '/$' | sed "s|^iso-extents-$version/||" | LC_ALL=C sort >"$tmp/tarball.txt"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # What is under version control is what is needed, and nothing else is.
    git -C "$source_dir" ls-files | LC_ALL=C sort >"$tmp/tracked.txt"
    if cmp -s "$tmp/tarball.txt" "$tmp/tracked.txt"; then
        pass "the tarball holds the $(wc -l <"$tmp/tarball.txt") files under version control, and nothing else"
    else
        fail "the tarball's files are not those under version control (< tarball, > git):"
        diff "$tmp/tarball.txt" "$tmp/tracked.txt" | sed 's/^/  /' || true
    fi
else
    echo "SKIP: no git checkout to compare the tarball's files with"
fi
for f in LICENSE NEWS.md README.md CMakeLists.txt doc/iso-extents.1 scripts/test.sh tests/CMakeLists.txt; do
    grep -qxF "$f" "$tmp/tarball.txt" || fail "the tarball has no $f"
done
mkdir "$tmp/unpacked-source"
tar -xzf "$tarball" -C "$tmp/unpacked-source"
unpacked_source=$tmp/unpacked-source/iso-extents-$version
if {
    cmake -S "$unpacked_source" -B "$unpacked_source/build" -DISO_EXTENTS_WERROR=ON &&
        cmake --build "$unpacked_source/build" -j "$jobs" &&
        ctest --test-dir "$unpacked_source/build" -j "$jobs" --output-on-failure --no-tests=error
} >"$tmp/tarball-build.log" 2>&1; then
    pass "the unpacked tarball builds and passes its tests: $(grep -E 'tests passed' "$tmp/tarball-build.log")"
else
    fail "the unpacked tarball does not build or pass its tests:"$'\n'"$(tail -n 40 "$tmp/tarball-build.log")"
fi

echo "== 32-bit build"
if [ "$x86_64" = true ]; then
    # The program alone, with -m32 and without the compressed formats, whose libraries have no
    # 32-bit packages here: it needs nothing but the standard library.
    m32=$tmp/m32
    # Every format that has an option in the build's list of formats, turned off.
    formats_off=()
    while read -r format; do
        formats_off+=("-DISO_EXTENTS_WITH_${format^^}=OFF")
    done < <(sed -n 's/^iso_extents_format(\([a-z0-9]*\) .*/\1/p;' "$source_dir/cmake/formats.cmake" |
        while read -r id; do
            grep -A1 "^iso_extents_format($id " "$source_dir/cmake/formats.cmake" | grep -q OPTION &&
                echo "$id"
        done)
    if CXXFLAGS=-m32 LDFLAGS=-m32 cmake -S "$source_dir" -B "$m32" -DISO_EXTENTS_TESTS=OFF \
        -DISO_EXTENTS_WERROR=ON "${formats_off[@]}" >"$tmp/m32.log" 2>&1 &&
        cmake --build "$m32" -j "$jobs" --target iso-extents >>"$tmp/m32.log" 2>&1; then
        pass "built with -m32: $(file -b "$m32/iso-extents" | cut -d, -f1-2)"
    else
        die "the -m32 build:"$'\n'"$(tail -n 30 "$tmp/m32.log")"
    fi
    # A build without a format says so when it meets one.
    printf 'MComprHD' >"$tmp/header.chd"
    head -c 100 /dev/zero >>"$tmp/header.chd"
    gzip -c "$tmp/header.chd" >"$tmp/small.iso.gz"
    for image in header.chd:CHD small.iso.gz:gzip; do
        status=0
        "$m32/iso-extents" "$tmp/${image%%:*}" >"$tmp/m32.out" 2>"$tmp/m32.err" || status=$?
        wanted="File $tmp/${image%%:*} is a ${image#*:} image; this build reads no ${image#*:} images"
        if [ "$status" = 1 ] && [ "$(cat "$tmp/m32.err")" = "$wanted" ] && [ ! -s "$tmp/m32.out" ]; then
            pass "the build without compressed formats names the format of ${image%%:*}"
        else
            fail "the build without compressed formats, ${image%%:*}: status $status, $(cat "$tmp/m32.err")"
        fi
    done
    # Without _FILE_OFFSET_BITS=64, the compile-time check must stop the build.
    if g++ -m32 -std=c++20 -fsyntax-only -I "$source_dir/src" "$source_dir/src/source/image_source.cpp" \
        >"$tmp/m32-offset.log" 2>&1; then
        fail "src/source/image_source.cpp compiles with a 32-bit off_t"
    elif grep -q 'static assertion failed.*_FILE_OFFSET_BITS' "$tmp/m32-offset.log"; then
        pass "with a 32-bit off_t, src/source/image_source.cpp stops at its static_assert"
    else
        fail "src/source/image_source.cpp fails with a 32-bit off_t, but not at its static_assert:"$'\n'"$(head "$tmp/m32-offset.log")"
    fi

    # A sparse image whose root directory lies past 2 GiB and a subdirectory past 4 GiB: a
    # genisoimage image whose two directory blocks are copied out there, with every record that
    # points at them rewritten.
    mkdir -p "$tmp/big-tree/docs"
    printf 'Read me.\n' >"$tmp/big-tree/readme.txt"
    printf 'A.\n' >"$tmp/big-tree/docs/a.txt"
    genisoimage -quiet -o "$tmp/small.iso" "$tmp/big-tree" 2>"$tmp/genisoimage.log" ||
        die "genisoimage: $(cat "$tmp/genisoimage.log")"
    "$build/iso-extents" "$tmp/small.iso" >"$tmp/small.txt" || die "$build/iso-extents does not list small.iso"
    cp "$tmp/small.iso" "$tmp/big.iso"
    perl -e '
        use strict;
        my ($path, $root_to, $docs_to) = @ARGV;
        open(my $f, "+<:raw", $path) or die "$path: $!\n";
        sub get { my ($at, $n) = @_; my $b; sysseek($f, $at, 0); sysread($f, $b, $n) == $n or die "short read at $at\n"; $b }
        sub put { my ($at, $b) = @_; sysseek($f, $at, 0); syswrite($f, $b) == length($b) or die "short write at $at\n" }
        # Location of Extent: bytes 2 to 9 of a directory record, little then big endian.
        sub set_extent { my ($block, $record_at, $to) = @_; substr($$block, $record_at + 2, 8) = pack("VN", $to, $to) }
        my $pvd = get(16 * 2048, 2048);
        my $root = unpack("V", substr($pvd, 156 + 2, 4));
        my $root_block = get($root * 2048, 2048);
        # The records: "." and "..", then DOCS (name length 4) and the file.
        my $at = 0; my $docs_at;
        while ($at < 2048 and (my $len = ord(substr($root_block, $at, 1))) > 0) {
            $docs_at = $at if substr($root_block, $at + 32, 5) eq "\x04DOCS";
            $at += $len;
        }
        defined $docs_at or die "no DOCS record in the root\n";
        my $docs = unpack("V", substr($root_block, $docs_at + 2, 4));
        my $docs_block = get($docs * 2048, 2048);
        my $dot_dot = ord(substr($root_block, 0, 1));
        set_extent(\$root_block, 0, $root_to);
        set_extent(\$root_block, $dot_dot, $root_to);
        set_extent(\$root_block, $docs_at, $docs_to);
        my $docs_dot_dot = ord(substr($docs_block, 0, 1));
        set_extent(\$docs_block, 0, $docs_to);
        set_extent(\$docs_block, $docs_dot_dot, $root_to);
        set_extent(\$pvd, 156, $root_to);
        put($root_to * 2048, $root_block);
        put($docs_to * 2048, $docs_block);
        put(16 * 2048, $pvd);
        # The old directory blocks are wiped, so that only the copies can give the listing.
        put($root * 2048, "\0" x 2048);
        put($docs * 2048, "\0" x 2048);
    ' "$tmp/big.iso" 1200000 2200000 || die "could not write big.iso"
    pass "big.iso: $(du -h --apparent-size "$tmp/big.iso" | cut -f1) (root at byte 2.46e9, DOCS at 4.51e9), $(du -h "$tmp/big.iso" | cut -f1) on disk"
    check_lists "$build/iso-extents" "the 64-bit build" "$tmp/big.iso" "$tmp/small.txt"
    check_lists "$m32/iso-extents" "the 32-bit build" "$tmp/big.iso" "$tmp/small.txt"
    rm -f "$tmp/big.iso"
else
    echo "SKIP: the 32-bit build is checked on x86-64 only"
fi

echo "== The package as it would be installed"
# From the unpacked package alone: installing it with dpkg would replace or remove a copy that
# someone installed on purpose, so the check never does, and passes whether or not one is there.
found=$(PATH="$tmp/unpacked/usr/bin" type -P iso-extents || true)
if [ "$found" = "$tmp/unpacked/usr/bin/iso-extents" ]; then
    pass "with the package's usr/bin on PATH, iso-extents is its binary"
    check_lists "$found" "iso-extents from the package's usr/bin"
else
    fail "with the package's usr/bin on PATH, iso-extents is \"$found\""
fi
if command -v man >/dev/null; then
    page=$(MANPATH="$tmp/unpacked/usr/share/man" man -w iso-extents 2>/dev/null || true)
    if [ "$page" = "$tmp/unpacked/usr/share/man/man1/iso-extents.1.gz" ]; then
        pass "man -w iso-extents finds usr/share/man/man1/iso-extents.1.gz in the package"
    else
        fail "man -w iso-extents finds \"$page\" in the package's usr/share/man"
    fi
fi
# Each dependency, "name (>= version)", is installed here at that version or later, so dpkg -i
# would find what the binary needs.
deps_ok=true
while IFS= read -r dep; do
    [ -n "$dep" ] || continue
    name=${dep%% *}
    least=$(sed -n 's/.*(>= \(.*\))$/\1/p' <<<"$dep")
    have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)
    if [ -z "$have" ] || { [ -n "$least" ] && ! dpkg --compare-versions "$have" ge "$least"; }; then
        fail "Depends: $dep, but this machine has ${have:-no $name}"
        deps_ok=false
    fi
done < <(field Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//')
[ "$deps_ok" = true ] && pass "every package of Depends is installed here at the version it names"

echo "== Summary"
echo "lintian $(basename "$deb"): status $lint_status${lintian_output:+, notes:}"
[ -n "$lintian_output" ] && echo "$lintian_output" | sed 's/^/  /'
echo "hardening-check of the packaged binary:"
echo "$hardening_report" | tail -n +2
echo "sha256 of the two packages:"
echo "$sums" | sed "s|$tmp/||"

if [ "$failures" -ne 0 ]; then
    echo "Failed checks: $failures"
    exit 1
fi
echo "All package checks passed"
