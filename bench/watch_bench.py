#!/usr/bin/env python3
"""`quorvane-cli watch -o json` against the simulated DXtrade platform, beside the bare Beast read loop
of bench/push_bench (run once here, so that both figures come from the same machine and moment).

  throughput  the simulator quotes 4 symbols as fast as it can (trades off); quote lines per second
              that watch writes into a pipe read by this script, over a window after the first quote,
              and the CPU time (user + system, every thread) watch spends per 100,000 quote lines
  latency     at a moderate rate (1,000 quotes/s) the simulator writes its monotonic clock in every
              quote's bid as the frame leaves it ("stampBid"); each quote line's latency is the time
              this script reads the line minus that stamp. Median and 99th percentile
              Beside it, the floor the simulator sets: a bare WebSocket reader in this script on the
              same stream (no watch), at the same rate
  memory      peak resident memory (VmHWM) of watch during the latency run, after 30 s and at the end
              (BENCH_WATCH_SECONDS, default 600)
  floor       for both brokers (the simulated DXtrade platform and the simulated TWS gateway, 1,000
              quotes/s, the bids stamped), watch's median latency and CPU per quote as ratios to
              bench/watch_floor: one thread reading the same stream and writing the same lines with
              the project's parsers and line writer. The DXtrade figures of watch come from the latency
              run; the floor runs and watch's IBKR run last BENCH_WATCH_SECONDS, at most 60 s

Usage: bench/watch_bench.py --cli PATH --push-bench PATH --floor PATH [--runs N] [--seconds S] [--json PATH]
Needs node (with the repository's node_modules), dbus-daemon, gnome-keyring-daemon and secret-tool.
"""

import argparse
import base64
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree for the import below
sys.path.insert(0, str(Path(__file__).resolve().parent))
from cli_bench import ROOT, Background, PrivateKeyring, verdict  # noqa: E402

SYMBOLS = ["AAPL", "MSFT", "TSLA", "NVDA"]
# Quotes per second per symbol asked of the simulator for the throughput run: far beyond what it can
# send, so it sends as fast as it can (its timer owes at most a quarter second's worth per tick).
FLOOD_RATE = 100_000
THROUGHPUT_WARMUP = 1.0
THROUGHPUT_WINDOW = 10.0
# 4 symbols x 250 = 1,000 quotes per second: one frame of 4 quotes every 4 ms.
LATENCY_RATE = 250
LATENCY_WARMUP = 1.0
FLOOR_SECONDS = 10.0
MEMORY_START = 30.0
DEFAULT_SECONDS = 600

THROUGHPUT_TARGET = 0.3   # watch quote lines/s over the bare loop's messages/s, at least
FLOOR_LATENCY_TARGET = 1.3  # watch median latency over the floor's, at most
FLOOR_CPU_TARGET = 2.0      # watch CPU per quote over the floor's, at most
FLOOR_SECONDS_MAX = 60.0    # length of the floor runs and of watch's IBKR run, at most
# The TWS gateway's ticks per second per symbol: 4 x 250 = 1,000 ticks per second, each one field
# (bid, ask or last) in turn; the bid ticks carry the stamp.
TWS_RATE = 250
# A bid below this is a price, not a stamp (the first ticks of a TWS subscription keep their prices).
STAMP_MIN_NS = 1_000_000_000
LATENCY_TARGET = 3.0      # watch median over the bare loop's median, at most
MEMORY_TARGET_KB = 2048   # peak RSS growth from MEMORY_START to the end, at most

# A stamp this far from the reader's clock is not a stamp (the simulator without stampBid).
STAMP_SANITY_NS = 60 * 1_000_000_000
FIRST_QUOTE_LIMIT = 60.0  # connect with its prescribed waits, then the first quote
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
QUOTE_MARK = b'{"type":"quote",'


# ---- /proc ----

def cpu_seconds(stat_path):
    """utime + stime of a process or thread, in seconds."""
    text = Path(stat_path).read_text()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def thread_cpu(pid):
    """{tid: (name, CPU seconds)} for every thread of the process."""
    threads = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            threads[int(task.name)] = (name, cpu_seconds(task / "stat"))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return threads


