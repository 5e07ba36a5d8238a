#!/usr/bin/env bash
# Checks what a user gets from a configured and built build folder (scripts/test.sh makes build/):
# the install rules, the manual page, the Debian package, and the package installed with dpkg,
# which is removed again at the end. Prints one line for each check; any failure makes the exit
# status 1.
#
# usage: scripts/check-package.sh [BUILD_DIR]    (default: build/ of this repository)
set -euo pipefail

if [ $# -gt 0 ]; then
    build=$(realpath "$1")
fi
cd "$(dirname "$0")/.."
build=${build:-$PWD/build}
man_page=$PWD/doc/iso-extents.1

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
need dpkg-dev dpkg-shlibdeps # CPack's dependency computation
need file file               # CPack looks for the binaries with it
need mandoc mandoc
need groff-base groff
install_needed || exit 1

for f in iso-extents sample.iso CPackConfig.cmake; do
    [ -e "$build/$f" ] || die "$build/$f is missing: configure and build $build first"
done
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || die "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
arch=$(dpkg --print-architecture)
echo "Checking iso-extents $version for $arch from $build"

tmp=$(mktemp -d)
installed_package=false
cleanup() {
    if [ "$installed_package" = true ]; then
        dpkg -r iso-extents >/dev/null 2>&1 || echo "FAIL: dpkg -r iso-extents" >&2
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
# So that an interrupted run still removes the package and the temporary folder.
trap 'exit 1' INT TERM HUP

# What the build tree's own binary prints for the sample image: every installed copy must agree.
expected_listing=$tmp/expected.txt
"$build/iso-extents" "$build/sample.iso" >"$expected_listing" ||
    die "$build/iso-extents does not list $build/sample.iso"
[ -s "$expected_listing" ] || die "$build/iso-extents lists nothing in $build/sample.iso"
if grep -qvE $'^[^\t]+\t-?[0-9]+$' "$expected_listing"; then
    die "$build/iso-extents prints lines that are not PATH<tab>BLOCK"
fi

# Runs an installed binary on the sample image and compares with the build tree's listing.
check_lists_sample() {
    local binary=$1 what=$2
    local status=0
    "$binary" "$build/sample.iso" >"$tmp/out.txt" 2>"$tmp/err.txt" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$tmp/err.txt" ]; then
        fail "$what: status $status, standard error: $(cat "$tmp/err.txt")"
    elif ! cmp -s "$tmp/out.txt" "$expected_listing"; then
        fail "$what: the listing of sample.iso differs from the build tree's"
        diff "$expected_listing" "$tmp/out.txt" | sed 's/^/  /' || true
    else
        pass "$what lists sample.iso ($(wc -l <"$tmp/out.txt") lines, as the build tree's)"
    fi
}

# The regular files under a folder, relative to it, sorted.
files_under() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort); }

