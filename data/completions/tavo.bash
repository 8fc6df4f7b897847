# bash completion for tavo(1). The options of each command are read from
# `tavo COMMAND --help`, so that they stay those of the installed program.

_tavo_options() {
    "$1" "$2" --help 2>/dev/null |
        sed -n 's/^ \{1,\}\(-[a-zA-Z], \)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p'
}

_tavo() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="discover mirror screens audio-devices encoders help"
    local command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --workdir | --timeout | --mode | --screen | --audio | --duration | --fps | --bitrate | --size | --preset)
                ((i++)) ;;
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done

    case $prev in
        --workdir)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        --mode)
            COMPREPLY=($(compgen -W "office video performance" -- "$cur"))
            return ;;
        --preset)
            COMPREPLY=($(compgen -W "ultrafast superfast veryfast faster fast medium slow slower veryslow placebo" -- "$cur"))
            return ;;
        --audio)
            COMPREPLY=($(compgen -W "none -3 -2 -1" -- "$cur"))
            return ;;
        --timeout | --screen | --duration | --fps | --bitrate | --size)
            return ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--workdir --help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi
    if [[ $command == help ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_tavo_options "${COMP_WORDS[0]}" "$command")" -- "$cur"))
    elif [[ $command == mirror ]]; then
        COMPREPLY=($(compgen -A hostname -- "$cur"))
    fi
}
complete -F _tavo tavo
