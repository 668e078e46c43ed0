#!/usr/bin/env python3
"""Whole-process figures of build/morrowdesk run headless (browser host) through its bridge:

- start-up: from the launch to the first answer of the bridge (a `get_app_version` call
  repeated until it answers), against the start of a process that does nothing (/bin/true);
- idle resident size: VmRSS a second after that first answer, with no portfolio work;
- `list_all_quotes_grouped` on a large portfolio: the process's peak resident size (VmHWM)
  while a client fetches the answer, against the answer's size (limit: peak <= 3 x answer);
- `list_all_transactions_grouped` on it: the time until the whole answer is read, against
  `sqlite3 -json` printing the same rows from the same file (limit: <= 3 x);
- `get_quote_metrics_grouped` ("1y", the first call of a fresh process, so never from its
  cache) against `sqlite3` counting every item's quotes with their first and last time in one
  pass over the same index (limit: <= 3 x).

    bench/process_bench.py build/morrowdesk [--portfolio /tmp/big.mwdb] [--runs 5]

Without --portfolio only the first two are measured.
"""
import argparse
import contextlib
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.error

from bench_app import App


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def startup(binary, work):
    t0 = time.perf_counter()
    app = App(binary, tempfile.mkdtemp(dir=work), wait_for_banner=False)
    try:
        deadline = time.time() + 30
        while True:
            try:
                app.call("get_app_version", timeout=5)
                break
            except (ConnectionError, urllib.error.URLError):
                if time.time() > deadline:
                    raise SystemExit("no answer within 30 s")
                time.sleep(0.002)
        started = time.perf_counter() - t0
        time.sleep(1)
        return started, status_kb(app.proc.pid, "VmRSS")
    finally:
        app.close()


def reference_start():
    t0 = time.perf_counter()
    subprocess.run(["/bin/true"], check=True)
    return time.perf_counter() - t0


@contextlib.contextmanager
def opened(binary, work, portfolio, name):
    """A fresh process with its own copy of the portfolio open."""
    copy = os.path.join(work, name)
    shutil.copyfile(portfolio, copy)
    app = App(binary, tempfile.mkdtemp(dir=work))
    try:
        app.call("open_recent_portfolio", {"filePath": copy})
        yield app, copy
    finally:
        app.close()
        os.unlink(copy)


def grouped_listing(binary, work, portfolio):
    with opened(binary, work, portfolio, "big-run.mwdb") as (app, _):
        before = status_kb(app.proc.pid, "VmHWM")
        t0 = time.perf_counter()
        size = len(app.call_raw("list_all_quotes_grouped"))
        took = time.perf_counter() - t0
        return before, status_kb(app.proc.pid, "VmHWM"), size, took


def bookings_listing(binary, work, portfolio, runs):
    with opened(binary, work, portfolio, "bookings-run.mwdb") as (app, copy):
        took, ref = [], []
        query = ("SELECT id, item_id, type, strftime('%Y-%m-%dT%H:%M:%SZ', date, 'unixepoch') AS date, "
                 "quantity, price, amount, taxes, notes, mirror_tx_id, recurring_id FROM tx "
                 "ORDER BY item_id, date, id")
        for _ in range(runs):  # in turns, so both see the same load
            t0 = time.perf_counter()
            size = len(app.call_raw("list_all_transactions_grouped"))
            took.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            subprocess.run(["sqlite3", "-json", copy, query], check=True, stdout=subprocess.DEVNULL)
            ref.append(time.perf_counter() - t0)
        return statistics.median(took), statistics.median(ref), size


def metrics_run(binary, work, portfolio):
    with opened(binary, work, portfolio, "metrics-run.mwdb") as (app, copy):
        t0 = time.perf_counter()
        app.call_raw("get_quote_metrics_grouped", {"timeframe": "1y"})
        took = time.perf_counter() - t0
        t0 = time.perf_counter()
        subprocess.run(["sqlite3", copy, "SELECT item_id, count(*), max(timestamp), min(timestamp) "
                        "FROM quote_history GROUP BY item_id"], check=True, stdout=subprocess.DEVNULL)
        return took, time.perf_counter() - t0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("--portfolio")
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    binary = os.path.abspath(a.binary)
    work = tempfile.mkdtemp(prefix="morrowdesk-process-bench-")
    try:
        starts, rss = [], []
        for _ in range(a.runs):
            s, r = startup(binary, work)
            starts.append(s)
            rss.append(r)
        ref = statistics.median(reference_start() for _ in range(a.runs))
        print(f"start-up to the first bridge answer {statistics.median(starts) * 1000:7.1f} ms"
              f" | reference /bin/true {ref * 1000:5.1f} ms  (runs: "
              f"{', '.join(f'{s * 1000:.0f}' for s in starts)} ms)")
        print(f"idle resident size                  {statistics.median(rss) / 1024:7.1f} MB"
              f"  (runs: {', '.join(f'{r / 1024:.1f}' for r in rss)} MB)")
        if a.portfolio:
            for _ in range(max(1, a.runs // 2)):
                before, peak, size, took = grouped_listing(binary, work, a.portfolio)
                print(f"list_all_quotes_grouped peak RSS {peak / 1024:7.0f} MB (before the call "
                      f"{before / 1024:.0f} MB) | answer {size / 1e6:6.1f} MB | ratio "
                      f"{peak * 1024 / size:4.2f} x | {took:5.2f} s", flush=True)
            took, ref, size = bookings_listing(binary, work, a.portfolio, a.runs)
            print(f"list_all_transactions_grouped {took * 1000:7.0f} ms | sqlite3 -json of the same "
                  f"rows {ref * 1000:5.0f} ms | ratio {took / ref:4.2f} x | answer "
                  f"{size / 1e6:5.1f} MB", flush=True)
            pairs = [metrics_run(binary, work, a.portfolio) for _ in range(max(1, a.runs // 2))]
            took = statistics.median(p[0] for p in pairs)
            ref = statistics.median(p[1] for p in pairs)
            print(f"get_quote_metrics_grouped 1y {took * 1000:6.0f} ms | sqlite3 counting the same "
                  f"quotes {ref * 1000:5.0f} ms | ratio {took / ref:4.2f} x", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
