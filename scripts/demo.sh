#!/usr/bin/env bash
# Demo: installs what is missing, builds, and runs the account reports against the simulated
# DXtrade platform (sim/scenarios/demo_dxtrade.json) with demo credentials in a private keyring,
# then the reports and a lookup against the simulated TWS gateway (scripts/demo-ibkr.sh).
# `scripts/demo.sh tui` opens the full-screen interface instead, against the simulated platform
# with live quotes (sim/scenarios/live_dxtrade.json); q quits.
# Nothing outside a temporary folder is touched; everything started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-reports}
if [[ $mode != reports && $mode != tui ]]; then
    echo "usage: scripts/demo.sh [tui]" >&2
    exit 2
fi
scenario=sim/scenarios/demo_dxtrade.json
[[ $mode == tui ]] && scenario=sim/scenarios/live_dxtrade.json

scripts/install-deps.sh
# QUORVANE_CLI names an already built binary (skips the build).
cli=${QUORVANE_CLI:-}
if [[ -z $cli ]]; then
    echo "Building quorvane-cli..." >&2
    scripts/build.sh plain quorvane-cli >/dev/null
    cli=$root/build/cli/quorvane-cli
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo.XXXXXX")
sim_pid=""
keyring_started=""
cleanup() {
    local status=$?
    set +e
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    [[ -n $keyring_started ]] && eval "$(scripts/private-keyring.sh stop)" >/dev/null 2>&1
    rm -rf "$demo"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A private Secret Service holding the demo login (the tool reads credentials only from there).
eval "$(scripts/private-keyring.sh)"
keyring_started=1
printf 'demo' | secret-tool store --label='quorvane demo username' service quorvane username username target default
printf 'demo-password' | secret-tool store --label='quorvane demo password' service quorvane username password target default

# The simulated platform on a free loopback port.
node sim/dxtrade_sim.js --scenario "$scenario" --record "$demo/record.jsonl" \
    >"$demo/sim.out" 2>"$demo/sim.err" &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$demo/sim.out")
    [[ -n $port ]] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $port ]]; then
    echo "The simulated platform did not start:" >&2
    cat "$demo/sim.err" >&2
    exit 1
fi

cat >"$demo/config.toml" <<EOF
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:$port/"

[account]
id = "D1001"
allow_live = false
EOF

echo "Simulated DXtrade platform at http://127.0.0.1:$port/, paper account D1001." >&2

if [[ $mode == tui ]]; then
    # Diagnostic lines of the session go to a log file of the demo, never onto the screen.
    printf '\n[tui]\nrefresh_ms = 100\ndebug_log = "%s"\n' "$demo/tui.log" >>"$demo/config.toml"
    echo "Opening the full-screen interface (the login takes about 8 seconds; ? shows the keys, q quits)." >&2
    code=0
    "$cli" --config "$demo/config.toml" tui AAPL MSFT NVDA || code=$?
    exit "$code"
fi
echo "Each command logs in and reads the account snapshot (about 8 seconds; they run side by side)." >&2

# The four reports at once; outputs are printed in order afterwards.
commands=(status positions orders accounts)
pids=()
for command in "${commands[@]}"; do
    "$cli" --config "$demo/config.toml" "$command" >"$demo/$command.out" 2>"$demo/$command.err" &
    pids+=($!)
done
failed=0
for i in "${!commands[@]}"; do
    command=${commands[$i]}
    code=0
    wait "${pids[$i]}" || code=$?
    printf '\n$ quorvane-cli %s\n' "$command"
    cat "$demo/$command.out"
    if ((code != 0)); then
        failed=1
        echo "(exit status $code)"
        cat "$demo/$command.err"
    fi
done

# The same reports, and a symbol lookup, through the Interactive Brokers path.
printf '\n=== Interactive Brokers (simulated TWS gateway) ===\n'
QUORVANE_CLI="$cli" scripts/demo-ibkr.sh || failed=1
exit "$failed"
