# Sourced by the end-to-end test scripts: the tools they need, a scratch folder to work in, and
# checks that count failures instead of stopping at the first.
#
#   need_tools TOOL...   skips the test (status 77) when a tool is missing, or fails on CI,
#                        where the test command installs them all
#   enter_scratch        makes a scratch folder, removed on exit, and changes into it
#   expect WHAT ACTUAL EXPECTED
#   expect_file WHAT FILE EXPECTED   the file holds exactly EXPECTED, to the last line feed
#   finish MESSAGE       exits 1 if any check failed, otherwise prints MESSAGE

need_tools() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            if [ "${CI:-}" = true ]; then
                echo "FAIL: $tool is not installed" >&2
                exit 1
            fi
            echo "SKIP: $tool is not installed"
            exit 77
        fi
    done
}

enter_scratch() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cd "$work"
}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

expect() {
    if [ "$2" != "$3" ]; then
        fail "$1: got '$2', expected '$3'"
    fi
}

expect_file() {
    local held
    held=$(cat "$2" && echo .)
    expect "$1" "${held%.}" "$3"
}

finish() {
    if [ "$failures" -ne 0 ]; then
        exit 1
    fi
    echo "$1"
}
