#!/usr/bin/env zsh
# Prints, one per line and sorted, the completions zsh offers for a partial command line, with the
# completion functions of DIR first in $fpath: an interactive zsh on a pseudo-terminal (zpty) gets
# the line and a Tab; a compadd wrapper prints each candidate it is given.
# Usage: zsh_complete.zsh DIR 'quorvane-cli locate '
zmodload zsh/zpty || exit 2
dir=$1
line=$2
setup=$(mktemp) || exit 2
trap 'rm -f $setup; zpty -d z 2>/dev/null' EXIT
cat >$setup <<SETUP
PROMPT=
fpath=($dir \$fpath)
autoload -Uz compinit && compinit -u -d $dir/.zcompdump
# Enter never runs the line; Tab completes once, then the shell exits.
bindkey '^M' undefined
bindkey '^J' undefined
bindkey '^I' complete-word
comppostfuncs=(exit)
zstyle ':completion:*' insert-tab false
compadd() {
    # Calls that only query or store matches are passed through.
    if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then
        builtin compadd "\$@"
        return \$?
    fi
    typeset -a hits
    builtin compadd -A hits "\$@"
    local hit
    # On a line of its own: the first one would follow the echo of the typed line.
    for hit in \$hits; do echo -E - \$'\\n'"CANDIDATE:\$hit"; done
}
echo ready
SETUP
zpty z zsh -f -i
zpty -w z "source $setup"
repeat 8; do
    zpty -r z out || break
    [[ $out == ready* ]] && break
done
zpty -w z "$line"$'\t'
while zpty -r z out; do print -rn -- $out; done | tr -d '\r' | grep -a '^CANDIDATE:' | sed 's/^CANDIDATE://' | sort -u
