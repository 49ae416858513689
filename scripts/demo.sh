#!/usr/bin/env bash
# Demo: installs what is missing, builds, and shows the tool at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh plain quorvane-cli >/dev/null
cli=build/cli/quorvane-cli
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT

run() { printf '\n$ quorvane-cli %s\n' "$*"; "$cli" "$@" || printf '(exit status %d)\n' $?; }

run --version
run --help
cp config.example.toml "$demo/config.toml"
run --config "$demo/config.toml" --broker IBKR status
