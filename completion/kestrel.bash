# bash completion of kestrel: actions, options, the -p parameters the
# action takes and their values, and the names of the registered
# connections (read from the data directory's connection.* files; no status
# check, no program run).
#
# Connection names are file names that anyone who may write the data
# directory chooses: they are matched as plain text and handed back quoted
# (printf %q), never passed through anything that expands them (no eval, no
# compgen -W over names).

_kestrel_data_dir() {
    local dir=${KESTREL_DATA_DIR:-${DATA_DIR:-}}
    [[ -n $dir ]] || dir=$HOME/.tarnwick
    printf '%s\n' "$dir"
}

# The word as typed, without its quoting (backslashes, single and double
# quotes), in REPLY.
_kestrel_dequote() {
    local in=$1 out="" c quote="" i
    for ((i = 0; i < ${#in}; i++)); do
        c=${in:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=""; else out+=$c; fi
        elif [[ $c == "\\" ]]; then
            ((i++))
            out+=${in:i:1}
        elif [[ -z $quote && ( $c == "'" || $c == '"' ) ]]; then
            quote=$c
        elif [[ -n $quote && $c == "$quote" ]]; then
            quote=""
        else
            out+=$c
        fi
    done
    REPLY=$out
}

# Adds the fixed words that begin with $1 to COMPREPLY (with $2 before each).
_kestrel_offer() {
    local prefix=$1 before=$2 word
    shift 2
    for word in "$@"; do
        [[ $word == "$prefix"* ]] && COMPREPLY+=("$before$word")
    done
}

# Adds the connection names that begin with the typed word $1, quoted for
# the command line.
_kestrel_offer_connections() {
    local dir file name quoted
    _kestrel_dequote "$1"
    local typed=$REPLY
    dir=$(_kestrel_data_dir)
    for file in "$dir"/connection.*; do
        [[ -f $file && ! -L $file ]] || continue
        name=${file##*/connection.}
        [[ $name == "$typed"* ]] || continue
        printf -v quoted '%q' "$name"
        COMPREPLY+=("$quoted")
    done
}

# The -p parameters of an action ("start all" for start with the name all),
# one table with the program's own (checked by the tests).
_kestrel_parameters() {
    case $1 in
        start) REPLY="name clientpack conn_type thread verify_up reconnect wait" ;;
        "start all") REPLY="reconnect_only as_threads" ;;
        save) REPLY="name clientpack conn_type reconnect" ;;
        run) REPLY="name clientpack conn_type" ;;
        logs) REPLY="lines tail" ;;
        list) REPLY="names verify_state format" ;;
        show) REPLY="verify_state format" ;;
        *) REPLY="" ;;
    esac
}

# The values a -p parameter takes, where they are fixed words.
_kestrel_values() {
    case $1 in
        thread | verify_up | reconnect | reconnect_only | as_threads | tail | verify_state) REPLY="true false" ;;
        conn_type) REPLY="wg-tarnwick wg-native" ;;
        format) REPLY="json table" ;;
        *) REPLY="" ;;
    esac
}

# Completes a -p value: $1 the parameter's name, $2 the value typed so far,
# $3 what goes before each candidate.
_kestrel_complete_value() {
    _kestrel_values "$1"
    local -a values
    read -r -a values <<<"$REPLY"
    _kestrel_offer "$2" "$3" "${values[@]}"
}

_kestrel() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local actions=(inspect start save run logs set-ownership stop delete list show interface-down)
    local options=(-h --help -V --version -c -cp --clientpack -n --name -t --type -f --tail -l --lines
        --log-level --names -p --param)
    COMPREPLY=()

    # The action, and whether the name is "all": the first word that is no
    # option nor an option's value, and the one after it, or -n.
    local i word action="" name=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            -n | --name)
                ((i + 1 < COMP_CWORD)) && name=${COMP_WORDS[i + 1]}
                ((i++))
                ;;
            -c | -cp | --clientpack | -t | --type | -l | --lines | --log-level | -p | --param)
                ((i++))
                ;;
            -*) ;;
            *)
                if [[ -z $action ]]; then
                    action=$word
                elif [[ -z $name ]]; then
                    name=${word%%,*}
                fi
                ;;
        esac
    done
    [[ $action == start && $name == all ]] && action="start all"

    # A -p value split off at "=" (where "=" breaks words): "-p name = value".
    local before=""
    ((COMP_CWORD >= 3)) && before=${COMP_WORDS[COMP_CWORD - 3]}
    if [[ ($before == -p || $before == --param) && $prev == "=" ]]; then
        _kestrel_complete_value "${COMP_WORDS[COMP_CWORD - 2]}" "$cur" ""
        return
    fi
    before=""
    ((COMP_CWORD >= 2)) && before=${COMP_WORDS[COMP_CWORD - 2]}
    if [[ ($before == -p || $before == --param) && $cur == "=" ]]; then
        _kestrel_complete_value "$prev" "" "="
        return
    fi

    case $prev in
        -c | -cp | --clientpack)
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -n | --name | --names)
            _kestrel_offer_connections "$cur"
            return
            ;;
        -t | --type)
            _kestrel_offer "$cur" "" wg-tarnwick wg-native
            return
            ;;
        --log-level)
            _kestrel_offer "$cur" "" DEBUG INFO WARNING ERROR
            return
            ;;
        -l | --lines)
            return
            ;;
        -p | --param)
            if [[ $cur == *=* ]]; then
                _kestrel_complete_value "${cur%%=*}" "${cur#*=}" "${cur%%=*}="
            else
                _kestrel_parameters "$action"
                local -a parameters
                read -r -a parameters <<<"$REPLY"
                _kestrel_offer "$cur" "" "${parameters[@]/%/=}"
                # name= takes its value next: no blank after it.
                compopt -o nospace 2>/dev/null
            fi
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        _kestrel_offer "$cur" "" "${options[@]}"
        return
    fi
    if [[ -z $action ]]; then
        _kestrel_offer "$cur" "" "${actions[@]}"
        return
    fi
    # The connection name after the action, once.
    [[ -n $name ]] && return
    case $action in
        start | stop)
            _kestrel_offer "$cur" "" all
            _kestrel_offer_connections "$cur"
            ;;
        logs | delete | show | interface-down | set-ownership | run)
            _kestrel_offer_connections "$cur"
            ;;
    esac
}

complete -F _kestrel kestrel
