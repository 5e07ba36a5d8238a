#!/usr/bin/env bash
# Checks what a user gets from a configured and built build folder (scripts/test.sh makes build/):
# the install rules, the manual pages, the Debian source package (dpkg-buildpackage of two clean
# copies of the tree, with and without the tests: lintian on the .changes, the source and the
# binary, the files and fields of the .deb, hardening, and the two builds' packages byte for
# byte), the source tarball, a 32-bit build on an image past 4 GiB, and the package's
# autopkgtest in a throwaway root made here with debootstrap. The package is never installed on
# this machine, so an installed copy is left as it is. Prints one line for each check and, at the
# end, the lintian output of the .changes, the autopkgtest's summary and the two packages' sha256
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
completion=$PWD/completion/iso-layout.bash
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
need_build_depends
install_needed || exit 1

for f in iso-extents iso-layout sample.iso CPackSourceConfig.cmake; do
    [ -e "$build/$f" ] || die "$build/$f is missing: configure and build $build first"
done
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackSourceConfig.cmake")
[ -n "$version" ] || die "no CPACK_PACKAGE_VERSION in $build/CPackSourceConfig.cmake"
arch=$(dpkg --print-architecture)
echo "Checking iso-extents $version for $arch from $build"

tmp=$(mktemp -d)
# A debootstrap or an autopkgtest still at work in the background would write into the folder as
# it goes.
debootstrap_pid=
autopkgtest_pid=
trap 'for pid in $debootstrap_pid $autopkgtest_pid; do kill "$pid" && wait "$pid"; done 2>/dev/null
      rm -rf "$tmp"' EXIT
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

# Whether FILE holds the same bytes as EXPECTED, saying so as WHAT.
check_same() {
    local file=$1 expected=$2 what=$3
    if cmp -s "$file" "$expected"; then
        pass "$what"
    else
        fail "not so: $what"
    fi
}

