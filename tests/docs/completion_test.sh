#!/usr/bin/env bash
# Checks the scripts `quorvane-cli completion SHELL` prints, by asking each shell for the
# completions of partial command lines; and the command's usage errors.
# Usage: completion_test.sh QUORVANE_CLI
set -uo pipefail
cli=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# No shell, or one we do not know: usage error (status 2), nothing on standard output.
for args in "" "tcsh" "bash zsh"; do
    # shellcheck disable=SC2086
    out=$(HOME=$work "$cli" completion $args 2>"$work/err")
    status=$?
    [[ $status -eq 2 ]] || fail "completion $args: status $status, expected 2"
    [[ -z $out && -s $work/err ]] || fail "completion $args: expected only an error on standard error"
done

# The scripts come from the parser alone: no configuration is read ($HOME is empty).
for shell in bash zsh fish; do
    HOME=$work "$cli" completion "$shell" >"$work/$shell" 2>"$work/err" || fail "completion $shell: status $?"
    [[ -s $work/$shell && ! -s $work/err ]] || fail "completion $shell: empty script or text on standard error"
done

bash "$here/bash_completion_check.sh" "$work/bash" || fail "bash completion"

zsh -n "$work/zsh" || fail "zsh completion does not parse"
# Sourced after compinit, the script registers itself for the program.
zsh -f -c "autoload -Uz compinit && compinit -u -d '$work/zcompdump' && source '$work/zsh' &&
           [[ \${_comps[quorvane-cli]} == _quorvane_cli ]]" || fail "zsh completion does not register"
# Autoloaded from $fpath, asked by an interactive zsh (zsh_complete.zsh).
mkdir -p "$work/zfunctions" "$work/files/configs" && cp "$work/zsh" "$work/zfunctions/_quorvane-cli"
touch "$work/files/config.toml"
zsh_check() {  # zsh_check EXPECTED LINE
    local got expected
    got=$(cd "$work/files" && timeout 30 zsh "$here/zsh_complete.zsh" "$work/zfunctions" "$2" | paste -sd ' ')
    expected=$(tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort | paste -sd ' ')
    [[ $got == "$expected" ]] || fail "zsh: '$2' offered [$got], expected [$expected]"
}
zsh_check "locate lookup"                                   "quorvane-cli lo"
zsh_check "destinations list request accept decline help"  "quorvane-cli locate "
zsh_check "dxtrade ibkr"                                    "quorvane-cli --broker "
zsh_check "dxtrade ibkr"                                    "quorvane-cli --broker="
zsh_check "config.toml configs"                             "quorvane-cli -c "
zsh_check "table csv json"                                  "quorvane-cli order-history -o "
zsh_check "bash zsh fish"                                   "quorvane-cli completion "
zsh_check "request"                                         "quorvane-cli -b ibkr locate re"
zsh_check "-d --destination -h --help"                      "quorvane-cli locate request XYZ 100 -"

fish -n "$work/fish" || fail "fish completion does not parse"
# fish_check EXPECTED LINE: the words fish offers for LINE (descriptions cut off), sorted.
fish_check() {
    local got expected
    got=$(cd "$work/files" && fish -c "source '$work/fish'; complete -C '$2'" | cut -f1 | sort | paste -sd ' ')
    expected=$(tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort | paste -sd ' ')
    [[ $got == "$expected" ]] || fail "fish: '$2' offered [$got], expected [$expected]"
}
fish_check "locate lookup"                                  "quorvane-cli lo"
fish_check "destinations list request accept decline help" "quorvane-cli locate "
fish_check "dxtrade ibkr"                                   "quorvane-cli --broker "
fish_check "config.toml configs/"                           "quorvane-cli -c "
fish_check "table csv json"                                 "quorvane-cli order-history -o "
fish_check ""                                               "quorvane-cli order-history -a "
fish_check "bash zsh fish"                                  "quorvane-cli completion "
fish_check "request"                                        "quorvane-cli -b ibkr locate re"
fish_check ""                                               "quorvane-cli lookup XYZ "

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "completion: all checks passed"
