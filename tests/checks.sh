# Sourced by the end-to-end test scripts: the tools they need, a scratch folder to work in, and
# checks that count failures instead of stopping at the first.
#
#   need_tools TOOL...   skips the test (status 77) when a tool is missing, or fails on CI,
#                        where the test command installs them all
#   enter_scratch        makes a scratch folder, removed on exit, and changes into it
#   expect WHAT ACTUAL EXPECTED
#   expect_file WHAT FILE EXPECTED   the file holds exactly EXPECTED, to the last line feed
#   finish MESSAGE       exits 1 if any check failed, otherwise prints MESSAGE
#   watchdog SECONDS     ends the script with status 1 if it runs longer, saying which line it
#                        was on: a test that hangs says where, well before ctest's own timeout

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

# What runs on exit: the scratch folder's removal and the watchdog's end.
on_exit=()
run_on_exit() {
    local command
    for command in "${on_exit[@]}"; do
        eval "$command"
    done
}
trap run_on_exit EXIT

enter_scratch() {
    work=$(mktemp -d)
    on_exit+=('rm -rf "$work"')
    cd "$work"
}

# The processes below PID, deepest first.
descendants() {
    local child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        descendants "$child"
        echo "$child"
    done
}

watchdog() {
    local seconds=$1 script=$$
    # The line being run, kept where the TERM trap can say it. Inside that trap the command stays
    # the one it interrupted while the line number starts again, so only a new command counts.
    trap '[ "$BASH_COMMAND" = "${current_command:-}" ] || current_line=$LINENO current_command=$BASH_COMMAND' DEBUG
    trap 'echo "TIMEOUT: $(basename "$0") ran for more than '"$seconds"' s; it was at line $current_line: $current_command" >&2
          exit 1' TERM
    (
        trap - DEBUG
        sleep "$seconds" >/dev/null 2>&1 </dev/null &
        wait $! || exit 0
        # Whatever the script waits on goes first, so that its trap can run and say where it was.
        for pid in $(descendants "$script"); do
            [ "$pid" = "$BASHPID" ] || kill -KILL "$pid" 2>/dev/null || true
        done
        kill -TERM "$script" 2>/dev/null || exit 0
        sleep 5
        echo "TIMEOUT: $(basename "$0") did not end on SIGTERM" >&2
        kill -KILL "$script" 2>/dev/null || true
    ) &
    watchdog_pid=$!
    on_exit+=('kill $(descendants "$watchdog_pid") "$watchdog_pid" 2>/dev/null || true')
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
