#!/usr/bin/env python3
"""The local session (`quorvane-cli session start`) against the same commands without it, each figure
beside its target, all from one run against the bundled simulators:

  order      wall time of `order buy AAPL 1 --yes` (MARKET; both simulators fill it at once, so the
             outcome ends the wait: an accepted, unfilled order waits 2 s more for a final status)
             with the session running (the command as a user types it) and with `--no-session`, on
             the simulated DXtrade platform and the simulated TWS gateway: median and p99. The runs
             without the session come first, while no session runs (the gateway refuses a second
             connection with the session's client id)
  status     `status --session` beside `quorvane-cli --version`
  burst      20 clients at once on the session's socket, each handing over 25 orders in one write
             (hello, then submit requests with client request ids); every order must reach the
             simulator exactly once (its record), the journal must gain one intent/outcome pair for each
             (1,000 lines),
             and the session's peak resident memory (VmHWM) must stay under 40 MB
  watch      median latency of `watch -o json` attached to the session beside `watch --no-session`
             on its own connection, each on a simulated DXtrade platform with the same scenario and
             stamped bids (as in bench/watch_bench.py); then the session's part: its socket read by
             this script beside a WebSocket reader in this script on the simulator's own stream

A figure whose command fails prints "not available" and the command's last error line.

Usage: bench/session_bench.py --cli PATH [--order-runs N] [--plain-runs N] [--seconds S] [--json PATH]
Needs node (with the repository's node_modules), dbus-daemon, gnome-keyring-daemon and secret-tool.
"""

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree for the imports below
sys.path.insert(0, str(Path(__file__).resolve().parent))
from cli_bench import ROOT, Background, PrivateKeyring, build_measure, run_measured, verdict  # noqa: E402
from watch_bench import (LATENCY_RATE, SYMBOLS, WatchRun, memory_kb, percentile, scenario_with,  # noqa: E402
                         simulator_floor, steady_run)

ORDER_TARGET_MS = 50.0
STATUS_TARGET = 2.0          # status --session over --version, at most
BURST_CLIENTS = 20
BURST_ORDERS = 25            # per client
BURST_RSS_TARGET_KB = 40 * 1024
WATCH_TARGET_US = 100.0      # attached watch's median latency over the own connection's, at most
BURST_TIMEOUT = 300.0
SESSION_START_LIMIT = 60.0
STATUS_RUNS = 30

IBKR_SCENARIO = {
    "managed_accounts": ["DU111"],
    "next_valid_id": 500,
    "account_summary": [{"account": "DU111", "tag": "AvailableFunds", "value": "450000", "currency": "USD"}],
    "market_data": {"AAPL": {"bid": 189.1, "ask": 189.12, "last": 189.11}},
    # Filled at once, as the simulated DXtrade platform fills MARKET orders: the outcome then ends
    # the wait (an accepted, unfilled order waits 2 s more for a final status by design).
    "fill_on_place": {"price": 189.12, "delay_ms": 0},
    "contract_details": {
        "AAPL": [{"contract": {"conId": 265598, "symbol": "AAPL", "secType": "STK", "exchange": "SMART",
                               "primaryExchange": "NASDAQ", "currency": "USD", "multiplier": ""},
                  "minTick": 0.01, "longName": "APPLE INC"}]
    },
}
# Enough for every order of the section within a minute; the default (30) would refuse most.
RISK = "\n[risk]\nmax_orders_per_minute = 100000\n"


def last_line(text):
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1][:160] if lines else "(no output)"


def ms_figures(walls):
    ordered = sorted(walls)
    return statistics.median(ordered) * 1000, percentile(ordered, 0.99) * 1000


