# bash completion for tavo-box(1). The options are read from `tavo-box --help`,
# so that they stay those of the installed program.

_tavo_box() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --snapshot | --control)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --bind | --discovery-bind | --rtp-bind)
            COMPREPLY=($(compgen -W "0.0.0.0 127.0.0.1" -- "$cur"))
            return ;;
        --decoder)
            COMPREPLY=($(compgen -W "avdec_h264 openh264dec vah264dec" -- "$cur"))
            return ;;
        --max-senders)
            COMPREPLY=($(compgen -W "1 2 3 4" -- "$cur"))
            return ;;
        --video-sink)
            COMPREPLY=($(compgen -W "glimagesink ximagesink xvimagesink" -- "$cur"))
            return ;;
        --port | --discovery-port | --video-port | --audio-port | --name | --serial | --box-version | \
            --latency | --first-call-id | --exit-after-frames | --timeout | --login-timeout | \
            --media-start-timeout | --media-silence-timeout)
            return ;;
    esac
    local options
    options=$("${COMP_WORDS[0]}" --help 2>/dev/null |
        sed -n 's/^ \{1,\}\(-[a-zA-Z], \)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p')
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _tavo_box tavo-box