def memory_kb(pid):
    """(VmHWM, VmRSS) in KiB."""
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name in ("VmHWM", "VmRSS"):
            values[name] = int(rest.split()[0])
    return values["VmHWM"], values["VmRSS"]


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


# ---- the reference ----

def push_reference(push_bench, runs, workdir):
    """The bare Beast read loop's throughput and latency (medians over runs), the latency at the
    rate of our latency run."""
    out = Path(workdir) / "push_bench.json"
    rate = LATENCY_RATE * len(SYMBOLS)
    done = subprocess.run([push_bench, "--runs", str(runs), "--rate", str(rate), "--seconds", "5",
                           "--json", str(out)], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"push_bench failed:\n{done.stderr}")
    figures = json.loads(out.read_text())
    return {
        "messages_per_second": figures["throughput"]["bare_messages_per_second"]["median"],
        "median_us": figures["latency"]["bare_median_us"]["median"],
        "p99_us": figures["latency"]["bare_p99_us"]["median"],
        "streamer_median_us": figures["latency"]["ours_median_us"]["median"],
        "rate": rate,
        "runs": runs,
    }


# ---- the simulator and watch ----

def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise SystemExit("the simulator closed the push connection")
        data += chunk
    return data


def simulator_floor(workdir):
    """Latencies (ns, sorted) of stamped quotes read by a bare WebSocket client written here, on the
    latency run's stream: what the simulator and this script's wake-ups cost without watch."""
    scenario = scenario_with(workdir, "floor", rate=LATENCY_RATE, trades=False, stampBid=True)
    sim = Background(["node", "sim/dxtrade_sim.js", "--scenario", str(scenario)], workdir, "floor_sim")
    latencies = []
    try:
        sock = socket.create_connection(("127.0.0.1", sim.port), timeout=10)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(f"GET /client/connector HTTP/1.1\r\nHost: 127.0.0.1:{sim.port}\r\nUpgrade: websocket\r\n"
                     f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += read_exactly(sock, 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit(f"the simulator refused the push connection: {head[:80]!r}")
        body = json.dumps({"symbolsToAdd": SYMBOLS}).encode()
        urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{sim.port}/api/marketdata", data=body,
                                                      method="PUT"), timeout=10).read()
        measure_from = time.monotonic() + LATENCY_WARMUP
        end = measure_from + FLOOR_SECONDS
        stamp = re.compile(rb'"bid":(\d+),')
        while time.monotonic() < end:
            # Unmasked server frames: opcode, 7/16/64-bit length, payload.
            first, second = read_exactly(sock, 2)
            read_ns = time.monotonic_ns()
            length = second & 0x7F
            if length == 126:
                length = int.from_bytes(read_exactly(sock, 2), "big")
            elif length == 127:
                length = int.from_bytes(read_exactly(sock, 8), "big")
            payload = read_exactly(sock, length)
            if first & 0x0F == 1 and time.monotonic() >= measure_from:
                latencies.extend(read_ns - int(value) for value in stamp.findall(payload))
        sock.close()
    finally:
        sim.stop()
    latencies.sort()
    return latencies

def scenario_with(workdir, name, **market):
    scenario = json.loads((ROOT / "sim/scenarios/live_dxtrade.json").read_text())
    scenario["marketData"].update(market)
    path = Path(workdir) / f"{name}.json"
    path.write_text(json.dumps(scenario))
    return path


def tws_scenario(workdir, name):
    scenario = {
        "managed_accounts": ["DU111"],
        "next_valid_id": 1,
        "market_data": {s: {"bid": 100.0 + i, "ask": 100.02 + i, "last": 100.01 + i} for i, s in enumerate(SYMBOLS)},
        "market_data_rate": TWS_RATE,
        "market_data_stamp_bid": True,
    }
    path = Path(workdir) / f"{name}.json"
    path.write_text(json.dumps(scenario))
    return path