class Profile:
    """One simulator and its configuration, with the session of that configuration when started."""

    def __init__(self, broker, workdir, env, name, scenario=None):
        self.broker = broker
        self.workdir = Path(workdir)
        self.env = env
        self.name = name
        self.record = self.workdir / f"{name}.record.jsonl"
        self.session = None
        self.session_pid = None
        config = self.workdir / f"{name}.toml"
        if broker == "ibkr":
            scenario_path = self.workdir / f"{name}.scenario.json"
            scenario_path.write_text(json.dumps(scenario or IBKR_SCENARIO))
            self.sim = Background(["node", "sim/tws_gateway.js", str(scenario_path), "--record", str(self.record)],
                                  workdir, f"{name}_sim", stdin_pipe=True)
            config.write_text('[broker]\nbroker_type = "ibkr"\nbase_url = "https://unused.example"\n'
                              f'gateway_address = "127.0.0.1:{self.sim.port}"\n\n[account]\nallow_live = false\n'
                              + RISK)
        else:
            scenario_path = scenario or ROOT / "sim/scenarios/live_dxtrade.json"
            self.sim = Background(["node", "sim/dxtrade_sim.js", "--scenario", str(scenario_path),
                                   "--record", str(self.record)], workdir, f"{name}_sim")
            config.write_text(f'[broker]\nbroker_type = "dxtrade"\nbase_url = "http://127.0.0.1:{self.sim.port}/"\n\n'
                              '[account]\nid = "D1001"\nallow_live = false\n' + RISK)
        self.config = str(config)

    def argv(self, cli, *args):
        return [cli, "--config", self.config, *args]

    def start_session(self, cli):
        """`session start --foreground` as a child of this script; its pid from the started line."""
        self.session_out = open(self.workdir / f"{self.name}.session.out", "w+")
        self.session_err = open(self.workdir / f"{self.name}.session.err", "w+")
        self.session = subprocess.Popen(self.argv(cli, "session", "start", "--foreground", "--idle", "0"),
                                        env=self.env, stdin=subprocess.DEVNULL, stdout=self.session_out,
                                        stderr=self.session_err)
        deadline = time.monotonic() + SESSION_START_LIMIT
        while time.monotonic() < deadline:
            self.session_out.seek(0)
            match = re.search(r"started: .*pid (\d+)", self.session_out.read())
            if match:
                self.session_pid = int(match.group(1))
                return
            if self.session.poll() is not None:
                break
            time.sleep(0.05)
        self.session_err.seek(0)
        raise SystemExit(f"session start ({self.broker}) did not start:\n{self.session_err.read()}")

    def socket_path(self):
        folder = Path(self.env["XDG_RUNTIME_DIR"]) / "quorvane"
        status = subprocess.run(self.argv(self.cli, "session", "status", "-o", "json"), env=self.env,
                                capture_output=True, text=True)
        for entry in json.loads(status.stdout or "[]"):
            if entry.get("pid") == self.session_pid:
                return str(folder / f"{entry['profile']}.sock")
        raise SystemExit(f"session status does not list the session of pid {self.session_pid}:\n{status.stderr}")

    def stop(self, cli):
        if self.session and self.session.poll() is None:
            subprocess.run(self.argv(cli, "session", "stop"), env=self.env, capture_output=True, timeout=30)
            try:
                self.session.wait(10)
            except subprocess.TimeoutExpired:
                self.session.kill()
                self.session.wait()
        self.sim.stop()


# ---- order ----

def order_runs(cli, profile, count, extra, workdir):
    """Wall times of `count` order runs, or the last error line of the first one that failed."""
    walls = []
    for i in range(count):
        out, err = Path(workdir) / "order.out", Path(workdir) / "order.err"
        run = run_measured(profile.argv(cli, "order", "buy", "AAPL", "1", "--yes", *extra),
                           profile.env, str(out), str(err))
        if run.status != 0:
            return None, f"exit {run.status}: {last_line(run.stderr())}"
        walls.append(run.wall)
    attached = "Using the running session" in Path(err).read_text(errors="replace")
    return walls, attached


def print_order(label, figures):
    print(f"  {label}")
    for name, (walls, note), runs in figures:
        if walls is None:
            print(f"    {name:24}: not available ({note})")
            continue
        median, p99 = ms_figures(walls)
        target = ""
        if name.startswith("with the session"):
            target = (f"  (target median <= {ORDER_TARGET_MS:.0f} ms: {verdict(median <= ORDER_TARGET_MS)})"
                      f"  [{'attached' if note else 'connected on its own: not attached'}]")
        print(f"    {name:24}: median {median:9.1f} ms  p99 {p99:9.1f} ms  ({runs} runs){target}")


# ---- the burst on the socket ----

class Wire:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(BURST_TIMEOUT)
        self.sock.connect(path)
        self.rest = b""

    def send(self, *messages):
        self.sock.sendall(b"".join(json.dumps(m, separators=(",", ":")).encode() + b"\n" for m in messages))

    def next(self):
        while b"\n" not in self.rest:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("the session closed the connection")
            self.rest += chunk
        line, _, self.rest = self.rest.partition(b"\n")
        return json.loads(line)


RETRY_SECONDS = 0.02
TOO_MANY = "too many orders are waiting for their outcome"


