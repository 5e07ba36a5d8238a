# bash completion of iso-layout: its options, the words of those that take a choice, and files.
# The options are written out rather than parsed from --help, so that a completion never runs the
# program; tests/completion_test.sh holds them to what --help and the messages say.

_iso_layout() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
    --format)
        mapfile -t COMPREPLY < <(compgen -W 'tsv csv json' -- "$cur")
        return
        ;;
    --names)
        mapfile -t COMPREPLY < <(compgen -W 'auto iso recorded rockridge joliet' -- "$cur")
        return
        ;;
    --order)
        mapfile -t COMPREPLY < <(compgen -W 'disc tree' -- "$cur")
        return
        ;;
    --block | --session | --disc)
        # A number, which nothing here can guess.
        return
        ;;
    --help | --version)
        return
        ;;
    esac
    # An option with "=" and a word that fits none of the cases above.
    $split && return

    # After "--" every word is an image, even one that starts with a dash.
    local word
    for word in "${words[@]:1:cword-1}"; do
        [[ $word == -- ]] && { _filedir; return; }
    done

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--format= --no-header --names= --order= --block=
            --check-gaps --session= --disc= --help --version' -- "$cur")
        # An option that takes its value after "=" goes on without a space.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
        return
    fi
    # Images are known by their content, not by a suffix, so every file is offered.
    _filedir
} &&
    complete -F _iso_layout iso-layout
