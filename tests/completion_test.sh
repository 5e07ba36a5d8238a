#!/usr/bin/env bash
# The bash completion of iso-layout, run as bash runs it: the options it offers are the ones
# --help lists, the words of each choice are the ones the program accepts (as its message for a
# wrong word lists them), numbers are not guessed, and images are any file. With no FILE, the
# completion is the one bash-completion loads for the command on first use, as an installed
# package provides it.
#
# usage: completion_test.sh ISO_LAYOUT [FILE]
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: completion_test.sh ISO_LAYOUT [FILE]" >&2
    exit 2
fi
binary=$(realpath "$1")
file=${2:+$(realpath "$2")}

. "$(dirname "$0")/checks.sh"
watchdog 60
enter_scratch

bash_completion=/usr/share/bash-completion/bash_completion
if [ ! -f "$bash_completion" ]; then
    if [ "${CI:-}" = true ]; then
        echo "FAIL: bash-completion is not installed" >&2
        exit 1
    fi
    echo "SKIP: bash-completion is not installed"
    exit 77
fi

# A line is split into words as bash splits it, "=" being a word of its own; the last word is the
# one completed. Prints the offers sorted, one a line, and "(nospace)" when the completion asked
# bash not to add a space. compopt works only inside a completion bash itself started, so it is
# stood in for.
cat >complete.sh <<SCRIPT
. '$bash_completion'
if [ -n '$file' ]; then
    . '$file'
else
    _completion_loader iso-layout
fi
compopt() { [ "\$*" = "-o nospace" ] && nospace=true; }
complete_line() {
    local line=\$1
    read -r -a COMP_WORDS <<<"\${line//=/ = }"
    [[ \$line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=\$((\${#COMP_WORDS[@]} - 1))
    COMP_LINE=\$line
    COMP_POINT=\${#line}
    COMPREPLY=()
    nospace=false
    local function
    function=\$(complete -p iso-layout | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
    "\$function" iso-layout "\${COMP_WORDS[COMP_CWORD]}" "\${COMP_WORDS[COMP_CWORD - 1]}"
    [ \${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "\${COMPREPLY[@]}" | LC_ALL=C sort
    [ "\$nospace" = false ] || echo '(nospace)'
}
SCRIPT
completions() { bash --norc --noprofile -c '. "$0" && complete_line "$1"' "$work/complete.sh" "$1"; }

registered=$(bash --norc --noprofile -c '. "$0" && complete -p iso-layout' "$work/complete.sh" 2>&1 || true)
if [[ $registered != "complete -F "*" iso-layout" ]]; then
    fail "no completion function is registered for iso-layout: $registered"
    finish ""
fi

# Every option of --help, with "=" where it takes a value.
options=$("$binary" --help | sed -n 's/^ *\(--[a-z-]*=\{0,1\}\).*/\1/p' | LC_ALL=C sort)
[ "$(wc -l <<<"$options")" -ge 8 ] || fail "--help lists too few options to compare with: $options"
expect "iso-layout --" "$(completions 'iso-layout --')" "$options"
expect "iso-layout -" "$(completions 'iso-layout -')" "$options"
expect "iso-layout --n" "$(completions 'iso-layout --n')" $'--names=\n--no-header'
expect "iso-layout --fo (the one offer, no space after its =)" "$(completions 'iso-layout --fo')" \
    $'--format=\n(nospace)'
expect "iso-layout --check (a whole option, a space after it)" \
    "$(completions 'iso-layout --check')" "--check-gaps"

# The words of each choice, as the program's message for a wrong one lists them.
for option in format names order; do
    status=0
    "$binary" "--$option=no-such-word" image.iso >/dev/null 2>err || status=$?
    expect "--$option=no-such-word: status" "$status" 2
    words=$(sed -n "s/^Valid arguments are: //p" err | tr -d "'," | tr ' ' '\n' | LC_ALL=C sort)
    [ -n "$words" ] || fail "--$option=no-such-word names no valid arguments: $(cat err)"
    expect "iso-layout --$option=" "$(completions "iso-layout --$option=")" "$words"
    expect "iso-layout --$option (the value as the next word)" \
        "$(completions "iso-layout --$option ")" "$words"
    expect "iso-layout --no-header --$option=" "$(completions "iso-layout --no-header --$option=")" \
        "$words"
done
expect "iso-layout --names=rock" "$(completions 'iso-layout --names=rock')" rockridge
expect "iso-layout --format=j" "$(completions 'iso-layout --format=j')" json
expect "iso-layout --format=x" "$(completions 'iso-layout --format=x')" ""

# Numbers and the options that end the run take nothing that could be offered.
touch 1.iso 12.iso
for line in 'iso-layout --block=' 'iso-layout --block=1' 'iso-layout --session ' \
    'iso-layout --disc=' 'iso-layout --version '; do
    expect "$line" "$(completions "$line")" ""
done

# Images: any file, by name and not by suffix, and folders to go into.
mkdir -p discs/sub
touch discs/game.cue discs/game.bin discs/notes discs/-odd.iso
expect "iso-layout discs/" "$(completions 'iso-layout discs/')" \
    $'discs/-odd.iso\ndiscs/game.bin\ndiscs/game.cue\ndiscs/notes\ndiscs/sub'
expect "iso-layout --check-gaps discs/g" "$(completions 'iso-layout --check-gaps discs/g')" \
    $'discs/game.bin\ndiscs/game.cue'
expect "iso-layout --format=csv discs/n" "$(completions 'iso-layout --format=csv discs/n')" \
    discs/notes
# After "--" a word that starts with a dash is a file, not an option.
cd discs
expect "iso-layout -- -" "$(completions 'iso-layout -- -')" -odd.iso
expect "iso-layout --no-header -- -" "$(completions 'iso-layout --no-header -- -')" -odd.iso

finish "the completion of iso-layout offers its options, their words and files"