def burst_client(path, number, results):
    """One client: hello, then BURST_ORDERS submits in one write; waits for every outcome. A submit
    the session refuses because its desk is full is handed over again, with the same client request
    id, 20 ms later (again until the desk takes it)."""
    got = {"submitted": 0, "errors": [], "sent": 0, "outcomes": {}, "repeated": 0, "refused_full": 0,
           "handed_again": 0, "times": {}}
    try:
        wire = Wire(path)
        wire.send({"type": "hello", "version": 1})
        hello = wire.next()
        if hello.get("type") != "hello":
            raise ConnectionError(f"hello answered with {hello}")
        submits = {}
        for k in range(BURST_ORDERS):
            quantity = number * BURST_ORDERS + k + 1  # 1..total: names the order in the simulator's record
            submits[k + 1] = {"type": "submit", "id": k + 1, "client_request_id": f"bench-{number}-{k}",
                              "request": {"action": "place", "symbol": "AAPL", "side": "BUY", "quantity": quantity,
                                          "type": "MARKET", "timeInForce": "DAY"}}
        wire.send(*submits.values())
        retry_at = 0.0
        refused = []  # ids of submits refused for a full desk, to hand over again
        while len(got["outcomes"]) + len(got["errors"]) < BURST_ORDERS:
            if refused:
                wire.sock.settimeout(max(0.001, retry_at - time.monotonic()))
                try:
                    message = wire.next()
                except socket.timeout:
                    wire.send(submits[refused.pop(0)])
                    got["handed_again"] += 1
                    retry_at = time.monotonic() + RETRY_SECONDS
                    continue
                finally:
                    wire.sock.settimeout(BURST_TIMEOUT)
            else:
                message = wire.next()
            kind = message.get("type")
            if kind == "submitted":
                got["submitted"] += 1
                got["repeated"] += bool(message.get("repeated"))
                got["times"][message["ticket"]] = [time.monotonic(), None, None]
            elif kind == "error":
                if message.get("message", "").endswith(TOO_MANY) and message.get("id") in submits:
                    got["refused_full"] += 1
                    if not refused:
                        retry_at = time.monotonic() + RETRY_SECONDS
                    refused.append(message["id"])
                else:
                    got["errors"].append(message.get("message", ""))
            elif kind == "order_sent":
                got["sent"] += 1
                if message.get("ticket") in got["times"]:
                    got["times"][message["ticket"]][1] = time.monotonic()
            elif kind == "order_outcome":
                got["outcomes"][message["ticket"]] = message.get("outcome", {}).get("kind")
                if message.get("ticket") in got["times"]:
                    got["times"][message["ticket"]][2] = time.monotonic()
        wire.sock.close()
    except (OSError, ConnectionError, ValueError) as error:
        got["errors"].append(f"client {number}: {error}")
    results[number] = got


def journal_lines(path, offset):
    if not path.exists():
        return []
    with open(path, "rb") as journal:
        journal.seek(offset)
        return [json.loads(line) for line in journal.read().splitlines() if line.strip()]


def recorded_quantities(profile, offset):
    """Quantities of the orders the simulator took after `offset` bytes of its record."""
    quantities = []
    with open(profile.record, "rb") as record:
        record.seek(offset)
        for line in record.read().splitlines():
            entry = json.loads(line)
            if profile.broker == "dxtrade":
                if entry.get("kind") == "http" and entry.get("path", "").startswith("/api/orders/single"):
                    quantities.append(abs(round(float(json.loads(entry["body"])["quantity"]))))
            elif entry.get("type") == "place_order":
                quantities.append(round(float(entry["order"]["totalQuantity"])))
    return quantities