def start_simulator(broker, scenario, workdir, name, record):
    if broker == "ibkr":
        # The gateway runs until its standard input (control lines) ends: a pipe kept open.
        return Background(["node", "sim/tws_gateway.js", str(scenario), "--record", str(record)], workdir, f"{name}_sim",
                          stdin_pipe=True)
    return Background(["node", "sim/dxtrade_sim.js", "--scenario", str(scenario), "--record", str(record)],
                      workdir, f"{name}_sim")


class WatchRun:
    """One simulator and one `quorvane-cli watch -o json` whose standard output is a pipe read here
    (with `floor`: bench/watch_floor on the same simulator instead of watch)."""

    def __init__(self, cli, keyring, workdir, name, scenario, broker="dxtrade", floor=None):
        self.workdir = Path(workdir)
        self.broker = broker
        self.record = self.workdir / f"{name}.record.jsonl"
        self.sim = start_simulator(broker, scenario, workdir, name, self.record)
        config = self.workdir / f"{name}.toml"
        if broker == "ibkr":
            config.write_text('[broker]\nbroker_type = "ibkr"\nbase_url = "http://unused.invalid/"\n'
                              f'gateway_address = "127.0.0.1:{self.sim.port}"\n')
        else:
            config.write_text(f'[broker]\nbroker_type = "dxtrade"\nbase_url = "http://127.0.0.1:{self.sim.port}/"\n\n'
                              '[account]\nid = "D1001"\nallow_live = false\n')
        env = dict(os.environ, **(keyring.vars if keyring else {}))
        env.pop("QUORVANE_DEBUG", None)
        argv = ([floor, broker, str(self.sim.port), *SYMBOLS] if floor
                else [cli, "--config", str(config), "watch", "-o", "json", *SYMBOLS])
        self.err_path = self.workdir / f"{name}.err"
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        self.fd = self.proc.stdout.fileno()
        self.rest = b""
        self.status = None

    def read(self, timeout):
        """The complete lines that arrived within `timeout` seconds (b"" if none) and the monotonic
        time in ns at which they were read; None at the end of the output."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return b"", time.monotonic_ns()
        chunk = os.read(self.fd, 1 << 20)
        now = time.monotonic_ns()
        if not chunk:
            return None
        data = self.rest + chunk
        cut = data.rfind(b"\n") + 1
        self.rest = data[cut:]
        return data[:cut], now

    def wait_first_quote(self):
        deadline = time.monotonic() + FIRST_QUOTE_LIMIT
        while time.monotonic() < deadline:
            got = self.read(0.5)
            if got is None:
                break
            if QUOTE_MARK in got[0]:
                return
        self.stop()
        raise SystemExit(f"watch wrote no quote within {FIRST_QUOTE_LIMIT:.0f} s:\n{self.err_path.read_text()}")

    def stop(self):
        """Ends watch with SIGTERM (reading its output meanwhile), then the simulator."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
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
        # The simulator records a connection's quote totals when the connection closes.
        deadline = time.monotonic() + 3
        while self.broker == "dxtrade" and time.monotonic() < deadline and self.sent() is None:
            time.sleep(0.05)
        self.sim.stop()

    def sent(self):
        """(quotes sent, quotes skipped, seconds from the subscription to the close) of the push
        connection, from the simulator's record; None before the connection closed."""
        subscribed_ms = None
        if self.broker != "dxtrade" or not self.record.exists():
            return None
        for line in self.record.read_text().splitlines():
            entry = json.loads(line)
            if entry.get("kind") == "market-data" and subscribed_ms is None and entry.get("subscribed"):
                subscribed_ms = entry["t"]
            if entry.get("kind") == "quotes" and subscribed_ms is not None:
                return entry["quotes"], entry["skipped"], (entry["t"] - subscribed_ms) / 1000
        return None


# ---- the runs ----

