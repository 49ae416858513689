#!/usr/bin/env python3
"""Whole-command benchmarks of quorvane-cli against the bundled simulators.

Sections (each prints its figures beside their reference and target):
  commands  per-command overhead against the simulated DXtrade platform: wall time minus the waits
            the tool prescribes itself (settle, account-switch pause and drain, route pause,
            order-history window), and peak resident memory of every run
  ibkr      `quorvane-cli --broker ibkr status` beside a Node.js script doing the same requests
            with @stoqey/ib against the same simulated gateway
  startup   `quorvane-cli --version` beside a do-nothing program linked with the same shared
            libraries and beside /bin/true
  hostile   peak resident memory of `status` against a server whose login page is an endless body
            or a compression bomb (2 GiB of zeros, gzip), beside a normal `status`
  order     `quorvane-cli order buy AAPL 1 --yes` (a market order the simulated TWS gateway fills at
            once): the time from the journal's intent line to its outcome line (the request sent,
            the fill read from the order stream), and the whole command's wall time

Usage: bench/cli_bench.py --cli PATH [--runs N] [--json PATH] [SECTION...]
Needs node (with the repository's node_modules), dbus-daemon, gnome-keyring-daemon, secret-tool,
gcc and readelf; bench/run installs and builds what is missing.
"""

import argparse
import http.server
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Waits the tool prescribes on a DXtrade connection with the bench scenario: 3 s settle after the
# first ACCOUNTS message, 2 s pause and 2 s drain after the account switch (the configured account
# is the current one, so there is no second handshake), 0.5 s after the route setting (the
# scenario has no user route).
CONNECT_WAITS = 3.0 + 2.0 + 2.0 + 0.5
ORDER_HISTORY_WINDOW = 15.0

DXTRADE_COMMANDS = [
    ("status", ["status"], CONNECT_WAITS),
    ("positions", ["positions"], CONNECT_WAITS),
    ("orders", ["orders"], CONNECT_WAITS),
    ("accounts", ["accounts"], CONNECT_WAITS),
    ("lookup", ["lookup", "AAPL"], CONNECT_WAITS),
    ("locate list", ["locate", "list"], CONNECT_WAITS),
    # The event wait ends with the simulator's quote, pushed as soon as the request arrives.
    ("locate request", ["locate", "request", "TSLA", "100"], CONNECT_WAITS),
    ("order-history", ["order-history"], CONNECT_WAITS + ORDER_HISTORY_WINDOW),
]

MEMORY_TARGET_KB = 15 * 1024
OVERHEAD_TARGET_MS = 30.0
IBKR_TARGET = 0.33
STARTUP_TARGET = 1.2
ORDER_OUTCOME_TARGET_MS = 10.0


# ---- running and measuring ----

class Run:
    def __init__(self, wall, max_rss_kb, status, out_path, err_path, cpu=0.0):
        self.wall = wall
        self.cpu = cpu
        self.max_rss_kb = max_rss_kb
        self.status = status
        self.out_path = out_path
        self.err_path = err_path

    def stderr(self):
        return Path(self.err_path).read_text(errors="replace")


MEASURE = None  # path of the compiled bench/measure.c


def build_measure(workdir):
    global MEASURE
    MEASURE = str(Path(workdir) / "measure")
    subprocess.run(["gcc", "-O2", str(ROOT / "bench/measure.c"), "-o", MEASURE], check=True)


def run_measured(argv, env, out_path=os.devnull, err_path=os.devnull):
    """Runs argv to completion through the measure launcher: wall time from fork to reap, peak RSS
    from the child's rusage."""
    done = subprocess.run([MEASURE, out_path, err_path, *argv], env=env, capture_output=True, text=True,
                          check=True)
    wall_ns, rss_kb, status, cpu_ns = (int(field) for field in done.stdout.split())
    return Run(wall_ns / 1e9, rss_kb, status, out_path, err_path, cpu_ns / 1e9)


def spread(values):
    return min(values), statistics.median(values), max(values)


def fmt_spread(values, scale=1.0, digits=1):
    lo, mid, hi = spread(values)
    return f"{mid * scale:.{digits}f} (min {lo * scale:.{digits}f}, max {hi * scale:.{digits}f})"


def verdict(ok):
    return "met" if ok else "NOT met"