def burst(profile, journal):
    path = profile.socket_path()
    record_offset = profile.record.stat().st_size
    journal_offset = journal.stat().st_size if journal.exists() else 0
    results = {}
    threads = [threading.Thread(target=burst_client, args=(path, n, results)) for n in range(BURST_CLIENTS)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - started
    time.sleep(0.5)  # the simulator's record of the last requests
    hwm, _ = memory_kb(profile.session_pid)
    total = BURST_CLIENTS * BURST_ORDERS
    errors = [e for got in results.values() for e in got["errors"]]
    outcomes = [kind for got in results.values() for kind in got["outcomes"].values()]
    quantities = recorded_quantities(profile, record_offset)
    once = sorted(quantities) == list(range(1, total + 1))
    lines = journal_lines(journal, journal_offset)
    intents = {line["id"] for line in lines if line.get("kind") == "intent"}
    outcome_ids = [line["id"] for line in lines if line.get("kind") == "outcome"]
    pairs = len(intents & set(outcome_ids))
    journal_ok = (len(intents) == total and len(outcome_ids) == total and pairs == total
                  and len(lines) == 2 * total)
    kinds = {}
    for kind in outcomes:
        kinds[kind] = kinds.get(kind, 0) + 1
    print(f"  {total:,} orders ({BURST_CLIENTS} clients x {BURST_ORDERS}, all at once): "
          f"{seconds:.2f} s to the last outcome, {total / seconds:,.0f} orders/s; outcomes "
          + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items(), key=lambda kv: str(kv[0]))))
    refused_full = sum(got["refused_full"] for got in results.values())
    print(f"  refused for a full order desk and handed over again (same client request id): {refused_full:,}; "
          f"repeated answers: {sum(got['repeated'] for got in results.values())}")
    steps = [t for got in results.values() for t in got["times"].values() if None not in t]
    if steps:
        to_sent = sorted(sent - handed for handed, sent, _ in steps)
        to_outcome = sorted(outcome - sent for _, sent, outcome in steps)
        print(f"  per order: handed over -> sent median {percentile(to_sent, 0.5) * 1000:.1f} ms "
              f"(p99 {percentile(to_sent, 0.99) * 1000:.1f}), sent -> outcome median "
              f"{percentile(to_outcome, 0.5) * 1000:.1f} ms (p99 {percentile(to_outcome, 0.99) * 1000:.1f})")
    if errors:
        print(f"  refused or failed: {len(errors)} (first: {errors[0][:160]})")
    print(f"  reached the simulator : {len(quantities):,} requests, {len(set(quantities)):,} distinct orders  "
          f"(target: each of the {total:,} exactly once: {verdict(once)})")
    print(f"  journal               : {len(intents):,} intents, {len(outcome_ids):,} outcomes, {pairs:,} pairs, "
          f"{len(lines):,} lines  (target {total:,} intent/outcome pairs: {verdict(journal_ok)})")
    print(f"  session peak RSS      : {hwm / 1024:.1f} MB (VmHWM)  (target < {BURST_RSS_TARGET_KB / 1024:.0f} MB: "
          f"{verdict(hwm < BURST_RSS_TARGET_KB)})")
    return {"seconds": seconds, "refused_full": refused_full, "errors": errors[:20], "error_count": len(errors), "outcomes": kinds,
            "recorded": len(quantities), "exactly_once": once, "intents": len(intents),
            "outcome_lines": len(outcome_ids), "pairs": pairs, "vm_hwm_kb": hwm}


# ---- watch ----

