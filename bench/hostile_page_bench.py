#!/usr/bin/env python3
"""A hostile quote page against build/morrowdesk (browser host, private home): a site on
127.0.0.1 serves one of the pages below to an "html" quote server, and the bench times

  - `test_server` of the page (the whole extraction), with the process's peak resident size
    during it above its resident size before it (VmHWM, reset through /proc/PID/clear_refs),
  - a `fetch_quotes` run cancelled once the page was served: from `cancel_fetch_quotes` to the
    run's answer,
  - a termination request (SIGTERM) during such a run: from the signal to the process's end,
  - an unattended `--update` of one item on that page: the whole run.

and, with --parse-bench (build/bench/html_parse_bench, built with -DMORROWDESK_BUILD_BENCH=ON),
for the legitimate pages the processor time of the product's parse of the page against a bare
parse of it with the same parser library, and the process's own processor time for `test_server`.

    bench/hostile_page_bench.py build/morrowdesk [--pages nested,unclosed] [--limit 120] \
        [--parse-bench build/bench/html_parse_bench]

Pages: `nested` 100,000 nested <div> (1.1 MB), `deep` 1,000,000 nested <div> (11 MB),
`unclosed` 50,000 <div> never closed (250 KB), `late` 600 nested <div> after 10,000 bytes of
text, `storm` 500 <b a=N> left open in a <p>, then 300,000 <p>x</p> (2.4 MB: the parser copies
the 500 into each paragraph), `storm_small` the same with 100,000 paragraphs (0.8 MB), `dense`
<p>x side by side up to the 32 MiB download cap (the most tree a page of that size builds without
copies), `shallow` (a reference) 1.1 MB of <div><i>a</i></div> side by side, `flat` a legitimate
31 MB page of table rows (as bench/page_memory_bench.py makes it). Every call is given at most
--limit seconds. Limits: a cancelled run answers within 2 s, SIGTERM ends the process within 2 s,
a page nested too deep is refused within 1 s, the parse of a flat page takes at most 1.5 x the
processor time of a bare parse, the storm pages are refused and no page's `test_server` peaks
higher above idle than the flat page's.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from bench_app import App
from page_memory_bench import make_page, reset_peak, status_mb

PRICE = b"<span class=p>12.5</span>"
CAP = 32 * 1024 * 1024  # the download size limit


def storm(paragraphs):
    left_open = b"".join(b"<b a=%d>" % i for i in range(500))
    return b"<p>" + left_open + b"</p>" + b"<p>x</p>" * paragraphs + PRICE


PAGES = {
    "nested": lambda: b"<div>" * 100000 + PRICE + b"</div>" * 100000,
    "deep": lambda: b"<div>" * 1000000 + PRICE + b"</div>" * 1000000,
    "unclosed": lambda: b"<div>" * 50000 + PRICE,
    "late": lambda: b"<p>" + b"x" * 10000 + b"</p>" + b"<div>" * 600 + PRICE + b"</div>" * 600,
    "storm": lambda: storm(300000),
    "storm_small": lambda: storm(100000),
    "dense": lambda: b"<p>x" * ((CAP - 1024) // 4) + PRICE,
    "shallow": lambda: b"<div><i>a</i></div>" * 58000 + PRICE,
    "flat": lambda: flat_page(),
}


# The pages a bare parse gets through in reasonable time (it has no depth limit).
LEGITIMATE = ("shallow", "flat")


def flat_page():
    page = make_page(31 * 1024 * 1024, "html")
    return page.replace(b"<span id='price'>", b"<span id='price' class=p>", 1)


class Site:
    def __init__(self, page):
        self.served = threading.Event()
        site = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)
                site.served.set()

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def close(self):
        self.httpd.shutdown()


def server_record(url):
    return {"name": "hostile", "url": url + "/q/{symbol}", "numberFormat": "en-US",
            "selectorMode": "html", "jsRendered": False,
            "htmlRules": [{"field": "price", "selector": ".p", "regex": None}]}


ITEM = {"id": "3", "symbol": "X", "name": "Hostile", "category": "stock", "serverId": "hostile",
        "color": None, "note": None, "importServerId": None, "importSymbol": None,
        "statisticsServerId": None, "statisticsSymbol": None, "currencyConversionEnabled": False,
        "currencyConversionItemId": None, "isSystem": False}


def start_run(app, server, request_id, limit):
    box = {}

    def go():
        try:
            box["answer"] = app.call("fetch_quotes", {"items": [ITEM], "servers": [server],
                                                      "requestId": request_id}, timeout=limit)
        except Exception as e:  # a run cut off by the process's end
            box["answer"] = repr(e)
        box["at"] = time.perf_counter()

    t = threading.Thread(target=go, daemon=True)
    t.start()
    return t, box


def parse_cpu(parse_bench, page, work, runs):
    """The product's parse against a bare parse of the page, in processor seconds."""
    path = os.path.join(work, "page.html")
    with open(path, "wb") as f:
        f.write(page)
    p = subprocess.run([parse_bench, path, "--runs", str(runs)], capture_output=True, text=True)
    if not p.stdout.strip():
        return {"parse_bench_error": p.stderr.strip()}
    r = json.loads(p.stdout)
    return {"bare_parse_cpu_s": r["bare_parse_cpu_s"],
            "parse_cpu_s": r["document_parse_cpu_s"],
            "parse_refused": r["document_failed"],
            "parse_cpu_ratio": r["cpu_ratio_median"]}


