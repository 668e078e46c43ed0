#!/usr/bin/env python3
"""Memory of big quote pages in a whole process: build/morrowdesk runs headless (browser host),
a site on 127.0.0.1 serves one quote page of --page-mb megabytes (just under the per-download
cap), and the bench reads the process's resident size around

  - `test_server` of that page (the answer carries the whole page as `rawBody`), and
  - `fetch_quotes` of --items items that all point at such a page (ten downloads at once).

    bench/page_memory_bench.py build/morrowdesk build/resources/portfolios/Sample-Portfolio.mwdb \
        [--page-mb 32.5] [--items 10] [--mode html]

Figures, in MB: the idle resident size before the call, the peak (VmHWM, reset before each call
through /proc/PID/clear_refs) and the resident size a few seconds after the call answered.
Limits: the peak of `test_server` at most 6 x the page above idle, the peak of `fetch_quotes`
at most 1 GB above idle, and the resident size after a run back within a page of idle.
"""
import argparse
import os
import shutil
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from bench_app import App

MB = 1024 * 1024


def make_page(size, mode):
    """An HTML quote page of `size` bytes: the price in a small table near the top, then rows of
    a long table (many small elements: the hardest case for an HTML parser) up to the size."""
    head = (b"<!doctype html><html><head><meta charset='utf-8'><title>Quote</title></head><body>"
            b"<table id='q'><tr><td>Price</td><td>123.45</td></tr>"
            b"<tr><td>Open</td><td>120.00</td></tr></table>"
            b"<span id='price'>123.45</span><table id='filler'>")
    tail = b"</table></body></html>"
    if mode == "json":
        head, tail = b'{"p": 123.45, "rows": [', b'"end"]}'
    row_html = b"<tr><td>2024-01-01</td><td class=v>1.5</td><td>x</td></tr>\n"
    row_json = b'{"d": "2024-01-01", "v": 1.5, "t": "x"},\n'
    row = row_json if mode == "json" else row_html
    n = max(0, (size - len(head) - len(tail)) // len(row))
    body = head + row * n
    body += b" " * (size - len(body) - len(tail)) + tail
    return body


def server_for(mode, url):
    server = {"name": "Big", "url": url + "/q/{symbol}", "numberFormat": "en-US", "regex": "",
              "jsRendered": False}
    if mode == "html":
        server.update(selectorMode="html",
                      htmlRules=[{"field": "price", "selector": "#price", "regex": None}])
    elif mode == "table":
        server.update(selectorMode="table", htmlSelector="#q",
                      tableRules=[{"field": "price", "rowLabel": "Price", "columnIndex": 1}])
    else:
        server.update(selectorMode="jsonPath", jsonPath={"price": "$.p"})
    return server


class PageSite:
    def __init__(self, page, content_type):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def stop(self):
        self.httpd.shutdown()


def status_mb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def settle(pid, seconds=3.0):
    """The resident size once it stopped falling (freed memory may go back a little later)."""
    time.sleep(seconds)
    return status_mb(pid, "VmRSS")


def measure(app, label, call, page_mb):
    pid = app.proc.pid
    idle = settle(pid, 1.0)
    reset_peak(pid)
    t0 = time.perf_counter()
    call()
    took = time.perf_counter() - t0
    peak = status_mb(pid, "VmHWM")
    after = settle(pid)
    print(f"{label:<32} idle {idle:7.1f} MB  peak {peak:7.1f} MB (+{peak - idle:7.1f} MB, "
          f"{(peak - idle) / page_mb:5.1f} x page)  after {after:7.1f} MB "
          f"(+{after - idle:6.1f} MB)  {took:5.1f} s", flush=True)
    return idle, peak, after


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("portfolio", help="a portfolio with items (copied first)")
    p.add_argument("--page-mb", type=float, default=32.5)
    p.add_argument("--items", type=int, default=10)
    p.add_argument("--mode", choices=["html", "table", "json"], default="html")
    a = p.parse_args()
    page = make_page(int(a.page_mb * 1000 * 1000), a.mode)
    page_mb = len(page) / MB
    site = PageSite(page, "application/json" if a.mode == "json" else "text/html; charset=utf-8")
    server = server_for(a.mode, site.url())
    work = tempfile.mkdtemp(prefix="morrowdesk-page-bench-")
    failed = False
    try:
        app = App(os.path.abspath(a.binary), work)
        try:
            copy = os.path.join(work, "bench.mwdb")
            shutil.copyfile(a.portfolio, copy)
            app.call("open_recent_portfolio", {"filePath": copy})
            app.call("save_server", {"server": server})

            def test_server():
                r = app.call("test_server", {"server": server, "symbol": "BIG"})
                if r.get("price") != 123.45 or r.get("bodyLength") != len(page):
                    raise SystemExit(f"test_server: price {r.get('price')}, "
                                     f"bodyLength {r.get('bodyLength')}, error {r.get('error')}")

            idle, peak, after = measure(app, f"test_server, {page_mb:.1f} MB {a.mode}",
                                        test_server, page_mb)
            print(f"  peak above idle {(peak - idle) / page_mb:.1f} x page (limit 6 x)")
            failed |= peak - idle > 6 * page_mb

            # The portfolio's items, repeated when it holds fewer: each entry is one download.
            held = [i for i in app.call("list_items") if not i.get("isSystem")]
            if not held:
                raise SystemExit("the portfolio holds no items")
            items = [dict(held[n % len(held)], serverId="Big") for n in range(a.items)]

            def fetch():
                results = app.call("fetch_quotes", {"items": items, "servers": [server]})
                bad = [r for r in results if r.get("price") != 123.45]
                if len(results) != len(items) or bad:
                    raise SystemExit(f"fetch_quotes: {len(bad)} of {len(results)} failed: "
                                     f"{bad[:1]}")

            idle, peak, after = measure(app, f"fetch_quotes, {a.items} x {page_mb:.1f} MB",
                                        fetch, page_mb)
            print(f"  peak above idle {peak - idle:.0f} MB (limit 1024 MB); "
                  f"left after the run {after - idle:.0f} MB (limit one page, {page_mb:.0f} MB)")
            failed |= peak - idle > 1024 or after - idle > page_mb
        finally:
            app.close()
    finally:
        site.stop()
        if not os.environ.get("KEEP_BENCH_FILES"):
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