class ProfileWatch(WatchRun):
    """`watch -o json` on a profile's configuration (attached, or with --no-session), its output a
    pipe read here; the simulator stays."""

    def __init__(self, cli, profile, name, *extra):
        self.workdir = profile.workdir
        self.broker = profile.broker
        self.record = profile.record
        self.sim = profile.sim
        self.err_path = self.workdir / f"{name}.err"
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(profile.argv(cli, "watch", "-o", "json", *extra, *SYMBOLS), env=profile.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        self.fd = self.proc.stdout.fileno()
        self.rest = b""
        self.status = None

    def stop(self):
        broker, self.broker = self.broker, "none"  # no wait for the simulator's quote totals
        sim, self.sim = self.sim, None
        try:
            if self.proc.poll() is None:
                self.proc.send_signal(15)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and self.proc.poll() is None:
                    if self.read(0.1) is None:
                        break
                try:
                    self.status = self.proc.wait(max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.status = self.proc.wait()
            else:
                self.status = self.proc.returncode
            self.proc.stdout.close()
        finally:
            self.broker, self.sim = broker, sim


def socket_probe(profile, seconds):
    """Stamped quote latencies (ns, sorted) read straight from the session's socket by this script
    (subscribe, then the update lines), and the quote updates per second: the session's part of the
    attached path without watch."""
    wire = Wire(profile.socket_path())
    wire.send({"type": "hello", "version": 1})
    wire.next()
    wire.send({"type": "subscribe", "id": 1, "symbols": SYMBOLS})
    latencies, quotes, last_bid = [], 0, {}
    read_ns = time.monotonic_ns()
    started = time.monotonic()
    measure_from, end = started + 1.0, started + 1.0 + seconds
    while time.monotonic() < end:
        while b"\n" not in wire.rest:
            chunk = wire.sock.recv(1 << 16)
            if not chunk:
                raise SystemExit("the session closed the probe's connection")
            read_ns = time.monotonic_ns()
            wire.rest += chunk
        line, _, wire.rest = wire.rest.partition(b"\n")
        message = json.loads(line)
        if message.get("kind") != "quote" or time.monotonic() < measure_from:
            continue
        quotes += 1
        quote = message["quote"]
        bid, before = quote.get("bid"), last_bid.get(quote.get("symbol"))
        last_bid[quote.get("symbol")] = bid
        if bid is None or bid < 1e9 or bid == before:
            continue
        latencies.append(read_ns - int(bid))
    wire.sock.close()
    latencies.sort()
    return latencies, quotes / seconds


def watch_pair(cli, profile, own_profile, seconds):
    rate = LATENCY_RATE * len(SYMBOLS)
    figures = {}
    # Each on a simulator of its own with the same scenario: the simulator keeps one set of subscribed
    # symbols for all its connections, so that the watch of its own would unsubscribe the session's
    # symbols on its way out.
    for name, extra, where in (("own", ("--no-session",), own_profile), ("attached", (), profile)):
        run = ProfileWatch(cli, where, f"watch_{name}", *extra)
        try:
            figures[name] = steady_run(run, seconds, rate)
        except SystemExit as failure:
            figures[name] = {"failed": str(failure)}
            continue
        if name == "attached" and "Using the running session" not in run.err_path.read_text(errors="replace"):
            figures[name] = {"failed": "watch did not attach to the session"}
    out = {}
    for name, label in (("own", "own connection (--no-session)"), ("attached", "attached to the session")):
        figure = figures.get(name, {"failed": "no run"})
        if "failed" in figure:
            print(f"  {label:30}: not available ({last_line(figure['failed'])})")
            continue
        lat = figure["latencies_ns"]
        out[name] = {"median_us": percentile(lat, 0.5) / 1e3, "p99_us": percentile(lat, 0.99) / 1e3, "lines": len(lat)}
        print(f"  {label:30}: median {out[name]['median_us']:9.1f} us  p99 {out[name]['p99_us']:9.1f} us  "
              f"({len(lat):,} stamped lines)")
    # Where the time goes: the session's socket read by this script, beside a WebSocket reader in
    # this script on the simulator's own stream (watch_bench's simulator floor).
    probe, probe_rate = socket_probe(profile, min(seconds, 10.0))
    floor = simulator_floor(profile.workdir)
    if probe and floor:
        p50, f50 = percentile(probe, 0.5) / 1e3, percentile(floor, 0.5) / 1e3
        print(f"  breakdown: this script reading the session's socket: median {p50:.1f} us "
              f"(p99 {percentile(probe, 0.99) / 1e3:.1f}; {probe_rate:,.0f} quote updates/s); reading the simulator's "
              f"WebSocket itself: median {f50:.1f} us: the session's part {p50 - f50:+.1f} us")
        out["probe_median_us"], out["script_floor_median_us"] = p50, f50
    if "own" in out and "attached" in out:
        added = out["attached"]["median_us"] - out["own"]["median_us"]
        print(f"  the session adds {added:+.1f} us at the median  (target <= +{WATCH_TARGET_US:.0f} us: "
              f"{verdict(added <= WATCH_TARGET_US)})")
        out["added_us"] = added
    return out


# ---- the section ----

PARTS = ["order", "status", "burst", "watch"]

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--order-runs", type=int, default=int(os.environ.get("BENCH_SESSION_ORDER_RUNS", 50)),
                        help="order runs with the session (default $BENCH_SESSION_ORDER_RUNS or 50)")
    parser.add_argument("--plain-runs", type=int, default=int(os.environ.get("BENCH_SESSION_PLAIN_RUNS", 5)),
                        help="order runs with --no-session (default $BENCH_SESSION_PLAIN_RUNS or 5)")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of the watch latency runs")
    parser.add_argument("--json")
    parser.add_argument("parts", nargs="*", metavar="PART", help="order status burst watch (default: all)")
    args = parser.parse_args()
    parts = set(args.parts or PARTS)
    if parts - set(PARTS):
        parser.error(f"unknown part (known: {' '.join(PARTS)})")
    cli = str(Path(args.cli).resolve())
    report = {}
    print("== session: commands attached to the local session vs the same commands on their own ==")
    with tempfile.TemporaryDirectory(prefix="quorvane-session-bench.") as workdir:
        build_measure(workdir)
        runtime = Path(workdir) / "run"
        runtime.mkdir(mode=0o700)
        state = Path(workdir) / "state"
        state.mkdir(mode=0o700)
        keyring = PrivateKeyring()
        profiles = []
        try:
            env = dict(os.environ, **keyring.vars, XDG_RUNTIME_DIR=str(runtime), XDG_STATE_HOME=str(state))
            env.pop("QUORVANE_DEBUG", None)
            journal = state / "quorvane/orders.jsonl"
            dxtrade = Profile("dxtrade", workdir, env, "dxtrade")
            ibkr = Profile("ibkr", workdir, env, "ibkr")
            stamped_scenario = scenario_with(workdir, "stamped", rate=LATENCY_RATE, trades=False, stampBid=True)
            stamped = Profile("dxtrade", workdir, env, "stamped", stamped_scenario)
            stamped_own = Profile("dxtrade", workdir, env, "stamped_own", stamped_scenario)
            profiles = [dxtrade, ibkr, stamped, stamped_own]
            for profile in profiles:
                profile.cli = cli

            if "order" in parts:
                print("order: `order buy AAPL 1 --yes` (MARKET, filled at once by the simulators), wall time")
            orders = {}
            for profile, label in ((dxtrade, "DXtrade"), (ibkr, "IBKR (TWS gateway)")):
                if "order" not in parts:
                    if profile is dxtrade and parts & {"status", "burst"}:
                        profile.start_session(cli)
                    continue
                plain = order_runs(cli, profile, args.plain_runs, ["--no-session"], workdir)
                profile.start_session(cli)
                attached = order_runs(cli, profile, args.order_runs, [], workdir)
                print_order(label, [("without (--no-session)", plain, args.plain_runs),
                                    ("with the session running", attached, args.order_runs)])
                sys.stdout.flush()
                orders[profile.broker] = {
                    name: ([round(w * 1000, 2) for w in walls] if walls else note)
                    for name, (walls, note) in (("plain_ms", plain), ("session_ms", attached))}
            if orders:
                report["order"] = orders
            if "status" in parts:
                report["status"] = status_part(cli, dxtrade, env, workdir)
            if "burst" in parts:
                print(f"burst: {BURST_CLIENTS} clients x {BURST_ORDERS} orders on the DXtrade session's socket")
                report["burst"] = burst(dxtrade, journal)
                sys.stdout.flush()
            if "watch" in parts:
                print(f"watch: `watch -o json {' '.join(SYMBOLS)}`, DXtrade, {LATENCY_RATE * len(SYMBOLS):,} quotes/s, "
                      "bids stamped; frame sent by the simulator -> line read from watch's pipe")
                stamped.start_session(cli)
                report["watch"] = watch_pair(cli, stamped, stamped_own, args.seconds)
        finally:
            for profile in profiles:
                profile.stop(cli)
            keyring.stop()
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=1) + "\n")


