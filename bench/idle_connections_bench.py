#!/usr/bin/env python3
"""Idle connections to the bridge of build/morrowdesk (browser host, private home), run under
the usual limit of 1,024 descriptors (`ulimit -n 1024`):

  - --idle connections that send nothing are opened, then a `list_items` call (it opens the
    portfolio's files) is timed, and how many of the idle ones the bridge has closed is counted;
  - a request header sent one byte every 0.5 s: the time until the bridge closes the connection.

    bench/idle_connections_bench.py build/morrowdesk [--idle 1100] [--limit 60]

Limits: the call answers as without the idle connections; the slow header is cut off.
"""
import argparse
import json
import resource
import shutil
import socket
import sys
import tempfile
import time

from bench_app import App


def closed(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--idle", type=int, default=1100)
    ap.add_argument("--limit", type=float, default=60)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.idle + 500)), hard))
    work = tempfile.mkdtemp(prefix="idle-bench-")
    app = App(args.binary, work, prefix=("sh", "-c", 'ulimit -n 1024 && exec "$0"'))
    out = {"idle": args.idle}
    try:
        app.call("prepare_startup_portfolio", {})
        t0 = time.perf_counter()
        app.call("list_items", {})
        out["list_items_alone_ms"] = round((time.perf_counter() - t0) * 1000, 1)
        idle = [socket.create_connection(("127.0.0.1", app.port)) for _ in range(args.idle)]
        t0 = time.perf_counter()
        try:
            app.call("list_items", {}, timeout=args.limit)
            out["list_items_beside_idle_ms"] = round((time.perf_counter() - t0) * 1000, 1)
        except Exception as e:
            out["list_items_beside_idle_ms"] = f"failed after {time.perf_counter() - t0:.1f} s: {e}"
        out["idle_closed_by_bridge"] = sum(closed(s) for s in idle)
        for s in idle:
            s.close()

        slow = socket.create_connection(("127.0.0.1", app.port))
        header = (f"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{app.port}\r\n"
                  f"Authorization: Bearer {app.token}\r\nX-Pad: {'a' * 200}\r\n\r\n").encode()
        t0 = time.perf_counter()
        sent = 0
        cut_off = False
        while sent < len(header) and time.perf_counter() - t0 < args.limit:
            try:
                slow.send(header[sent:sent + 1])
            except OSError:
                cut_off = True
                break
            sent += 1
            time.sleep(0.5)
            cut_off = closed(slow)
            if cut_off:
                break
            slow.setblocking(True)
        out["slow_header_closed_after_s"] = (round(time.perf_counter() - t0, 1) if cut_off
                                             else f"not closed in {args.limit} s")
        slow.close()
        print(json.dumps(out), flush=True)
    finally:
        app.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
