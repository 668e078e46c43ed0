#!/usr/bin/env python3
"""The quote update run as a whole process: build/morrowdesk runs headless (browser host), a fake
quote site on 127.0.0.1 answers every page after a fixed latency, and `fetch_quotes` is called
through the bridge for every item of a generated portfolio, against the network limit
ceil(items / 10) x latency (at most ten downloads at once).

    bench/quote_run_bench.py build/morrowdesk build/resources/portfolios/Sample-Portfolio.mwdb \
        [--items 500] [--latency-ms 50] [--runs 3]

Two portfolios are generated with bench/gen_portfolio.py: one whose items are all held (two
buys each, so every stored quote also touches the Total) and one with no bookings. Figures:
the median wall time of the command over the runs, the process's CPU seconds it used, and the
ratio to the limit.
"""
import argparse
import asyncio
import json
import math
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from bench_app import App

HERE = os.path.dirname(os.path.abspath(__file__))


class QuoteSite:
    """A quote site on 127.0.0.1 answering every page after `latency` seconds: one asyncio
    loop in a thread of its own, so a busy machine delays the answers as little as possible."""

    def __init__(self, latency):
        self.latency = latency
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=256))
        self.port = self.server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                path = head.split(b" ", 2)[1]
                await asyncio.sleep(self.latency)
                body = json.dumps({"p": 100 + (hash(path) % 1000) / 100}).encode()
                close = b"connection: close" in head.lower()
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n%s\r\n%s"
                             % (len(body), b"Connection: close\r\n" if close else b"", body))
                await writer.drain()
                if close:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)


def reference_fetch(site_url, items, keep_alive=False):
    """The same pages fetched by curl, ten at a time: what the site and the loopback allow.
    A new connection for each page, or (keep_alive) connections kept from page to page as the
    application keeps them."""
    urls = [f"{site_url}/q/S{n + 1:04d}" for n in range(items)]
    t0 = time.perf_counter()
    subprocess.run(["curl", "-sS", "--no-progress-meter", "--parallel", "--parallel-immediate",
                    "--parallel-max", "10"] + ([] if keep_alive else ["-H", "Connection: close"]) +
                   [a for u in urls for a in ("-o", "/dev/null", u)], check=True)
    return time.perf_counter() - t0


def run_case(binary, base, work, label, items, bookings, latency, runs, site_url, profile):
    portfolio = os.path.join(work, f"{label}.mwdb")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_portfolio.py"), base, portfolio,
                    "--items", str(items), "--days", "30", "--bookings", str(bookings)],
                   check=True)
    server = {"name": "Bench", "url": site_url + "/q/{symbol}", "selectorMode": "jsonPath",
              "jsonPath": {"price": "$.p"}, "numberFormat": "en-US", "jsRendered": False}
    times, cpus = [], []
    for _ in range(runs):
        copy = os.path.join(work, f"{label}-run.mwdb")
        shutil.copyfile(portfolio, copy)
        app = App(binary, tempfile.mkdtemp(dir=work))
        try:
            app.call("open_recent_portfolio", {"filePath": copy})
            app.call("save_server", {"server": server})
            listed = [i for i in app.call("list_items") if re.match(r"S\d{4}$", i["symbol"])]
            for i in listed:
                i["serverId"] = "Bench"
            perf = None
            if profile:
                perf = subprocess.Popen(["perf", "record", "--call-graph", "dwarf,16384", "-o", f"{profile}.{label}", "-p",
                                         str(app.proc.pid)], stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            cpu0, t0 = app.cpu_seconds(), time.perf_counter()
            results = app.call("fetch_quotes", {"items": listed, "servers": [server]})
            times.append(time.perf_counter() - t0)
            if perf:
                perf.send_signal(2)
                perf.wait()
            cpus.append(app.cpu_seconds() - cpu0)
            failed = [r for r in results if r.get("error")]
            if len(results) != len(listed) or failed:
                raise SystemExit(f"{label}: {len(failed)} of {len(results)} quotes failed: "
                                 f"{failed[:1]}")
        finally:
            app.close()
    limit = math.ceil(items / 10) * latency
    wall = statistics.median(times)
    ref = statistics.median(reference_fetch(site_url, items) for _ in range(runs))
    kept = statistics.median(reference_fetch(site_url, items, True) for _ in range(runs))
    print(f"quote run, {items} items, {label:<10} {wall:7.2f} s  cpu {statistics.median(cpus):6.2f} s"
          f" | limit ceil(N/10) x {latency * 1000:.0f} ms = {limit:5.2f} s | ratio {wall / limit:5.2f} x"
          f" | curl, 10 at once: {ref:5.2f} s new connections, {kept:5.2f} s kept"
          f"  (runs: {', '.join(f'{t:.2f}' for t in times)})", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("base")
    p.add_argument("--items", type=int, default=500)
    p.add_argument("--latency-ms", type=float, default=50)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--profile", help="perf record (DWARF call graphs) of each case's last run into PROFILE.<case>")
    a = p.parse_args()
    latency = a.latency_ms / 1000
    site = QuoteSite(latency)
    site_url = site.url()
    work = tempfile.mkdtemp(prefix="morrowdesk-quote-bench-")
    try:
        binary = os.path.abspath(a.binary)
        run_case(binary, a.base, work, "held", a.items, 2 * a.items, latency, a.runs, site_url,
                 a.profile)
        run_case(binary, a.base, work, "not held", a.items, 0, latency, a.runs, site_url, a.profile)
    finally:
        site.stop()
        if not os.environ.get("KEEP_BENCH_FILES"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
