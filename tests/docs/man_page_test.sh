#!/usr/bin/env bash
# Checks the built manual page: groff renders it without a warning, it has every section a
# reader looks for, and it names every command and option the program's help lists.
# Usage: man_page_test.sh PAGE QUORVANE_CLI     (PAGE: quorvane-cli.1, or .1.gz)
set -uo pipefail
page=$1
cli=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

source_text=$(if [[ $page == *.gz ]]; then zcat "$page"; else cat "$page"; fi) || { echo "FAIL: cannot read $page" >&2; exit 1; }
warnings=$(groff -man -ww -z -Tutf8 <<<"$source_text" 2>&1)
[[ -z $warnings ]] || fail "groff warns: $warnings"
text=$(groff -man -Tutf8 -P-cbou <<<"$source_text" 2>/dev/null)

for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "CONFIGURATION FILE" "CREDENTIAL STORE" \
               ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
    grep -q "^$section\$" <<<"$text" || fail "no section $section"
done
for word in QUORVANE_DEBUG HOME SSL_CERT_FILE config.toml broker_type base_url allow_live \
            '"quorvane"' "$("$cli" --version | cut -d' ' -f2-)"; do
    grep -qF -- "$word" <<<"$text" || fail "the page does not mention $word"
done

# Every sub-command and option of the help texts, at the top and one level down.
help_words() {  # the first word of each line of a help section (Options: or Subcommands:)
    "$cli" "$@" --help | awk -v RS= '/^(Options|Subcommands):/' | sed -n 's/^  \([^ ]*\).*/\1/p'
}
while read -r command; do
    [[ -n $command ]] || continue
    grep -qE "^ +$command( |\$)" <<<"$text" || fail "no entry for the command $command"
    while read -r sub; do
        [[ $sub == -* ]] && continue
        grep -qE "^ +$command $sub( |\$)" <<<"$text" || fail "no entry for the command $command $sub"
    done < <(help_words "$command")
done < <(help_words | grep -v '^-')
while read -r names; do
    for name in ${names//,/ }; do
        grep -qF -- "$name" <<<"$text" || fail "the page does not mention the option $name"
    done
done < <(help_words | grep '^-')

if ((failures)); then
    echo "$failures failure(s) in $page" >&2
    exit 1
fi
echo "man page: all checks passed ($page)"
