# bash completion for mailhost: commands, their options and setting names.
_mailhost()
{
    local cur prev
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    local globals="--plugin --log --quiet --verbose --version --help"
    local commands="send queue flush sendmail test-mail check login logout dkim configure settings help"
    local settings_verbs="list get set unset"
    local names='"Server Name"|"Server Port"|"Message Expiration"|"Send Mail From"|"Use Send Mailer"|"Authentication Type"|"User Name"|Password|Connections|"Password Command"|"OAuth Provider"|"OAuth Client ID"|"OAuth Client Secret"|"OAuth Device Endpoint"|"OAuth Authorization Endpoint"|"OAuth Token Endpoint"|"OAuth Scope"|"DKIM Domain"|"DKIM Selector"|"DKIM Key"|"DKIM Key File"|"DKIM Second Selector"|"DKIM Second Key"|"DKIM Sign"|"Maximum Message Size"|"Failure Notices"|"Delay Warning"'

    case "$prev" in
        --plugin|--log|--body-file|--attach|--batch|--screenshot)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --to|--from|--cc|--bcc|--subject|--body|--wait)
            return ;;
    esac

    # The command is the first word that is not a global option or its value.
    local i command="" verb=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in
            --plugin|--log) ((i++)) ;;
            -*) ;;
            *)
                if [ -z "$command" ]; then command="${COMP_WORDS[i]}"
                elif [ -z "$verb" ]; then verb="${COMP_WORDS[i]}"; fi ;;
        esac
    done

    local IFS=$'\n'
    case "$command" in
        "")
            COMPREPLY=($(compgen -W "${commands// /$'\n'}"$'\n'"${globals// /$'\n'}" -- "$cur")) ;;
        send)
            COMPREPLY=($(compgen -W "$(printf '%s\n' --to --from --cc --bcc --subject --body --body-file --attach --batch --wait --no-wait $globals)" -- "$cur")) ;;
        queue)
            COMPREPLY=($(compgen -W "$(printf '%s\n' remove --json $globals)" -- "$cur")) ;;
        flush)
            COMPREPLY=($(compgen -W "$(printf '%s\n' --wait $globals)" -- "$cur")) ;;
        sendmail)
            COMPREPLY=($(compgen -W "$(printf '%s\n' -t -i -oi -f -F)" -- "$cur")) ;;
        test-mail)
            COMPREPLY=($(compgen -W "$(printf '%s\n' --to $globals)" -- "$cur")) ;;
        check|logout)
            COMPREPLY=($(compgen -W "$(printf '%s\n' $globals)" -- "$cur")) ;;
        login)
            COMPREPLY=($(compgen -W "$(printf '%s\n' --browser $globals)" -- "$cur")) ;;
        dkim)
            if [ -z "$verb" ]; then
                COMPREPLY=($(compgen -W "$(printf '%s\n' new show check)" -- "$cur"))
            elif [ "$verb" = new ]; then
                COMPREPLY=($(compgen -W "$(printf '%s\n' --selector --ed25519 --replace $globals)" -- "$cur"))
            fi ;;
        configure)
            COMPREPLY=($(compgen -W "$(printf '%s\n' --screenshot $globals)" -- "$cur")) ;;
        help)
            COMPREPLY=($(compgen -W "${commands// /$'\n'}" -- "$cur")) ;;
        settings)
            if [ -z "$verb" ]; then
                COMPREPLY=($(compgen -W "${settings_verbs// /$'\n'}" -- "$cur"))
            elif [ "$verb" != list ] && [ "$prev" = "$verb" ]; then
                # Names hold spaces: offer them quoted, matched without the quotes.
                local name
                COMPREPLY=()
                while IFS= read -r name; do
                    [[ "${name//\"/}" == "${cur//[\"\']/}"* ]] && COMPREPLY+=("$name")
                done < <(printf '%s\n' ${names//|/$'\n'})
            fi ;;
    esac
}
complete -F _mailhost mailhost
