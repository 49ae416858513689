#!/usr/bin/python3
"""CPU of `quorvane-cli tui` on a pseudo-terminal against the simulated TWS gateway.

  idle   the gateway sends nothing after the first quotes: CPU over 30 s (target < 1 % of a core)
  busy   10 symbols x 100 ticks/s = 1,000 quotes/s with refresh_ms 100 (target < 10 % of a core)

CPU is the interface process's user + system time (/proc/PID/stat) over the window, divided by the
window. The terminal's output is read (and dropped) all the time, as a terminal would.
Usage: tui_bench.py --cli PATH [--idle-seconds N] [--busy-seconds N]
"""
import argparse
import json
import os
import pty
import re
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")
SYMBOLS = ["S%02d" % i for i in range(10)]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def start_gateway(folder, rate):
    scenario = {
        "managed_accounts": ["DU111"],
        "next_valid_id": 1,
        "market_data": {s: {"bid": 100.0 + i, "ask": 100.02 + i, "last": 100.01 + i} for i, s in enumerate(SYMBOLS)},
        "market_data_rate": rate,
    }
    path = os.path.join(folder, f"scenario-{rate}.json")
    with open(path, "w") as f:
        json.dump(scenario, f)
    sim = subprocess.Popen(["node", os.path.join(SOURCE, "sim/tws_gateway.js"), path], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    line = sim.stdout.readline()
    port = int(re.match(r"LISTENING (\d+)", line).group(1))
    return sim, port


def measure(cli, folder, rate, seconds, refresh_ms):
    sim, port = start_gateway(folder, rate)
    config = os.path.join(folder, f"config-{rate}.toml")
    with open(config, "w") as f:
        f.write(f'[broker]\nbroker_type = "ibkr"\nbase_url = "http://unused.invalid/"\n'
                f'gateway_address = "127.0.0.1:{port}"\n[tui]\nrefresh_ms = {refresh_ms}\n')
    pid, master = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.environ["LINES"], os.environ["COLUMNS"] = "30", "100"
        os.execv(cli, [cli, "-c", config, "tui"] + SYMBOLS)
    received = [0]

    def drain():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            received[0] += len(data)

    threading.Thread(target=drain, daemon=True).start()
    try:
        time.sleep(5)  # connect and first picture
        start_cpu, start = cpu_seconds(pid), time.monotonic()
        start_bytes = received[0]
        time.sleep(seconds)
        used, elapsed = cpu_seconds(pid) - start_cpu, time.monotonic() - start
        screen_bytes = received[0] - start_bytes
    finally:
        os.kill(pid, 15)
        os.waitpid(pid, 0)
        os.close(master)
        sim.kill()
        sim.wait()
    return 100.0 * used / elapsed, screen_bytes / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--busy-seconds", type=float, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        print("== tui: CPU of the full-screen interface (10 symbols, 100x30 terminal) ==")
        idle, idle_bytes = measure(args.cli, folder, 0, args.idle_seconds, 100)
        print(f"idle {args.idle_seconds:.0f} s, nothing sent       : {idle:6.2f} % of a core  "
              f"{idle_bytes:8.0f} B/s to the terminal  (target < 1 %: {'met' if idle < 1 else 'NOT met'})")
        busy, busy_bytes = measure(args.cli, folder, 100, args.busy_seconds, 100)
        print(f"1,000 quotes/s, refresh_ms 100 : {busy:6.2f} % of a core  "
              f"{busy_bytes:8.0f} B/s to the terminal  (target < 10 %: {'met' if busy < 10 else 'NOT met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