def status_part(cli, dxtrade, env, workdir):
    print("status: `status --session` vs `quorvane-cli --version` (DXtrade session)")
    status_walls, version_walls = [], []
    for _ in range(3):
        run_measured([cli, "--version"], env)
    for _ in range(STATUS_RUNS):
        # Alternate the two so that drift of the machine touches both alike.
        run = run_measured(dxtrade.argv(cli, "status", "--session"), env, err_path=str(Path(workdir) / "status.err"))
        if run.status != 0:
            print(f"  status --session        : not available (exit {run.status}: {last_line(run.stderr())})")
            return {"failed": last_line(run.stderr())}
        status_walls.append(run.wall)
        version_walls.append(run_measured([cli, "--version"], env).wall)
    s50, v50 = statistics.median(status_walls) * 1000, statistics.median(version_walls) * 1000
    print(f"  status --session        : median {s50:7.2f} ms  ({STATUS_RUNS} runs)")
    print(f"  quorvane-cli --version  : median {v50:7.2f} ms")
    print(f"  ratio                   : {s50 / v50:.2f}  (target <= {STATUS_TARGET:.0f}: "
          f"{verdict(s50 / v50 <= STATUS_TARGET)})")
    sys.stdout.flush()
    return {"status_ms": s50, "version_ms": v50, "ratio": s50 / v50}


if __name__ == "__main__":
    main()
