#!/usr/bin/env bash
# Demo of the Interactive Brokers connector: runs the built tool against the simulated TWS gateway
# (sim/tws_gateway.js with sim/scenarios/demo_ibkr.json, a paper account with positions, open orders
# and instrument data). Expects build/cli/quorvane-cli (or the binary named by QUORVANE_CLI);
# scripts/demo.sh builds it and calls this.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${QUORVANE_CLI:-build/cli/quorvane-cli}  # QUORVANE_CLI names another build
if [[ ! -x $cli ]]; then
  echo "demo-ibkr: $cli is missing; build it first (scripts/build.sh plain quorvane-cli)" >&2
  exit 1
fi

demo=$(mktemp -d)
sim_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$demo"
}
trap cleanup EXIT

# The simulator runs until its standard input closes: a FIFO held open on descriptor 3.
mkfifo "$demo/sim.in"
node sim/tws_gateway.js sim/scenarios/demo_ibkr.json --record "$demo/record.jsonl" \
  <"$demo/sim.in" >"$demo/sim.out" 2>"$demo/sim.err" &
sim_pid=$!
exec 3>"$demo/sim.in"

port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^LISTENING \([0-9]*\).*/\1/p' "$demo/sim.out")
  [[ -n $port ]] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "demo-ibkr: the gateway simulator did not start" >&2
  cat "$demo/sim.err" >&2
  exit 1
fi

cat >"$demo/config.toml" <<EOF
[broker]
broker_type = "ibkr"
base_url = "https://unused.example"
gateway_address = "127.0.0.1:$port"

[account]
allow_live = false
EOF

run() {
  printf '\n=== Interactive Brokers: %s ===\n$ quorvane-cli %s\n' "$1" "${*:2}"
  "$cli" --config "$demo/config.toml" "${@:2}" || printf '(exit status %d)\n' $?
}

run "account status" status
run "open positions" positions
run "pending orders" orders
run "accounts" accounts
run "symbol lookup" lookup AAPL
