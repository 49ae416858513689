#!/usr/bin/env bash
# Sources a bash completion script for quorvane-cli and checks what it offers for a table of
# partial command lines, the way bash calls it: COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT
# set, the registered function called, COMPREPLY read.
# Usage: bash_completion_check.sh SCRIPT
set -uo pipefail
script=$1
# shellcheck source=/dev/null
source "$script" || { echo "FAIL: cannot source $script" >&2; exit 1; }

registration=$(complete -p quorvane-cli 2>/dev/null) || { echo "FAIL: $script registers no completion for quorvane-cli" >&2; exit 1; }
function=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$registration")
[[ -n $function ]] || { echo "FAIL: no completion function in: $registration" >&2; exit 1; }

# A scratch directory with a few files, for the file name completion of --config.
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
mkdir "$files/configs"
touch "$files/config.toml" "$files/other.toml" "$files/configs/a.toml"
cd "$files" || exit 1

failures=0
# check EXPECTED WORD... : completes the last word (bash splits --opt=value into "--opt" "=" "value").
check() {
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" quorvane-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
    expected=$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort | paste -sd ' ')
    if [[ $got != "$expected" ]]; then
        echo "FAIL: '${COMP_WORDS[*]}' offered [$got], expected [$expected]" >&2
        failures=$((failures + 1))
    fi
}

check "locate lookup"                                   quorvane-cli lo
check "orders order-history order"                      quorvane-cli ord
check "destinations list request accept decline help"  quorvane-cli locate ""
check "request"                                         quorvane-cli locate re
check "dxtrade ibkr"                                    quorvane-cli --broker ""
check "ibkr"                                            quorvane-cli -b i
check "ibkr"                                            quorvane-cli --broker = i
check "status"                                          quorvane-cli -b dxtrade st
check "config.toml configs other.toml"                  quorvane-cli -c ""
check "config.toml configs"                             quorvane-cli --config conf
check "config.toml configs"                             quorvane-cli --config = conf
check "configs/a.toml"                                  quorvane-cli -c configs/
check "request"                                         quorvane-cli --config config.toml locate re
check "--config --client-id"                            quorvane-cli --c
check "--version --help --config --broker --client-id"  quorvane-cli --
check "table csv json"                                  quorvane-cli order-history -o ""
check "csv"                                             quorvane-cli order-history -a ACC --output c
check "--account"                                       quorvane-cli order-history --a
check "--destination"                                   quorvane-cli locate request XYZ 100 --d
check "bash zsh fish"                                   quorvane-cli completion ""
check ""                                                quorvane-cli completion bash ""
check "locate lookup"                                   quorvane-cli help lo
check "request"                                         quorvane-cli locate help re
# Values the tool cannot know and words after a complete command offer nothing.
check ""                                                quorvane-cli lookup AAPL ""
check ""                                                quorvane-cli order-history --account ""
check ""                                                quorvane-cli status ""
# Global options belong before the command word.
check ""                                                quorvane-cli status --c

if ((failures)); then
    echo "$failures completion check(s) failed for $script" >&2
    exit 1
fi
echo "bash completion: all checks passed ($script)"