def throughput_run(cli, keyring, workdir):
    scenario = scenario_with(workdir, "flood", rate=FLOOD_RATE, trades=False)
    run = WatchRun(cli, keyring, workdir, "flood", scenario)
    try:
        run.wait_first_quote()
        warm_until = time.monotonic() + THROUGHPUT_WARMUP
        while time.monotonic() < warm_until:
            if run.read(0.1) is None:
                break
        pid, sim_pid = run.proc.pid, run.sim.proc.pid
        cpu_before, threads_before = cpu_seconds(f"/proc/{pid}/stat"), thread_cpu(pid)
        sim_cpu_before = cpu_seconds(f"/proc/{sim_pid}/stat")
        started = time.monotonic()
        quotes = lines = 0
        while (left := started + THROUGHPUT_WINDOW - time.monotonic()) > 0:
            got = run.read(min(left, 0.5))
            if got is None:
                raise SystemExit(f"watch ended during the throughput run:\n{run.err_path.read_text()}")
            quotes += got[0].count(QUOTE_MARK)
            lines += got[0].count(b"\n")
        seconds = time.monotonic() - started
        cpu = cpu_seconds(f"/proc/{pid}/stat") - cpu_before
        threads_after = thread_cpu(pid)
        sim_cpu = cpu_seconds(f"/proc/{sim_pid}/stat") - sim_cpu_before
    finally:
        run.stop()
    threads = sorted(((name, cpu_now - threads_before.get(tid, (name, 0.0))[1])
                      for tid, (name, cpu_now) in threads_after.items()), key=lambda t: -t[1])
    return {"quotes": quotes, "other_lines": lines - quotes, "seconds": seconds, "cpu_s": cpu,
            "threads_cpu_s": threads, "sim_cpu_s": sim_cpu, "sent": run.sent(), "status": run.status}


def latency_memory_run(cli, keyring, workdir, total_seconds):
    scenario = scenario_with(workdir, "steady", rate=LATENCY_RATE, trades=False, stampBid=True)
    run = WatchRun(cli, keyring, workdir, "steady", scenario)
    latencies = []
    memory_start = memory_end = None
    try:
        run.wait_first_quote()
        first = time.monotonic()
        measure_from = first + LATENCY_WARMUP
        memory_at = first + min(MEMORY_START, total_seconds / 2)
        end = first + total_seconds
        cpu_from = None
        while (now := time.monotonic()) < end:
            if memory_start is None and now >= memory_at:
                memory_start = memory_kb(run.proc.pid)
            if cpu_from is None and now >= measure_from:
                cpu_from = (now, cpu_seconds(f"/proc/{run.proc.pid}/stat"))
            got = run.read(min(end - now, 0.5))
            if got is None:
                raise SystemExit(f"watch ended during the latency run:\n{run.err_path.read_text()}")
            lines, read_ns = got
            if not lines or time.monotonic() < measure_from:
                continue
            for line in lines.splitlines():
                if not line.startswith(QUOTE_MARK):
                    continue
                stamp = json.loads(line)["bid"]
                latency = read_ns - int(stamp)
                if not 0 <= latency < STAMP_SANITY_NS:
                    raise SystemExit(f"a quote's bid is not a send stamp of the simulator: {line[:200]!r}")
                latencies.append(latency)
        memory_end = memory_kb(run.proc.pid)
        if cpu_from is None:
            raise SystemExit("the latency run is shorter than its warm-up: give it more seconds")
        cpu_window = (time.monotonic() - cpu_from[0], cpu_seconds(f"/proc/{run.proc.pid}/stat") - cpu_from[1])
    finally:
        run.stop()
    if not latencies:
        raise SystemExit("no quote lines arrived in the latency run")
    latencies.sort()
    return {"latencies_ns": latencies, "memory_start_kb": memory_start, "memory_end_kb": memory_end,
            "seconds": total_seconds, "sent": run.sent(), "status": run.status,
            "window_s": cpu_window[0], "cpu_s": cpu_window[1], "rate": LATENCY_RATE * len(SYMBOLS)}