def measure(binary, name, limit, parse_bench=None, runs=3):
    page = PAGES[name]()
    site = Site(page)
    server = server_record(site.url)
    work = tempfile.mkdtemp(prefix="hostile-bench-")
    out = {"page": name, "bytes": len(page)}
    try:
        if parse_bench and name in LEGITIMATE:
            out.update(parse_cpu(parse_bench, page, work, runs))
        app = App(binary, work)
        app.call("prepare_startup_portfolio", {}, timeout=limit)  # as the page does first
        time.sleep(1.0)
        idle = app.resident_mb()
        reset_peak(app.proc.pid)
        c0 = app.cpu_seconds()
        t0 = time.perf_counter()
        try:
            r = app.call("test_server", {"server": server, "symbol": "X"}, timeout=limit)
            out["test_server_s"] = round(time.perf_counter() - t0, 2)
            out["test_server_cpu_s"] = round(app.cpu_seconds() - c0, 2)
            out["test_server_error"] = r.get("error")
        except Exception:
            out["test_server_s"] = f">{limit}"
        out["idle_mb"] = round(idle)
        out["test_server_peak_above_idle_mb"] = round(status_mb(app.proc.pid, "VmHWM") - idle)

        site.served.clear()
        t, box = start_run(app, server, "cancel", limit)
        site.served.wait(limit)
        time.sleep(0.3)  # the parse is under way
        c0 = time.perf_counter()
        app.call("cancel_fetch_quotes", {"requestId": "cancel"})
        t.join(limit)
        # 0: the run had ended before the cancel came.
        out["cancel_to_answer_s"] = (round(max(0.0, box["at"] - c0), 2) if "at" in box
                                     else f">{limit}")

        site.served.clear()
        t, box = start_run(app, server, "term", limit)
        site.served.wait(limit)
        time.sleep(0.3)
        s0 = time.perf_counter()
        app.proc.send_signal(signal.SIGTERM)
        try:
            app.proc.wait(limit)
            out["sigterm_to_exit_s"] = round(time.perf_counter() - s0, 2)
        except subprocess.TimeoutExpired:
            out["sigterm_to_exit_s"] = f">{limit}"
            app.proc.kill()
        app.log.close()

        # The unattended run: the document names the item and its server.
        home = os.path.join(work, "home")
        config = os.path.join(home, "config", "app.morrowdesk.desktop")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "morrowdesk-config.json"), "w") as f:
            json.dump({"quoteServers": [server]}, f)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_STATE_HOME=os.path.join(home, "state"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"))
        doc = os.path.join(work, "book.mwdb")
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(binary)), "resources",
                                 "portfolios", "Sample-Portfolio.mwdb"), doc)
        subprocess.run(["sqlite3", doc, "UPDATE items SET server_id = NULL;"
                        "INSERT INTO items (id, symbol, name, category, server_id) VALUES "
                        "(9999, 'X', 'Hostile', 'stock', 'hostile');"], check=True)
        u0 = time.perf_counter()
        try:
            p = subprocess.run([binary, "--file", doc, "--update"], env=env, capture_output=True,
                               timeout=limit)
            out["update_s"] = round(time.perf_counter() - u0, 2)
            out["update_exit"] = p.returncode
        except subprocess.TimeoutExpired:
            out["update_s"] = f">{limit}"
    finally:
        site.close()
        shutil.rmtree(work, ignore_errors=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--pages",
                    default="nested,deep,unclosed,late,storm,storm_small,dense,shallow,flat")
    ap.add_argument("--limit", type=float, default=120)
    ap.add_argument("--parse-bench", help="build/bench/html_parse_bench")
    ap.add_argument("--runs", type=int, default=3, help="parses of each kind for --parse-bench")
    args = ap.parse_args()
    for name in args.pages.split(","):
        print(json.dumps(measure(args.binary, name, args.limit, args.parse_bench, args.runs)),
              flush=True)


if __name__ == "__main__":
    sys.exit(main())
