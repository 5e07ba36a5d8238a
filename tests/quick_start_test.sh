#!/usr/bin/env bash
# The README's two Quick start commands on a machine without CMake, where apt-get cannot be run:
# each must stop with status 1 and name cmake in the one apt-get line it prints, never fail with
# "command not found". They run from the checkout's root, whose cmake/ folder must not pass for
# the tool.
#
# usage: quick_start_test.sh SOURCE_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: quick_start_test.sh SOURCE_DIR" >&2
    exit 2
fi
source_dir=$(realpath "$1")

. "$(dirname "$0")/checks.sh"
watchdog 150
enter_scratch

# A PATH with every command of this one but cmake and apt-get. As root the scripts would install
# what is missing, so apt-get must be hidden too for the test to mean anything.
mkdir bin
IFS=: read -r -a folders <<<"$PATH"
for folder in "${folders[@]}"; do
    [ -d "$folder" ] || continue
    for command in "$folder"/*; do
        name=${command##*/}
        case $name in
        cmake | apt-get) continue ;;
        esac
        [ -x "$command" ] && [ ! -e "bin/$name" ] && ln -s "$command" "bin/$name"
    done
done
[ -d "$source_dir/cmake" ] || fail "no cmake/ folder in $source_dir: the test would prove nothing"

for script in sample.sh test.sh; do
    status=0
    (cd "$source_dir" && PATH=$work/bin bash "scripts/$script") >out 2>err || status=$?
    expect "$script: status" "$status" 1
    line=$(grep '^  apt-get install ' err || true)
    expect "$script: apt-get lines" "$(grep -c '^  apt-get install ' err || true)" 1
    [[ " $line " == *" cmake "* ]] || fail "$script: cmake is not named in \"$line\": $(cat err)"
    if grep -q 'command not found' err; then
        fail "$script: $(grep 'command not found' err)"
    fi
done

finish "the Quick start scripts name what is missing"