def steady_run(run, seconds, rate):
    """Latencies (ns, sorted) of the stamped quote lines of a started run over `seconds` after a
    warm-up, and its CPU over that window. A line counts when its bid is a stamp the symbol's
    previous line did not show (on the TWS stream only bid ticks bring one)."""
    latencies = []
    quotes = 0
    last_bid = {}
    try:
        run.wait_first_quote()
        warm_until = time.monotonic() + LATENCY_WARMUP
        while time.monotonic() < warm_until:
            if run.read(0.1) is None:
                raise SystemExit(f"the run ended during its warm-up:\n{run.err_path.read_text()}")
        stat = f"/proc/{run.proc.pid}/stat"
        cpu_before = cpu_seconds(stat)
        started = time.monotonic()
        end = started + seconds
        while (now := time.monotonic()) < end:
            got = run.read(min(end - now, 0.5))
            if got is None:
                raise SystemExit(f"the run ended early:\n{run.err_path.read_text()}")
            lines, read_ns = got
            for line in lines.splitlines():
                if not line.startswith(QUOTE_MARK):
                    continue
                quotes += 1
                quote = json.loads(line)
                bid, before = quote["bid"], last_bid.get(quote["symbol"])
                last_bid[quote["symbol"]] = bid
                if bid is None or bid < STAMP_MIN_NS or bid == before:
                    continue
                latency = read_ns - int(bid)
                if not 0 <= latency < STAMP_SANITY_NS:
                    raise SystemExit(f"a quote's bid is not a send stamp of the simulator: {line[:200]!r}")
                latencies.append(latency)
        cpu = cpu_seconds(stat) - cpu_before
        window = time.monotonic() - started
    finally:
        run.stop()
    if not latencies:
        raise SystemExit(f"no stamped quote lines arrived:\n{run.err_path.read_text()}")
    latencies.sort()
    return {"latencies_ns": latencies, "cpu_s": cpu, "window_s": window, "quotes": quotes, "rate": rate,
            "status": run.status}


def floor_runs(cli, floor, keyring, workdir, seconds):
    """{broker: {"watch": steady figures or None, "floor": steady figures}}: watch's DXtrade figures
    come from the latency run."""
    dx_scenario = scenario_with(workdir, "floor_dxtrade", rate=LATENCY_RATE, trades=False, stampBid=True)
    tws = tws_scenario(workdir, "floor_ibkr")
    rate = LATENCY_RATE * len(SYMBOLS)
    tws_rate = TWS_RATE * len(SYMBOLS)
    return {
        "dxtrade": {"floor": steady_run(WatchRun(cli, None, workdir, "floor_dx", dx_scenario, floor=floor),
                                        seconds, rate)},
        "ibkr": {"floor": steady_run(WatchRun(cli, None, workdir, "floor_tws", tws, "ibkr", floor=floor),
                                     seconds, tws_rate),
                 "watch": steady_run(WatchRun(cli, keyring, workdir, "watch_tws", tws, "ibkr"), seconds, tws_rate)},
    }


def cpu_us_per_quote(run):
    """CPU per quote the simulator sent (its rate over the window), in microseconds."""
    return run["cpu_s"] / (run["rate"] * run["window_s"]) * 1e6


