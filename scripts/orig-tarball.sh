#!/usr/bin/env bash
# Writes the orig tarball of the Debian source package, iso-extents_VERSION.orig.tar.gz, from a
# commit of this repository (a release's tag; by default HEAD): the files under version control
# but debian/, in a folder iso-extents-VERSION/, the version being the one that commit's
# CMakeLists.txt names. git archive dates every file with the commit's time, so one commit always
# gives the same bytes. Prints the tarball's path.
#
# usage: scripts/orig-tarball.sh [COMMIT [FOLDER]]    (FOLDER: where to write, by default the
#                                                      folder that holds the checkout, where
#                                                      dpkg-buildpackage looks for it)
set -euo pipefail
cd "$(dirname "$0")/.."
commit=${1:-HEAD}
folder=$(realpath "${2:-..}")

version=$(git show "$commit:CMakeLists.txt" |
    sed -n 's/^project(iso-extents VERSION \([0-9][0-9.]*\) .*/\1/p')
if [ -z "$version" ]; then
    echo "orig-tarball.sh: no project version in $commit:CMakeLists.txt" >&2
    exit 1
fi
tarball=$folder/iso-extents_$version.orig.tar.gz
git archive --format=tar --prefix="iso-extents-$version/" "$commit" -- . ':(exclude)debian' |
    gzip -9n >"$tarball"
echo "$tarball"
