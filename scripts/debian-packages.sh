# Sourced by the project's scripts: `need PACKAGE WITNESS` notes a Debian package as missing when
# WITNESS, a command it provides (found with command -v) or an absolute path it installs, is not
# there. A relative path is never a witness: the checkout's own folders (cmake/, for one) would
# stand in for the tools. `install_needed` then installs every noted package with apt-get when run
# as root, or prints the one apt-get line that would, and fails with status 1. Packages may be
# noted and installed again after that, as a script learns what else it lacks.
needed=()
need() {
    local package=$1 witness=$2
    case $witness in
    /*) [ -e "$witness" ] && return 0 ;;
    */*)
        echo "need $package $witness: a witness is a command or an absolute path" >&2
        exit 2
        ;;
    *) command -v "$witness" >/dev/null 2>&1 && return 0 ;;
    esac
    note_needed "$package"
}
# Notes PACKAGE as missing, once, where a probe rather than a witness tells.
note_needed() {
    local noted
    for noted in "${needed[@]}"; do
        [ "$noted" = "$1" ] && return 0
    done
    needed+=("$1")
}
install_needed() {
    [ ${#needed[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "Installing: ${needed[*]}" >&2
        # Recommends are not needed, and a machine set not to take them works the same.
        if apt-get update -qq >&2 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
                "${needed[@]}" >/dev/null; then
            needed=()
            return 0
        fi
        echo "apt-get could not install them" >&2
    fi
    echo "These Debian packages are missing; install them with:" >&2
    echo "  apt-get install ${needed[*]}" >&2
    return 1
}

# What building the program needs: enough for scripts/sample.sh.
need_build_tools() {
    need g++ g++
    need cmake cmake
    need make make # CMake only recommends it
    # The codecs of the compressed image formats; each format can be turned off instead (README).
    need pkg-config pkg-config
    need zlib1g-dev /usr/include/zlib.h
    need libdeflate-dev /usr/include/libdeflate.h
    need liblzma-dev /usr/include/lzma.h
    need libzstd-dev /usr/include/zstd.h
    need liblz4-dev /usr/include/lz4.h
    need libbz2-dev /usr/include/bzlib.h
    need libflac-dev /usr/include/FLAC/stream_decoder.h
}

# What the tests need on top of the build: GoogleTest, the authoring tools and converters the
# end-to-end tests compare with, and clang with its fuzzer runtime.
need_test_tools() {
    need_build_tools
    need libgtest-dev /usr/include/gtest/gtest.h
    need genisoimage genisoimage
    need genisoimage isoinfo
    need xorriso xorriso
    need iat iat
    need bchunk bchunk
    need libcdio-utils cd-info # reads cdrdao TOC files
    need cdrdao toc2cue        # cue sheets of TOC files
    need mdf2iso mdf2iso       # ISO images of MDS/MDF sets
    need nrg2iso nrg2iso       # ISO images of NRG files
    need xz-utils xz
    need gzip gzip
    need zstd zstd
    need bzip2 bzip2
    need mame-tools chdman # CHD images of every codec it writes
    need e2fsprogs mkfs.ext4
    need parallel parallel # the README's examples of listing many images
    need clang clang++
    # The fuzzer runtime has a path of its own for each clang version and machine, so it is
    # found by linking a probe, which needs clang first.
    if command -v clang++ >/dev/null 2>&1; then
        probe_links clang++ -fsanitize=fuzzer \
            'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' ||
            note_needed libclang-rt-dev
    else
        note_needed libclang-rt-dev
    fi
}

# What scripts/check-package.sh needs: the Debian package's build, lintian and hardening-check,
# the manual page checks, the autopkgtest's root and runner, and the 32-bit check's runtime.
need_package_tools() {
    need_build_tools
    need dpkg-dev dpkg-buildpackage
    need debhelper dh
    need file file                                # whether the binaries are stripped
    need mandoc mandoc
    need groff-base groff
    need lintian lintian
    need devscripts hardening-check
    need debootstrap debootstrap
    need debian-archive-keyring /usr/share/keyrings/debian-archive-keyring.gpg
    need autopkgtest autopkgtest
    need genisoimage genisoimage # the image of the 32-bit check
    if [ "$(uname -m)" = x86_64 ]; then
        if command -v g++ >/dev/null 2>&1; then
            probe_links g++ -m32 'int main() {}' || note_needed g++-multilib
        else
            note_needed g++-multilib
        fi
    fi
}

# Every package of debian/control's Build-Depends that dpkg-checkbuilddeps finds missing, the
# test tools among them. It needs dpkg-dev, so it runs after need_package_tools' packages are in.
need_build_depends() {
    local missing package
    # It fails when something is missing, which is what it is asked.
    missing=$(dpkg-checkbuilddeps debian/control 2>&1 | sed -n 's/.*Unmet build dependencies: //p' || true)
    # "name (>= version)" and "a | b" become name and a: apt-get takes the newest, and the first
    # alternative is the one the package builds with.
    for package in $(sed 's/:native//g; s/([^)]*)//g; s/ *| *[^ ]*//g; s/\[[^]]*\]//g; s/<[^>]*>//g' <<<"$missing"); do
        note_needed "$package"
    done
}

# Whether COMPILER with FLAG links SOURCE into a program.
probe_links() {
    local compiler=$1 flag=$2 source=$3 dir status=0
    dir=$(mktemp -d)
    printf '%s\n' "$source" >"$dir/probe.cpp"
    "$compiler" "$flag" "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 || status=1
    rm -rf "$dir"
    return "$status"
}