def print_floor(floors, steady):
    print("floor: bench/watch_floor, one thread reading the same stream and writing the same lines "
          "(the project's parsers and line writer); 1,000 quotes/s, bids stamped")
    figures = {}
    for broker, label in (("dxtrade", "DXtrade"), ("ibkr", "IBKR (TWS gateway)")):
        watch = floors[broker].get("watch") or steady
        floor = floors[broker]["floor"]
        w50, f50 = percentile(watch["latencies_ns"], 0.5) / 1e3, percentile(floor["latencies_ns"], 0.5) / 1e3
        w99, f99 = percentile(watch["latencies_ns"], 0.99) / 1e3, percentile(floor["latencies_ns"], 0.99) / 1e3
        wcpu, fcpu = cpu_us_per_quote(watch), cpu_us_per_quote(floor)
        latency_ratio, cpu_ratio = w50 / f50, wcpu / fcpu
        print(f"  {label}")
        print(f"    median latency        : watch {w50:9.1f} us  floor {f50:9.1f} us  ratio {latency_ratio:.2f}  "
              f"(target <= {FLOOR_LATENCY_TARGET}: {verdict(latency_ratio <= FLOOR_LATENCY_TARGET)})"
              f"  [p99 watch {w99:.1f} us, floor {f99:.1f} us; {len(watch['latencies_ns']):,} and "
              f"{len(floor['latencies_ns']):,} stamped lines]")
        print(f"    CPU per quote         : watch {wcpu:9.2f} us  floor {fcpu:9.2f} us  ratio {cpu_ratio:.2f}  "
              f"(target <= {FLOOR_CPU_TARGET}: {verdict(cpu_ratio <= FLOOR_CPU_TARGET)})"
              f"  [{watch['cpu_s'] / watch['window_s'] * 100:.1f}% and {floor['cpu_s'] / floor['window_s'] * 100:.1f}%"
              f" of one core over {watch['window_s']:.0f} s and {floor['window_s']:.0f} s]")
        figures[broker] = {"watch_median_us": w50, "floor_median_us": f50, "latency_ratio": latency_ratio,
                           "watch_p99_us": w99, "floor_p99_us": f99, "watch_cpu_us_per_quote": wcpu,
                           "floor_cpu_us_per_quote": fcpu, "cpu_ratio": cpu_ratio}
        if watch["status"] not in (0, None):
            print(f"    watch ended with exit status {watch['status']} after SIGTERM (expected 0)")
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--push-bench", required=True)
    parser.add_argument("--floor", required=True, help="bench/watch_floor")
    parser.add_argument("--runs", type=int, default=3, help="runs of push_bench for the reference")
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("BENCH_WATCH_SECONDS", DEFAULT_SECONDS)),
                        help="length of the latency and memory run after the first quote "
                             f"(default $BENCH_WATCH_SECONDS or {DEFAULT_SECONDS})")
    parser.add_argument("--json")
    args = parser.parse_args()
    cli = str(Path(args.cli).resolve())
    floor_bin = str(Path(args.floor).resolve())

    print("== watch: quote lines of quorvane-cli watch -o json vs the bare Beast read loop ==")
    with tempfile.TemporaryDirectory(prefix="quorvane-watch-bench.") as workdir:
        reference = push_reference(args.push_bench, args.runs, workdir)
        floor = simulator_floor(workdir)
        keyring = PrivateKeyring()
        try:
            flood = throughput_run(cli, keyring, workdir)
            sys.stdout.flush()
            steady = latency_memory_run(cli, keyring, workdir, args.seconds)
            sys.stdout.flush()
            floors = floor_runs(cli, floor_bin, keyring, workdir, min(args.seconds, FLOOR_SECONDS_MAX))
        finally:
            keyring.stop()

    bare_rate = reference["messages_per_second"]
    rate = flood["quotes"] / flood["seconds"]
    ratio = rate / bare_rate
    per_100k = flood["cpu_s"] / max(1, flood["quotes"]) * 100_000
    print(f"reference: push_bench, bare Beast read loop (median of {reference['runs']} runs): "
          f"{bare_rate:,.0f} messages/s; latency at {reference['rate']:,} messages/s: "
          f"median {reference['median_us']:.1f} us, p99 {reference['p99_us']:.1f} us "
          f"(push_bench's started streamer: median {reference['streamer_median_us']:.1f} us)")
    print(f"throughput: simulator asked for {FLOOD_RATE:,} quotes/s on each of {len(SYMBOLS)} symbols, "
          f"{flood['seconds']:.1f} s window")
    print(f"  watch quote lines       : {rate:12,.0f} lines/s  ratio to the bare loop {ratio:.3g}  "
          f"(target >= {THROUGHPUT_TARGET}: {verdict(ratio >= THROUGHPUT_TARGET)})")
    received = None
    if flood["sent"]:
        sent, skipped, span = flood["sent"]
        received = sent / span
        print(f"  quotes watch took in    : {received:12,.0f} quotes/s  ratio to the bare loop {received / bare_rate:.2f}"
              f"  (sent by the simulator over the whole connection; {skipped:,} skipped at its 8 MiB send buffer;"
              f" simulator CPU {flood['sim_cpu_s'] / flood['seconds'] * 100:.0f}% of one core in the window)")
    print(f"  CPU of watch            : {per_100k * 1000:12.1f} ms per 100,000 quote lines written"
          + (f", {flood['cpu_s'] / flood['seconds'] / received * 1e8:.1f} ms per 100,000 quotes taken in" if received else "")
          + f" ({flood['cpu_s'] / flood['seconds'] * 100:.0f}% of one core; threads, busiest first: "
          + ", ".join(f"{cpu / flood['seconds'] * 100:.0f}%" for _, cpu in flood["threads_cpu_s"] if cpu > 0)
          + ")")
    lat = steady["latencies_ns"]
    p50, p99 = percentile(lat, 0.50) / 1e3, percentile(lat, 0.99) / 1e3
    latency_ratio = p50 / reference["median_us"]
    print(f"latency: {LATENCY_RATE * len(SYMBOLS):,} quotes/s, {len(lat):,} quote lines, frame sent by the "
          "simulator -> line read from watch's pipe")
    print(f"  watch median            : {p50:12.1f} us   ratio to the bare loop's median {latency_ratio:.2f}  "
          f"(target <= {LATENCY_TARGET}: {verdict(latency_ratio <= LATENCY_TARGET)})")
    print(f"  watch p99               : {p99:12.1f} us   ratio to the bare loop's p99 {p99 / reference['p99_us']:.2f}")
    floor50, floor99 = percentile(floor, 0.50) / 1e3, percentile(floor, 0.99) / 1e3
    print(f"  simulator floor         : {floor50:12.1f} us   p99 {floor99:.1f} us  (a bare WebSocket reader in this "
          f"script on the same stream, {len(floor):,} quotes); watch adds {p50 - floor50:.1f} us at the median")
    start_hwm, start_rss = steady["memory_start_kb"]
    end_hwm, end_rss = steady["memory_end_kb"]
    growth = end_hwm - start_hwm
    print(f"memory: peak RSS (VmHWM) at {LATENCY_RATE * len(SYMBOLS):,} quotes/s, "
          f"{min(MEMORY_START, args.seconds / 2):.0f} s and {args.seconds:.0f} s after the first quote")
    print(f"  start {start_hwm / 1024:.2f} MB (RSS {start_rss / 1024:.2f})  end {end_hwm / 1024:.2f} MB "
          f"(RSS {end_rss / 1024:.2f})  growth {growth / 1024:+.2f} MB  "
          f"(target <= +{MEMORY_TARGET_KB / 1024:.0f} MB: {verdict(growth <= MEMORY_TARGET_KB)})")
    for name, run in (("throughput", flood), ("latency", steady)):
        if run["status"] != 0:
            print(f"  watch ended with exit status {run['status']} after SIGTERM in the {name} run (expected 0)")
    floor_figures = print_floor(floors, steady)

    if args.json:
        Path(args.json).write_text(json.dumps({
            "reference": reference,
            "throughput": {"lines_per_second": rate, "quotes_taken_in_per_second": received, "ratio": ratio, "cpu_ms_per_100k": per_100k * 1000,
                           "window_s": flood["seconds"], "other_lines": flood["other_lines"],
                           "threads_cpu_s": flood["threads_cpu_s"], "simulator": flood["sent"]},
            "latency": {"median_us": p50, "p99_us": p99, "ratio": latency_ratio, "lines": len(lat),
                        "simulator_floor_median_us": floor50, "simulator_floor_p99_us": floor99},
            "memory": {"start_hwm_kb": start_hwm, "end_hwm_kb": end_hwm, "growth_kb": growth,
                       "seconds": args.seconds},
            "floor": floor_figures,
        }, indent=1) + "\n")


if __name__ == "__main__":
    main()