check_install() {
    local root=$1 prefix=${2#/} what=$3
    local at=${prefix:+$prefix/}
    local bin=${at}bin/iso-extents man=${at}share/man/man1/iso-extents.1
    local layout_bin=${at}bin/iso-layout layout_man=${at}share/man/man1/iso-layout.1
    local completion_file=${at}share/bash-completion/completions/iso-layout
    local expected
    expected=$(printf '%s\n' "$bin" "$man" "$layout_bin" "$layout_man" "$completion_file" |
        LC_ALL=C sort)
    if [ "$(files_under "$root")" = "$expected" ]; then
        pass "$what installs exactly $bin, $layout_bin, $man, $layout_man and $completion_file"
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
    check_same "$root/$man" "$man_page" "$what: $man is doc/iso-extents.1"
    check_same "$root/$layout_man" "$layout_man_page" "$what: $layout_man is doc/iso-layout.1"
    check_same "$root/$completion_file" "$completion" \
        "$what: $completion_file is completion/iso-layout.bash"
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


echo "== Debian source package, built twice"
git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
    die "$source_dir is no git checkout: the orig tarball is made from a commit"

# The autopkgtest's root is made while the packages build, as debootstrap waits on the network
# and the builds on the processor. It comes from the Debian archive this machine's apt uses for
# its own release, found in apt-cache policy (the source of the release's main component).
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirror=$(apt-cache policy | awk -v codename="$codename" '
    $1 ~ /^[0-9]+$/ && $2 ~ /:\/\// { uri = $2; next }
    $1 == "release" && uri != "" {
        if ($2 ~ /(^|,)o=Debian(,|$)/ && $2 ~ "(^|,)n=" codename "(,|$)" && $2 ~ /(^|,)c=main(,|$)/) {
            print uri
            exit
        }
        uri = ""
    }')
root=$tmp/root
if [ -n "$codename" ] && [ -n "$mirror" ]; then
    debootstrap_start=$(date +%s)
    debootstrap --variant=minbase "$codename" "$root" "$mirror" >"$tmp/debootstrap.log" 2>&1 &
    debootstrap_pid=$!
fi

# The tree to package: the last commit with the changes not yet committed to the files under
# version control, as git stash create makes it without touching the work tree, the index or the
# stash list (it prints nothing when there are none).
tree=$(git -C "$source_dir" -c user.name=check-package -c user.email=check-package@localhost \
    stash create)
tree=${tree:-HEAD}
deb_version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
[ "${deb_version%-*}" = "$version" ] ||
    die "debian/changelog is at $deb_version, not at a Debian revision of $version"
# dpkg-buildpackage dates every file of the package with the changelog's newest entry.
changelog_time=$(dpkg-parsechangelog -l debian/changelog -STimestamp)

# Two copies in folders of different names and depths, each an orig tarball with debian/
# unpacked in it, as a maintainer has it: any path of the build that reached the package would
# make the two differ. The first is built with its tests; the second without (nocheck, which
# leaves the tests unbuilt too), at another umask, in another time zone and locale.
copies=("$tmp/one/iso-extents-$version" "$tmp/second/other/iso-extents-$version")
origs=()
for copy in "${copies[@]}"; do
    mkdir -p "$(dirname "$copy")"
    origs+=("$(bash scripts/orig-tarball.sh "$tree" "$(dirname "$copy")")")
    tar -xzf "${origs[-1]}" -C "$(dirname "$copy")"
    git archive "$tree" debian | tar -x -C "$copy"
done
if [ "$(tar -tzf "${origs[0]}" | grep -c '/debian/')" -eq 0 ] && cmp -s "${origs[@]}"; then
    pass "scripts/orig-tarball.sh made $(basename "${origs[0]}") without debian/, the same bytes twice"
else
    fail "the orig tarballs hold debian/ or differ"
fi
(cd "${copies[0]}" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc) \
    >"$tmp/one.log" 2>&1 || die "dpkg-buildpackage -us -uc in ${copies[0]}:"$'\n'"$(tail -n 40 "$tmp/one.log")"
changes=$(dirname "${copies[0]}")/iso-extents_${deb_version}_${arch}.changes

# The autopkgtest runs on the first build's packages while the second one builds, as it mostly
# waits on apt; its result is read at the end. The root is debootstrap's minimal one with apt;
# the tests' Depends are installed into it from debian/tests/control by autopkgtest, so a missing
# one fails the test. /proc and a terminal of its own are mounted in a mount namespace of the
# check's, which ends with it.
autopkgtest_pid=
debootstrap_status=0
if [ -n "$debootstrap_pid" ]; then
    wait_start=$(date +%s)
    wait "$debootstrap_pid" || debootstrap_status=$?
    debootstrap_pid=
fi
if [ -n "${wait_start:-}" ] && [ "$debootstrap_status" -eq 0 ]; then
    unshare --mount --propagation private --fork --kill-child sh -c '
        mount -t proc proc "$1/proc" &&
            mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts" &&
            exec autopkgtest --output-dir "$2" "$3" -- chroot "$1"' \
        sh "$root" "$tmp/autopkgtest" "$changes" >"$tmp/autopkgtest.log" 2>&1 &
    autopkgtest_pid=$!
fi
(cd "${copies[1]}" && umask 0002 && TZ=UTC-14 LC_ALL=C.UTF-8 \
    DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc) \
    >"$tmp/second.log" 2>&1 ||
    die "dpkg-buildpackage -us -uc (nocheck) in ${copies[1]}:"$'\n'"$(tail -n 40 "$tmp/second.log")"
pass "dpkg-buildpackage -us -uc built the source and binary packages in both copies"

tests_line=$(grep -E '^[0-9]+% tests passed, 0 tests failed out of [0-9]+' "$tmp/one.log" || true)
if [ -n "$tests_line" ]; then
    pass "the first build ran the tests: $tests_line"
else
    fail "the first build's log has no ctest summary without failures"
fi
host_type=$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
if ! grep -q 'tests passed' "$tmp/second.log" && [ ! -e "${copies[1]}/obj-$host_type/tests" ]; then
    pass "DEB_BUILD_OPTIONS=nocheck: the second build neither built nor ran the tests"
else
    fail "DEB_BUILD_OPTIONS=nocheck: the second build built or ran the tests"
fi

debs=()
for copy in "${copies[@]}"; do
    for name in iso-extents iso-extents-dbgsym; do
        debs+=("$(dirname "$copy")/${name}_${deb_version}_${arch}.deb")
        [ -f "${debs[-1]}" ] || die "dpkg-buildpackage made no $(basename "${debs[-1]}")"
    done
done
deb=${debs[0]}
package_build=${copies[0]}/obj-$host_type
sums=$(sha256sum "${debs[@]}")
if [ "$(sha256sum "${debs[0]}" "${debs[2]}" | cut -d' ' -f1 | uniq | wc -l)" -eq 1 ] &&
    [ "$(sha256sum "${debs[1]}" "${debs[3]}" | cut -d' ' -f1 | uniq | wc -l)" -eq 1 ]; then
    pass "the two builds' $(basename "${debs[0]}") and $(basename "${debs[1]}") are byte for byte the same"
else
    fail "the two builds' packages differ"
    for i in 0 1; do
        mkdir "$tmp/a$i" "$tmp/b$i"
        dpkg-deb -R "${debs[i]}" "$tmp/a$i"
        dpkg-deb -R "${debs[i + 2]}" "$tmp/b$i"
        diff -r "$tmp/a$i" "$tmp/b$i" | sed 's/^/  /' || true
    done
fi
# The files an upload of the .changes takes, from its Files field: " md5 size section priority name".
mapfile -t changes_files < <(sed -n '/^Files:/,/^[^ ]/s/^ .* //p' "$changes")
listed=$(printf '%s\n' "${changes_files[@]}" | LC_ALL=C sort | tr '\n' ' ')
wanted=$(printf '%s\n' "iso-extents_$version.orig.tar.gz" "iso-extents_$deb_version.debian.tar.xz" \
    "iso-extents_$deb_version.dsc" "iso-extents_${deb_version}_$arch.buildinfo" \
    "$(basename "${debs[0]}")" "$(basename "${debs[1]}")" | LC_ALL=C sort | tr '\n' ' ')
if [ "$listed" = "$wanted" ]; then
    pass "$(basename "$changes") names the source, the orig and Debian tarballs and both packages"
else
    fail "$(basename "$changes") names $listed, not $wanted"
fi

contents=$(dpkg-deb -c "$deb")
echo "$contents" | sed 's/^/  /'
expected_entries=(
    "-rwxr-xr-x root/root .* ./usr/bin/iso-extents"
    "-rwxr-xr-x root/root .* ./usr/bin/iso-layout"
    "-rw-r--r-- root/root .* ./usr/share/man/man1/iso-extents.1.gz"
    "-rw-r--r-- root/root .* ./usr/share/man/man1/iso-layout.1.gz"
    "-rw-r--r-- root/root .* ./usr/share/bash-completion/completions/iso-layout"
    "-rw-r--r-- root/root .* ./usr/share/doc/iso-extents/copyright"
    "-rw-r--r-- root/root .* ./usr/share/doc/iso-extents/changelog.gz"
    "-rw-r--r-- root/root .* ./usr/share/doc/iso-extents/changelog.Debian.gz"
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
stamp=$(TZ=UTC date -d "@$changelog_time" '+%Y-%m-%d %H:%M')
if [ "$(echo "$contents" | TZ=UTC awk '{ print $4 " " $5 }' | sort -u)" = "$stamp" ]; then
    pass "every file of the package is dated $stamp UTC, the time of the changelog's newest entry"
else
    fail "the files of the package are not all dated $stamp UTC, the changelog's newest entry"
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
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
check_field Package '^iso-extents$'
check_field Version "^${deb_version//./\\.}\$"
check_field Architecture "^$arch\$"
check_field Section '^utils$'
check_field Priority '^optional$'
check_field Maintainer "^${maintainer//./\\.}\$" "debian/control's"
# dpkg-shlibdeps names the libraries the binaries link against, with their versions.
check_field Depends '(^|, )libc6 \(>= [^)]+\)' "names libc6"
check_field Depends '(^|, )libstdc\+\+6 \(>= [^)]+\)' "names libstdc++6"
# and the codec libraries of the compressed formats, whichever the build links: the formats'
# list of libraries is the build's business, and dpkg-shlibdeps names what the binaries need.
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

dpkg-deb -x "$deb" "$tmp/unpacked"
doc=$tmp/unpacked/usr/share/doc/iso-extents
packaged=$tmp/unpacked/usr/bin/iso-extents
for program in iso-extents iso-layout; do
    if grep -q ', stripped' <<<"$(file "$tmp/unpacked/usr/bin/$program")"; then
        pass "the packaged $program is stripped"
    else
        fail "the packaged $program is not stripped: $(file "$tmp/unpacked/usr/bin/$program")"
    fi
done
check_lists "$packaged" "the packaged iso-extents"
if [ "$("$tmp/unpacked/usr/bin/iso-layout" --version)" = "iso-layout $version" ]; then
    pass "the packaged iso-layout --version says iso-layout $version"
else
    fail "the packaged iso-layout --version says $("$tmp/unpacked/usr/bin/iso-layout" --version)"
fi
for page in iso-extents iso-layout; do
    gzip -dc "$tmp/unpacked/usr/share/man/man1/$page.1.gz" >"$tmp/$page.1"
    check_same "$tmp/$page.1" "doc/$page.1" "the package's $page.1.gz is doc/$page.1"
done
check_same "$tmp/unpacked/usr/share/bash-completion/completions/iso-layout" "$completion" \
    "the package's completion of iso-layout is completion/iso-layout.bash"
gzip -dc "$doc/changelog.gz" >"$tmp/changelog"
check_same "$tmp/changelog" NEWS.md "the package's changelog.gz is NEWS.md"
# The Debian changelog is made from NEWS.md, and the test debian_changelog, which the first
# build ran, holds debian/changelog to it; here its releases are NEWS.md's, newest first.
if versions=$(gzip -dc "$doc/changelog.Debian.gz" | dpkg-parsechangelog -l - --all --format rfc822 2>&1); then
    versions=$(echo "$versions" | sed -n 's/^Version: //p' | sed 's/-[^-]*$//')
    news_versions=$(sed -n 's/^## \([0-9.]*\) (.*$/\1/p' NEWS.md)
    if [ "$(echo "$versions" | head -n 1)" = "$version" ] && [ "$versions" = "$news_versions" ]; then
        pass "changelog.Debian.gz: the releases $(echo "$versions" | tr '\n' ' ')of NEWS.md"
    else
        fail "changelog.Debian.gz: the releases $(echo "$versions" | tr '\n' ' ')are not NEWS.md's," \
            "$(echo "$news_versions" | tr '\n' ' ')starting with $version"
    fi
else
    fail "changelog.Debian.gz: dpkg-parsechangelog cannot read it: $versions"
fi
check_same "$doc/copyright" debian/copyright "the package's copyright is debian/copyright"
# The licence's paragraph holds LICENSE's text below its title and copyright line, each line
# indented by a space and an empty line written " .".
awk 'previous == "" && $0 == "License: Expat" { inside = 1 } { previous = $0 } inside' debian/copyright |
    sed '1d; s/^ //; s/^\.$//' >"$tmp/licence"
sed '1,/^Copyright /d' LICENSE | sed '1{/^$/d}' >"$tmp/licence-expected"
if grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' debian/copyright &&
    grep -qx 'Files: \*' debian/copyright && cmp -s "$tmp/licence" "$tmp/licence-expected"; then
    pass "debian/copyright is in Debian's machine-readable format, with LICENSE's text as Expat"
else
    fail "debian/copyright is not machine-readable, or its Expat text is not LICENSE's:"$'\n'"$(diff "$tmp/licence-expected" "$tmp/licence" || true)"
fi

echo "== lintian"
# An override hides what lintian says, so each one must say why, in a comment just above it.
unexplained=$(find debian -name '*lintian-overrides' -exec awk '
    FNR == 1 { explained = 0 }
    /^#/ { explained = 1; next }
    /^[[:space:]]*$/ { explained = 0; next }
    !explained { print FILENAME ": " $0 }' {} +)
if [ -z "$unexplained" ]; then
    pass "every lintian override in debian/ has its reason in a comment above it"
else
    fail "lintian overrides without a reason:"$'\n'"$unexplained"
fi
# lintian warns when run as root, so it runs as nobody, on a copy nobody can read. The .changes
# takes it through the source package and the binary packages too.
lint_dir=$(mktemp -d)
chmod 755 "$lint_dir"
(cd "$(dirname "$changes")" && cp "$(basename "$changes")" "${changes_files[@]}" "$lint_dir/")
chmod -R a+rX "$lint_dir"
lint_command=(lintian --fail-on error,warning --display-info "$lint_dir/$(basename "$changes")")
if [ "$(id -u)" -eq 0 ]; then
    lint_command=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$lint_dir"
        "${lint_command[@]}")
fi
lint_status=0
lintian_output=$(cd "$lint_dir" && "${lint_command[@]}" 2>&1) || lint_status=$?
rm -rf "$lint_dir"
[ -n "$lintian_output" ] && echo "$lintian_output" | sed 's/^/  /'
if [ "$lint_status" -eq 0 ]; then
    pass "lintian --fail-on error,warning passes $(basename "$changes"), its source and its packages"
else
    fail "lintian --fail-on error,warning $(basename "$changes"): status $lint_status"
fi
echo "== Hardening"
# Whether a flag reached the compiler or the linker for the programs and their parts.
built_with() {
    grep -qwe "$1" "$package_build"/src/CMakeFiles/*.dir/flags.make \
        "$package_build"/src/CMakeFiles/iso-extents.dir/link.txt
}
# What debian/rules asks dpkg-buildflags for, and nothing besides.
buildflags=$(for kind in CPPFLAGS CXXFLAGS LDFLAGS; do
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$kind"
done)
for flag in $buildflags; do
    case $flag in
    -ffile-prefix-map=*) continue ;; # names the folder dpkg-buildflags runs in
    esac
    if built_with "$flag"; then
        pass "built with $flag, as dpkg-buildflags gives"
    else
        fail "dpkg-buildflags gives $flag, the package build does not use it"
    fi
done
buildflags_give() { grep -qwe "$1" <<<"$buildflags"; }
# The project's own set starts by undoing any _FORTIFY_SOURCE it was given.
if built_with -U_FORTIFY_SOURCE; then
    fail "the package build adds the project's own hardening flags to dpkg-buildflags' (-U_FORTIFY_SOURCE)"
else
    pass "the package build's hardening flags are dpkg-buildflags' alone"
fi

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
start_file=$(g++ -print-file-name=Scrt1.o)
objects_without_cet() {
    local object
    for object in "$package_build"/src/CMakeFiles/*.dir/*/*.o; do
        grep -q 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$object")" || echo "$object"
    done
}
hardening_ok=true
hardening_reports=""
for program in iso-extents iso-layout; do
    hardening_report=$(hardening-check "$tmp/unpacked/usr/bin/$program" || true)
    echo "$hardening_report" | sed 's/^/  /'
    hardening_reports+=$hardening_report$'\n'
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
                if ! buildflags_give -fstack-clash-protection; then
                    reason="this release's dpkg-buildflags gives no -fstack-clash-protection (later ones add it to hardening=+all)"
                elif built_with -fstack-clash-protection &&
                    grep -q '^ Stack clash protection: yes' <<<"$probe_report"; then
                    reason="built with -fstack-clash-protection, which a probe shows works; the program makes no stack allocation of the kind hardening-check recognises"
                fi
                ;;
            "Control flow integrity: no, not found!")
                # The linker marks the binary only if every object carries the mark, and the C
                # runtime's start file does not; the project's own objects must.
                if ! buildflags_give -fcf-protection; then
                    reason="this release's dpkg-buildflags gives no -fcf-protection (later ones add it to hardening=+all on amd64)"
                elif built_with -fcf-protection && [ -z "$(objects_without_cet)" ] &&
                    ! grep -q 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$start_file")"; then
                    reason="every object of the program has IBT and SHSTK marks, but the C runtime's $(basename "$start_file") has none"
                fi
                ;;
            esac
            if [ -z "$reason" ]; then
                fail "hardening-check $program: $name: $value"
                hardening_ok=false
                continue
            fi
            pass "hardening-check $program: $name: $value: accepted, $reason"
        else
            pass "hardening-check $program: $name: yes"
        fi
    done < <(echo "$hardening_report" | tail -n +2)
done
[ "$hardening_ok" = true ] || echo "  (the probe gives:"$'\n'"$probe_report)"


echo "== Source tarball"
(cd "$build" && cpack --config CPackSourceConfig.cmake -G TGZ -B "$tmp/source") \
    >"$tmp/source.log" 2>&1 || die "cpack --config CPackSourceConfig.cmake:"$'\n'"$(cat "$tmp/source.log")"
tarball=$tmp/source/iso-extents-$version.tar.gz
[ -f "$tarball" ] || die "cpack made no $(basename "$tarball"): $(ls "$tmp/source")"
pass "cpack --config CPackSourceConfig.cmake -G TGZ made $(basename "$tarball")"
tar -tzf "$tarball" | grep -v '/$' | sed "s|^iso-extents-$version/||" | LC_ALL=C sort >"$tmp/tarball.txt"
# What is under version control but the packaging is what is needed, and nothing else is.
git -C "$source_dir" ls-files | grep -v '^debian/' | LC_ALL=C sort >"$tmp/tracked.txt"
if cmp -s "$tmp/tarball.txt" "$tmp/tracked.txt"; then
    pass "the tarball holds the $(wc -l <"$tmp/tarball.txt") files under version control outside debian/, and nothing else"
else
    fail "the tarball's files are not those under version control outside debian/ (< tarball, > git):"
    diff "$tmp/tarball.txt" "$tmp/tracked.txt" | sed 's/^/  /' || true
fi
for f in LICENSE NEWS.md README.md CMakeLists.txt doc/iso-extents.1 scripts/test.sh tests/CMakeLists.txt; do
    grep -qxF "$f" "$tmp/tarball.txt" || fail "the tarball has no $f"
done
# The same files with the same bytes as the orig tarball, which the first Debian build built and
# tested: that build stands for this tarball's too.
mkdir "$tmp/unpacked-source" "$tmp/unpacked-orig"
tar -xzf "$tarball" -C "$tmp/unpacked-source"
tar -xzf "${origs[0]}" -C "$tmp/unpacked-orig"
if differences=$(diff -r "$tmp/unpacked-source" "$tmp/unpacked-orig" 2>&1); then
    pass "the tarball holds what $(basename "${origs[0]}") holds, byte for byte"
else
    fail "the tarball and $(basename "${origs[0]}") differ:"$'\n'"$differences"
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


echo "== autopkgtest in a throwaway root"
autopkgtest_status=
autopkgtest_summary=
if [ -z "${wait_start:-}" ]; then
    fail "no root for the autopkgtest: apt-cache policy names no Debian archive of release \"$codename\""
elif [ "$debootstrap_status" -ne 0 ]; then
    fail "debootstrap $codename $mirror: status $debootstrap_status:"$'\n'"$(tail -n 20 "$tmp/debootstrap.log")"
else
    # debootstrap's last line to its log is written as it ends.
    debootstrap_end=$(stat -c %Y "$tmp/debootstrap.log")
    waited=$((debootstrap_end > wait_start ? debootstrap_end - wait_start : 0))
    pass "debootstrap --variant=minbase $codename made the root in" \
        "$((debootstrap_end - debootstrap_start)) s while the first package built; the check waited $waited s for it"
    autopkgtest_status=0
    wait "$autopkgtest_pid" || autopkgtest_status=$?
    autopkgtest_pid=
    autopkgtest_summary=$(cat "$tmp/autopkgtest/summary" 2>/dev/null || true)
    echo "$autopkgtest_summary" | sed 's/^/  /'
    wanted=$(sed -n 's/^Tests: //p' debian/tests/control | tr ' ' '\n' | sed 's/$/ PASS/' | LC_ALL=C sort)
    if [ "$autopkgtest_status" -eq 0 ] &&
        [ "$(tr -s ' ' <<<"$autopkgtest_summary" | LC_ALL=C sort)" = "$wanted" ]; then
        pass "autopkgtest: every test of debian/tests/control passed on the installed package"
    else
        fail "autopkgtest: status $autopkgtest_status:"$'\n'"$(tail -n 40 "$tmp/autopkgtest.log")"
    fi
fi

echo "== Summary"
echo "lintian $(basename "$changes"): status $lint_status${lintian_output:+, notes:}"
[ -n "$lintian_output" ] && echo "$lintian_output" | sed 's/^/  /'
echo "autopkgtest: ${autopkgtest_status:-not run}${autopkgtest_summary:+, summary:}"
[ -n "$autopkgtest_summary" ] && echo "$autopkgtest_summary" | sed 's/^/  /'
echo "hardening-check of the packaged binaries:"
echo -n "$hardening_reports" | sed "s|$tmp/unpacked||"
echo "sha256 of the two builds' packages:"
echo "$sums" | sed "s|$tmp/||"

if [ "$failures" -ne 0 ]; then
    echo "Failed checks: $failures"
    exit 1
fi
echo "All package checks passed"