class Background:
    """A helper process that prints "LISTENING <port>" on standard output when ready."""

    def __init__(self, argv, workdir, name, stdin_pipe=False):
        self.out = open(Path(workdir) / f"{name}.out", "w+")
        self.err = open(Path(workdir) / f"{name}.err", "w+")
        self.proc = subprocess.Popen(argv, cwd=ROOT, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.PIPE if stdin_pipe else subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        self.port = None
        while time.monotonic() < deadline:
            self.out.seek(0)
            match = re.search(r"^LISTENING (\d+)", self.out.read(), re.M)
            if match:
                self.port = int(match.group(1))
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        self.err.seek(0)
        raise SystemExit(f"{name} did not start:\n{self.err.read()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class PrivateKeyring:
    """A private D-Bus session bus with gnome-keyring holding the demo login."""

    def __init__(self):
        out = subprocess.run([str(ROOT / "scripts/private-keyring.sh")], check=True, capture_output=True,
                             text=True).stdout
        self.vars = {}
        for line in out.splitlines():
            if line.startswith("export "):
                name, _, value = line[len("export "):].partition("=")
                self.vars[name] = shlex.split(value)[0] if value else ""
        env = dict(os.environ, **self.vars)
        for user, secret in (("username", "demo"), ("password", "demo-password")):
            subprocess.run(["secret-tool", "store", f"--label=quorvane bench {user}", "service", "quorvane",
                            "username", user, "target", "default"], input=secret, text=True, check=True, env=env)

    def stop(self):
        subprocess.run([str(ROOT / "scripts/private-keyring.sh"), "stop"], env=dict(os.environ, **self.vars),
                       capture_output=True)


# ---- sections ----

def section_commands(cli, runs, workdir, report):
    print("== Command overhead against the simulated DXtrade platform ==")
    print("overhead = wall time - the waits the tool prescribes "
          f"({CONNECT_WAITS:.1f} s per connection, +{ORDER_HISTORY_WINDOW:.0f} s for order-history)")
    keyring = PrivateKeyring()
    sim = None
    try:
        sim = Background(["node", "sim/dxtrade_sim.js", "--scenario", "bench/scenarios/dxtrade_commands.json"],
                         workdir, "dxtrade_sim")
        config = Path(workdir) / "dxtrade.toml"
        config.write_text(f'[broker]\nbroker_type = "dxtrade"\nbase_url = "http://127.0.0.1:{sim.port}/"\n\n'
                          '[account]\nid = "D1001"\nallow_live = false\n')
        env = dict(os.environ, **keyring.vars)
        env.pop("QUORVANE_DEBUG", None)
        results = {name: [] for name, _, _ in DXTRADE_COMMANDS}
        # The commands of one round run side by side, started 0.4 s apart: each spends almost all
        # of its time in its prescribed waits, and the stagger keeps their busy moments (start-up,
        # the end of each wait) from meeting on the machine's cores.
        for round_no in range(runs):
            threads = []
            for index, (name, args, waits) in enumerate(DXTRADE_COMMANDS):
                def one(name=name, args=args, waits=waits, index=index):
                    stem = Path(workdir) / f"cmd{round_no}_{index}"
                    run = run_measured([cli, "--config", str(config), *args], env, f"{stem}.out", f"{stem}.err")
                    results[name].append((run, waits))
                threads.append(threading.Thread(target=one))
                threads[-1].start()
                time.sleep(0.4)
            for thread in threads:
                thread.join()
        print(f"{'command':16} {'overhead ms: median (min, max)':32} {'own CPU ms':>10} {'peak RSS MB':>12}   "
              f"(targets: overhead <= {OVERHEAD_TARGET_MS:.0f} ms, RSS < {MEMORY_TARGET_KB / 1024:.0f} MB)")
        all_ok = True
        for name, _, _ in DXTRADE_COMMANDS:
            failed = [run for run, _ in results[name] if run.status != 0]
            if failed:
                raise SystemExit(f"{name} failed (exit {failed[0].status}):\n{failed[0].stderr()}")
            overheads = [run.wall - waits for run, waits in results[name]]
            cpu = [run.cpu for run, _ in results[name]]
            rss = [run.max_rss_kb for run, _ in results[name]]
            ok = statistics.median(overheads) * 1000 <= OVERHEAD_TARGET_MS and max(rss) < MEMORY_TARGET_KB
            all_ok &= ok
            print(f"{name:16} {fmt_spread(overheads, 1000):32} {statistics.median(cpu) * 1000:10.1f} "
                  f"{max(rss) / 1024:12.1f}   {verdict(ok)}")
            report["commands"][name] = {
                "overhead_ms": [round(o * 1000, 2) for o in overheads],
                "cpu_ms": [round(c * 1000, 2) for c in cpu],
                "max_rss_kb": rss,
            }
        print(f"all commands: {verdict(all_ok)}")
        # The reference: what merely starting a program with quorvane-cli's shared libraries costs.
        floor, _ = build_floor_program(cli, workdir)
        floor_times = [run_measured([floor], env).wall for _ in range(20)]
        floor_ms = statistics.median(floor_times) * 1000
        medians = [statistics.median(report["commands"][name]["overhead_ms"]) for name, _, _ in DXTRADE_COMMANDS]
        print(f"reference: loading the same shared libraries in a do-nothing program takes "
              f"{fmt_spread(floor_times, 1000)} ms;")
        print(f"           median overhead / that floor: {min(medians) / floor_ms:.2f} to {max(medians) / floor_ms:.2f}")
        report["commands_floor_ms"] = [round(t * 1000, 2) for t in floor_times]
    finally:
        if sim:
            sim.stop()
        keyring.stop()


def section_ibkr(cli, runs, workdir, report):
    print("== Interactive Brokers status snapshot: quorvane-cli vs @stoqey/ib (Node.js) ==")
    sim = Background(["node", "sim/tws_gateway.js", "sim/scenarios/demo_ibkr.json"], workdir, "tws_gateway",
                     stdin_pipe=True)
    try:
        config = Path(workdir) / "ibkr.toml"
        config.write_text('[broker]\nbroker_type = "ibkr"\nbase_url = "https://unused.example"\n'
                          f'gateway_address = "127.0.0.1:{sim.port}"\n\n[account]\nallow_live = false\n')
        node = subprocess.run(["which", "node"], capture_output=True, text=True, check=True).stdout.strip()
        env = dict(os.environ)
        env.pop("QUORVANE_DEBUG", None)
        ours, theirs, rss = [], [], []
        count = max(runs * 2, 10)
        for i in range(count):
            # Alternate the two so that drift of the machine touches both alike.
            run = run_measured([cli, "--config", str(config), "status"], env, err_path=str(Path(workdir) / "ib.err"))
            if run.status != 0:
                raise SystemExit(f"quorvane-cli status failed:\n{run.stderr()}")
            ours.append(run.wall)
            rss.append(run.max_rss_kb)
            ref = run_measured([node, str(ROOT / "bench/ibkr_status_reference.js"), "127.0.0.1", str(sim.port),
                                str(100 + i)], env, err_path=str(Path(workdir) / "ref.err"))
            if ref.status != 0:
                raise SystemExit(f"the @stoqey/ib script failed:\n{ref.stderr()}")
            theirs.append(ref.wall)
        ratios = [a / b for a, b in zip(ours, theirs)]
        ratio = statistics.median(ours) / statistics.median(theirs)
        print(f"quorvane-cli status : {fmt_spread(ours, 1000)} ms   peak RSS {max(rss) / 1024:.1f} MB")
        print(f"@stoqey/ib script   : {fmt_spread(theirs, 1000)} ms")
        print(f"ratio (ours/script) : {ratio:.3f}  per-pair min {min(ratios):.3f} max {max(ratios):.3f}"
              f"  (target <= {IBKR_TARGET}: {verdict(ratio <= IBKR_TARGET)})")
        report["ibkr"] = {"ours_ms": [round(v * 1000, 2) for v in ours],
                          "reference_ms": [round(v * 1000, 2) for v in theirs], "ratio": ratio,
                          "max_rss_kb": rss}
    finally:
        sim.stop()


def build_floor_program(cli, workdir):
    """A do-nothing program that loads exactly the shared libraries quorvane-cli needs."""
    dynamic = subprocess.run(["readelf", "-d", cli], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    source = Path(workdir) / "floor.c"
    source.write_text("int main(void) { return 0; }\n")
    program = Path(workdir) / "floor"
    subprocess.run(["gcc", "-O2", str(source), "-o", str(program), "-Wl,--no-as-needed",
                    *[f"-l:{lib}" for lib in needed]], check=True)
    return str(program), needed


def section_startup(cli, runs, workdir, report):
    print("== Start-up: quorvane-cli --version ==")
    floor, needed = build_floor_program(cli, workdir)
    env = dict(os.environ)
    programs = [("quorvane-cli --version", [cli, "--version"]),
                ("do-nothing, same shared libraries", [floor]),
                ("/bin/true", ["/bin/true"])]
    times = {name: [] for name, _ in programs}
    rss = {name: [] for name, _ in programs}
    for _ in range(3):  # warm the page cache
        for _, argv in programs:
            run_measured(argv, env)
    for _ in range(max(runs * 10, 30)):
        for name, argv in programs:
            run = run_measured(argv, env)
            times[name].append(run.wall)
            rss[name].append(run.max_rss_kb)
    for name, _ in programs:
        print(f"{name:34}: {fmt_spread(times[name], 1000, 2)} ms   peak RSS {statistics.median(rss[name]) / 1024:.1f} MB")
    ours = statistics.median(times[programs[0][0]])
    base = statistics.median(times[programs[1][0]])
    true = statistics.median(times[programs[2][0]])
    print(f"ratio to the do-nothing program : {ours / base:.3f}  (target <= {STARTUP_TARGET}: "
          f"{verdict(ours / base <= STARTUP_TARGET)})")
    print(f"ratio to /bin/true              : {ours / true:.1f}")
    report["startup"] = {name: [round(t * 1000, 3) for t in times[name]] for name, _ in programs}
    report["startup"]["ratio_floor"] = ours / base
    report["startup"]["ratio_true"] = ours / true


# ---- hostile servers ----

BOMB_BYTES = 2 << 30  # decoded size of the compression bomb


def gzip_bomb(decoded_bytes):
    """gzip of `decoded_bytes` zeros, made in 1 MiB steps (about 2 MB for 2 GiB)."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    parts = [compressor.compress(block) for _ in range(decoded_bytes >> 20)]
    parts.append(compressor.flush())
    return b"".join(parts)


class HostileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    bomb = b""

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            if self.path.startswith("/endless"):
                # No Content-Length, no chunking: the body ends only when the connection does.
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Connection", "close")
                self.end_headers()
                chunk = b"<p>" + b"x" * 65536
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    self.wfile.write(chunk)
            else:
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(self.bomb)))
                self.end_headers()
                self.wfile.write(self.bomb)
        except (BrokenPipeError, ConnectionResetError):
            pass


def section_hostile(cli, runs, workdir, report):
    print("== Peak memory of status against hostile login pages ==")
    HostileHandler.bomb = gzip_bomb(BOMB_BYTES)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HostileHandler)
    server.daemon_threads = True
    server.handle_error = lambda request, address: None  # the client hanging up is the expected end
    threading.Thread(target=server.serve_forever, daemon=True).start()
    keyring = PrivateKeyring()
    sim = None
    try:
        sim = Background(["node", "sim/dxtrade_sim.js", "--scenario", "bench/scenarios/dxtrade_commands.json"],
                         workdir, "dxtrade_sim")
        env = dict(os.environ, **keyring.vars)
        env.pop("QUORVANE_DEBUG", None)
        port = server.server_address[1]
        cases = [
            ("normal status", f"http://127.0.0.1:{sim.port}/", 0),
            ("endless body", f"http://127.0.0.1:{port}/endless", 1),
            (f"gzip bomb ({len(HostileHandler.bomb) / 1e6:.1f} MB -> {BOMB_BYTES >> 30} GiB)",
             f"http://127.0.0.1:{port}/bomb", 1),
        ]
        print(f"{'case':34} {'peak RSS MB: median (min, max)':32} {'wall s':>8}  exit  last line")
        for name, url, expected in cases:
            config = Path(workdir) / "hostile.toml"
            config.write_text(f'[broker]\nbroker_type = "dxtrade"\nbase_url = "{url}"\n\n'
                              '[account]\nid = "D1001"\nallow_live = false\n')
            measured = [run_measured([cli, "--config", str(config), "status"], env,
                                     str(Path(workdir) / "hostile.out"), str(Path(workdir) / "hostile.err"))
                        for _ in range(runs)]
            rss = [run.max_rss_kb / 1024 for run in measured]
            last = (measured[-1].stderr().strip().splitlines() or [""])[-1][:90]
            statuses = sorted({run.status for run in measured})
            print(f"{name:34} {fmt_spread(rss, 1.0):32} {statistics.median(r.wall for r in measured):8.2f}"
                  f"  {','.join(map(str, statuses)):4}  {last}")
            if statuses != [expected]:
                print(f"  unexpected exit status (expected {expected})")
            report.setdefault("hostile", {})[name] = {"max_rss_mb": rss, "wall_s": [r.wall for r in measured],
                                                      "status": statuses}
    finally:
        server.shutdown()
        if sim:
            sim.stop()
        keyring.stop()


def journal_ms(text):
    """Milliseconds since the epoch of a journal line's time, "YYYY-MM-DDTHH:MM:SS.mmmZ"."""
    import datetime
    stamp = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    return stamp.timestamp() * 1000.0


def section_order(cli, runs, workdir, report):
    print("== Order: intent -> outcome on the simulated TWS gateway (order buy ... --yes) ==")
    scenario = Path(workdir) / "order_ibkr.json"
    scenario.write_text(json.dumps({
        "managed_accounts": ["DU111"], "next_valid_id": 500,
        "account_summary": [{"account": "DU111", "tag": "AvailableFunds", "value": "45000", "currency": "USD"}],
        "market_data": {"AAPL": {"bid": 187.1, "ask": 187.2, "last": 187.15}},
        # Filled as soon as it is placed: the outcome is final at the gateway's first answer.
        "fill_on_place": {"price": 187.2},
    }))
    sim = Background(["node", "sim/tws_gateway.js", str(scenario)], workdir, "tws_gateway_order", stdin_pipe=True)
    try:
        state = Path(workdir) / "order_state"
        state.mkdir(exist_ok=True)
        journal = state / "quorvane" / "orders.jsonl"
        env = dict(os.environ, XDG_STATE_HOME=str(state), DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/no-bus")
        env.pop("QUORVANE_DEBUG", None)
        walls = []
        count = max(runs * 4, 12)
        for i in range(count):
            config = Path(workdir) / "order_ibkr.toml"
            config.write_text('[broker]\nbroker_type = "ibkr"\nbase_url = "https://unused.example"\n'
                              f'gateway_address = "127.0.0.1:{sim.port}"\nclient_id = {200 + i}\n\n'
                              '[account]\nallow_live = false\n')
            run = run_measured([cli, "--config", str(config), "order", "buy", "AAPL", "1", "--yes"], env,
                               err_path=str(Path(workdir) / "order.err"))
            if run.status != 0:
                raise SystemExit(f"quorvane-cli order buy failed:\n{run.stderr()}")
            walls.append(run.wall)
        intents, outcomes = {}, {}
        for line in journal.read_text().splitlines():
            entry = json.loads(line)
            (intents if entry["kind"] == "intent" else outcomes)[entry["id"]] = journal_ms(entry["time"])
        phases = [outcomes[i] - intents[i] for i in intents if i in outcomes]
        if len(phases) != count:
            raise SystemExit(f"{count} orders, {len(phases)} with an outcome in the journal")
        median = statistics.median(phases)
        print(f"intent -> outcome   : {fmt_spread(phases, 1, 0)} ms  (journal times, 1 ms resolution;"
              f" target median <= {ORDER_OUTCOME_TARGET_MS:.0f} ms: {verdict(median <= ORDER_OUTCOME_TARGET_MS)})")
        print(f"whole command       : {fmt_spread(walls, 1000)} ms")
        report["order"] = {"intent_to_outcome_ms": phases, "wall_ms": [round(v * 1000, 2) for v in walls]}
    finally:
        sim.stop()


SECTIONS = {"commands": section_commands, "ibkr": section_ibkr, "startup": section_startup,
            "hostile": section_hostile, "order": section_order}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--json")
    parser.add_argument("sections", nargs="*", metavar="SECTION", help=" ".join(SECTIONS))
    args = parser.parse_args()
    for name in args.sections:
        if name not in SECTIONS:
            parser.error(f"unknown section {name!r} (known: {', '.join(SECTIONS)})")
    cli = str(Path(args.cli).resolve())
    report = {"commands": {}}
    with tempfile.TemporaryDirectory(prefix="quorvane-bench.") as workdir:
        build_measure(workdir)
        for name in args.sections or list(SECTIONS):
            SECTIONS[name](cli, args.runs, workdir, report)
            sys.stdout.flush()
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=1) + "\n")


if __name__ == "__main__":
    main()
