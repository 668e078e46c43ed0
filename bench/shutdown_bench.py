#!/usr/bin/env python3
"""Exit time of build/morrowdesk (browser host) after SIGTERM while a download runs: a
`test_server` call against a server on 127.0.0.1 that takes the request and never answers (the
download's own time limit is 20 s). Beside it, the exit time after SIGTERM of an idle process.
Also tells whether the caller of the download got an answer.

    bench/shutdown_bench.py build/morrowdesk [--runs 5]

Then the exit time and code after SIGTERM while another program holds a lock on the open
document (an unsaved booking, no page open).

Limit: exit <= 2 s after the signal, and the caller answered; with the document held, exit
<= 5 s with code 1 (the booking stays in the working copy).
"""
import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import tempfile
import threading
import time

from bench_app import App


class SilentServer:
    """Accepts connections and reads what comes, never answering."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.requested = threading.Event()
        self.conns = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            conn.recv(65536)
            self.requested.set()

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def exit_after_term(app):
    t0 = time.perf_counter()
    app.proc.send_signal(signal.SIGTERM)
    app.proc.wait(60)
    return time.perf_counter() - t0


def during_download(binary, work):
    server = SilentServer()
    app = App(binary, tempfile.mkdtemp(dir=work))
    answer = {}

    def call():
        quote_server = {"name": "silent", "url": f"http://127.0.0.1:{server.port}/q/{{symbol}}",
                        "numberFormat": "", "jsRendered": False,
                        "selectorMode": "jsonPath", "jsonPath": {"price": "$.p"}}
        try:
            answer["body"] = app.call_raw("test_server", {"server": quote_server,
                                                           "symbol": "ACME"}, timeout=60)
        except Exception as e:  # a 400 answer is an answer too
            answer["error"] = getattr(e, "read", lambda: str(e).encode())()

    t = threading.Thread(target=call)
    t.start()
    if not server.requested.wait(30):
        raise SystemExit("the download never reached the server")
    took = exit_after_term(app)
    t.join(60)
    server.close()
    app.log.close()
    got = answer.get("body") or answer.get("error") or b""
    return took, b"cancelled" in got


def document_held(binary, work):
    """SIGTERM while another program holds a lock on the open document, an unsaved booking in
    the working copy and no page open: the exit time and code."""
    app = App(binary, tempfile.mkdtemp(dir=work))
    app.call("save_transaction", {"tx": {"id": "", "item_id": "1", "type": "credit",
                                         "date": "2024-03-01T00:00:00Z", "amount": 5}})
    path = app.call("get_portfolio_path")
    fd = os.open(path, os.O_RDWR)
    # An open-file-description lock over the whole file, as another program would hold it.
    fcntl.fcntl(fd, getattr(fcntl, "F_OFD_SETLK", 37),
                struct.pack("hh4xqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    try:
        took = exit_after_term(app)
    finally:
        os.close(fd)
    app.log.close()
    return took, app.proc.returncode


def idle(binary, work):
    app = App(binary, tempfile.mkdtemp(dir=work))
    took = exit_after_term(app)
    app.log.close()
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="shutdown-bench-")
    try:
        downloads = [during_download(args.binary, work) for _ in range(args.runs)]
        idles = [idle(args.binary, work) for _ in range(args.runs)]
        held = [document_held(args.binary, work) for _ in range(args.runs)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    times = [t for t, _ in downloads]
    answered = sum(1 for _, a in downloads if a)
    print(json.dumps({
        "exit_s_during_download_median": round(statistics.median(times), 3),
        "exit_s_during_download_max": round(max(times), 3),
        "callers_answered": f"{answered}/{len(downloads)}",
        "exit_s_idle_median": round(statistics.median(idles), 3),
        "exit_s_document_held_median": round(statistics.median(t for t, _ in held), 3),
        "exit_codes_document_held": sorted({c for _, c in held}),
    }))


if __name__ == "__main__":
    main()
