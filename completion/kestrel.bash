# bash completion of kestrel: actions, options, -p parameter names and the
# names of the registered connections (read from the data directory's
# connection.* files; no status check, no program run).

_kestrel_data_dir() {
    local dir=${KESTREL_DATA_DIR:-${DATA_DIR:-}}
    [[ -n $dir ]] || dir=$HOME/.tarnwick
    printf '%s\n' "$dir"
}

_kestrel_connections() {
    local dir file
    dir=$(_kestrel_data_dir)
    for file in "$dir"/connection.*; do
        [[ -f $file && ! -L $file ]] || continue
        printf '%s\n' "${file##*/connection.}"
    done
}

_kestrel() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local actions=(inspect start save run logs set-ownership stop delete list show interface-down)
    local options=(-h --help -V --version -c -cp --clientpack -n --name -t --type -f --tail -l --lines
        --log-level --names -p --param)
    local params=(verify_up= thread= reconnect= reconnect_only= as_threads= verify_state= wait= format=)
    # Candidates are passed one per line: names may hold blanks.
    local IFS=$'\n'
    COMPREPLY=()

    case $prev in
        -c | -cp | --clientpack)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -n | --name | --names)
            COMPREPLY=($(compgen -W "$(_kestrel_connections)" -- "$cur"))
            return
            ;;
        -t | --type)
            COMPREPLY=($(compgen -W $'wg-tarnwick\nwg-native' -- "$cur"))
            return
            ;;
        --log-level)
            COMPREPLY=($(compgen -W $'DEBUG\nINFO\nWARNING\nERROR' -- "$cur"))
            return
            ;;
        -l | --lines)
            return
            ;;
        -p | --param)
            case $cur in
                reconnect=* | reconnect_only=* | verify_up=* | thread=* | as_threads=* | verify_state=*)
                    COMPREPLY=($(compgen -P "${cur%%=*}=" -W $'true\nfalse' -- "${cur#*=}"))
                    ;;
                format=*)
                    COMPREPLY=($(compgen -P "format=" -W $'json\ntable' -- "${cur#*=}"))
                    ;;
                *)
                    COMPREPLY=($(compgen -W "$(printf '%s\n' "${params[@]}")" -- "$cur"))
                    # name= takes its value next: no blank after it.
                    compopt -o nospace 2>/dev/null
                    ;;
            esac
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(printf '%s\n' "${options[@]}")" -- "$cur"))
        return
    fi

    # The first word that is no option nor an option's value is the action;
    # the one after it the connection name (or "all").
    local i word action=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            -c | -cp | --clientpack | -n | --name | -t | --type | -l | --lines | --log-level | -p | --param)
                ((i++))
                ;;
            -*) ;;
            *)
                action=$word
                break
                ;;
        esac
    done

    if [[ -z $action ]]; then
        COMPREPLY=($(compgen -W "$(printf '%s\n' "${actions[@]}")" -- "$cur"))
        return
    fi
    case $action in
        start | stop)
            COMPREPLY=($(compgen -W "all"$'\n'"$(_kestrel_connections)" -- "$cur"))
            ;;
        logs | delete | show | interface-down | set-ownership | run)
            COMPREPLY=($(compgen -W "$(_kestrel_connections)" -- "$cur"))
            ;;
    esac
}

complete -F _kestrel kestrel