check_install() {
    local root=$1 prefix=${2#/} what=$3
    local bin=${prefix:+$prefix/}bin/iso-extents man=${prefix:+$prefix/}share/man/man1/iso-extents.1
    local expected
    expected=$(printf '%s\n' "$bin" "$man" | LC_ALL=C sort)
    if [ "$(files_under "$root")" = "$expected" ]; then
        pass "$what installs exactly $bin and $man"
    else
        fail "$what installs: $(files_under "$root" | tr '\n' ' ')"
    fi
    if [ -x "$root/$bin" ]; then
        pass "$what: $bin is executable"
    else
        fail "$what: $bin is not executable"
    fi
    if cmp -s "$root/$man" "$man_page"; then
        pass "$what: $man is doc/iso-extents.1"
    else
        fail "$what: $man is not doc/iso-extents.1"
    fi
}

echo "== Install"
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" ||
    die "cmake --install --prefix: $(cat "$tmp/install.log")"
check_install "$tmp/prefix" "" "cmake --install --prefix P"
DESTDIR="$tmp/destdir" cmake --install "$build" --prefix /usr/local >"$tmp/install.log" ||
    die "DESTDIR=... cmake --install: $(cat "$tmp/install.log")"
check_install "$tmp/destdir" /usr/local "DESTDIR=D cmake --install --prefix /usr/local"
check_lists_sample "$tmp/destdir/usr/local/bin/iso-extents" "the binary installed into DESTDIR"

echo "== Manual page"
if lint=$(mandoc -Tlint "$man_page" 2>&1) && [ -z "$lint" ]; then
    pass "mandoc -Tlint finds nothing in doc/iso-extents.1"
else
    fail "mandoc -Tlint doc/iso-extents.1:"$'\n'"$lint"
fi
if lint=$(groff -man -ww -z "$man_page" 2>&1) && [ -z "$lint" ]; then
    pass "groff -man -ww -z warns of nothing in doc/iso-extents.1"
else
    fail "groff -man -ww -z doc/iso-extents.1:"$'\n'"$lint"
fi
if head -n 1 "$man_page" | grep -qF "\"iso-extents $version\""; then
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

echo "== Debian package"
(cd "$build" && cpack -G DEB -B "$tmp/cpack") >"$tmp/cpack.log" 2>&1 ||
    die "cpack -G DEB:"$'\n'"$(cat "$tmp/cpack.log")"
deb=$tmp/cpack/iso-extents_${version}_${arch}.deb
[ -f "$deb" ] || die "cpack -G DEB made no $(basename "$deb"): $(ls "$tmp/cpack")"
pass "cpack -G DEB made $(basename "$deb")"

contents=$(dpkg-deb -c "$deb")
echo "$contents" | sed 's/^/  /'
for entry in "-rwxr-xr-x root/root .* ./usr/bin/iso-extents" \
    "-rw-r--r-- root/root .* ./usr/share/man/man1/iso-extents.1"; do
    if echo "$contents" | grep -qx -- "$entry"; then
        pass "dpkg-deb -c shows ${entry##* }, owned by root, mode ${entry%% *}"
    else
        fail "dpkg-deb -c does not show ${entry##* } owned by root, mode ${entry%% *}"
    fi
done
files=$(echo "$contents" | grep -vc '^d' || true)
if [ "$files" -eq 2 ]; then
    pass "the package holds no other file"
else
    fail "the package holds $files files, not 2"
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
check_field Maintainer '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$'
# dpkg-shlibdeps names the libraries the binary links against, with their versions.
check_field Depends '(^|, )libc6 \(>= [^)]+\)' "names libc6"
check_field Depends '(^|, )libstdc\+\+6 \(>= [^)]+\)' "names libstdc++6"
description=$(field Description)
summary=${description%%$'\n'*}
long_lines=$(echo "$description" | tail -n +2 | grep -c '^ ' || true)
if [ -n "$summary" ] && [ "${#summary}" -le 80 ] && [ "$long_lines" -ge 2 ]; then
    pass "Description: a summary of ${#summary} characters and $long_lines lines of long description"
else
    fail "Description wants a summary line of at most 80 characters and a long description"
fi

dpkg-deb -x "$deb" "$tmp/unpacked"
if file "$tmp/unpacked/usr/bin/iso-extents" | grep -q ', stripped'; then
    pass "the packaged binary is stripped"
else
    fail "the packaged binary is not stripped: $(file "$tmp/unpacked/usr/bin/iso-extents")"
fi
check_lists_sample "$tmp/unpacked/usr/bin/iso-extents" "the packaged binary"

echo "== Installed package"
if [ "$(id -u)" -ne 0 ]; then
    if [ "${CI:-}" = true ]; then
        fail "dpkg -i needs root"
    else
        echo "SKIP: dpkg -i needs root"
    fi
elif state=$(dpkg-query -W -f='${db:Status-Status}' iso-extents 2>/dev/null) &&
    [ "$state" != not-installed ] && [ "$state" != config-files ]; then
    # Never replace or remove a copy that someone installed on purpose.
    fail "iso-extents is already installed on this machine; remove it to run this check"
else
    if dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1; then
        installed_package=true
        pass "dpkg -i $(basename "$deb")"
    else
        fail "dpkg -i:"$'\n'"$(cat "$tmp/dpkg.log")"
    fi
    if [ "$installed_package" = true ]; then
        found=$(type -P iso-extents || true)
        if [ "$found" = /usr/bin/iso-extents ]; then
            pass "iso-extents on PATH is /usr/bin/iso-extents"
            check_lists_sample iso-extents "iso-extents from PATH"
        else
            fail "iso-extents on PATH is \"$found\", not the package's /usr/bin/iso-extents"
        fi
        if command -v man >/dev/null; then
            page=$(man -w iso-extents 2>/dev/null || true)
            if [ "$page" = /usr/share/man/man1/iso-extents.1 ]; then
                pass "man -w iso-extents finds $page"
            else
                fail "man -w iso-extents finds \"$page\""
            fi
        fi
        if dpkg -r iso-extents >"$tmp/dpkg.log" 2>&1; then
            installed_package=false
            pass "dpkg -r iso-extents"
        else
            fail "dpkg -r iso-extents:"$'\n'"$(cat "$tmp/dpkg.log")"
        fi
        if [ -e /usr/bin/iso-extents ] || [ -e /usr/share/man/man1/iso-extents.1 ]; then
            fail "files of the package are left after dpkg -r"
        else
            pass "dpkg -r removed both files"
        fi
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "Failed checks: $failures"
    exit 1
fi
echo "All package checks passed"
