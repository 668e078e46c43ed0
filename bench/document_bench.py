#!/usr/bin/env python3
"""Open and Save of a large portfolio document, as the user does them, through the bridge of
build/morrowdesk run headless, each against `cp` + `sync` of the same file measured in the same
run (limit: each <= 3 x):

- open: `open_recent_portfolio` of a document the process has never seen (its working copy is
  imported: digest, backup copy, quick check, rename);
- save: one quote stored through `save_bulk_quotes`, then `save_portfolio` (checkpoint,
  compaction, outside-change test, staging copy, quick check, copy beside the document, rename).

    bench/document_bench.py build/morrowdesk /tmp/big.mwdb [--runs 3] [--steps]

--steps also times the single steps that Open and Save cannot leave out, done with plain SQLite
on a copy of the same file (an online backup in steps of 128 pages, `PRAGMA quick_check(1)`,
VACUUM of a WAL-mode file, SHA-256 of the file): the least either command can take.

Every run starts from a fresh home and a fresh copy of the document; runs alternate with the
reference so a drifting machine shows in both.
"""
import argparse
import hashlib
import os
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

from bench_app import App


def cp_sync(src, dst):
    t0 = time.perf_counter()
    subprocess.run(["sh", "-c", f"cp '{src}' '{dst}' && sync '{dst}'"], check=True)
    took = time.perf_counter() - t0
    os.unlink(dst)
    return took


def one_run(binary, work, portfolio):
    doc = os.path.join(work, "doc.mwdb")
    shutil.copyfile(portfolio, doc)
    app = App(binary, tempfile.mkdtemp(dir=work))
    try:
        t0 = time.perf_counter()
        app.call("open_recent_portfolio", {"filePath": doc})
        opened = time.perf_counter() - t0
        item = app.call("list_items")[0]["id"]
        app.call("save_bulk_quotes", {"rows": [{
            "id": "", "item_id": str(item), "timestamp": "1990-01-02T12:00:00Z", "price": 1.5,
            "open": None, "low": None, "high": None, "volume": None}]})
        t0 = time.perf_counter()
        answer = app.call("save_portfolio")
        saved = time.perf_counter() - t0
        if answer != "saved":
            raise SystemExit(f"save_portfolio answered {answer!r}")
        return opened, saved
    finally:
        app.close()
        os.unlink(doc)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def steps(work, portfolio):
    """Seconds of each step on its own, plain SQLite from Python."""
    src = os.path.join(work, "steps-src.mwdb")
    dst = os.path.join(work, "steps-dst.mwdb")
    shutil.copyfile(portfolio, src)

    def backup():
        if os.path.exists(dst):
            os.unlink(dst)
        with sqlite3.connect(f"file:{src}?mode=ro", uri=True) as s, sqlite3.connect(dst) as d:
            d.execute("PRAGMA journal_mode=DELETE")
            s.backup(d, pages=128)
        subprocess.run(["sync", dst], check=True)

    def quick_check():
        with sqlite3.connect(f"file:{dst}?mode=ro", uri=True) as c:
            assert c.execute("PRAGMA quick_check(1)").fetchone()[0] == "ok"

    def digest():
        h = hashlib.sha256()
        with open(src, "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)

    def vacuum():
        c = sqlite3.connect(src, isolation_level=None)
        c.execute("PRAGMA journal_mode=WAL")
        c.execute("VACUUM")
        c.execute("PRAGMA optimize")
        c.close()

    out = {"backup copy, synced": timed(backup), "quick_check(1)": timed(quick_check),
           "SHA-256": timed(digest), "VACUUM (WAL)": timed(vacuum)}
    for f in (src, dst):
        os.unlink(f)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("portfolio")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--steps", action="store_true")
    a = p.parse_args()
    binary = os.path.abspath(a.binary)
    opens, saves, refs, parts = [], [], [], {}
    with tempfile.TemporaryDirectory() as work:
        for _ in range(a.runs):
            o, s = one_run(binary, work, a.portfolio)
            opens.append(o)
            saves.append(s)
            refs.append(cp_sync(a.portfolio, os.path.join(work, "ref.mwdb")))
            if a.steps:
                for name, took in steps(work, a.portfolio).items():
                    parts.setdefault(name, []).append(took)
    ref = statistics.median(refs)
    size = os.path.getsize(a.portfolio) / 1e6
    print(f"document {size:.0f} MB; cp + sync {ref:.3f} s (median of {a.runs})")
    for label, values in (("open (open_recent_portfolio)", opens),
                          ("save (save_portfolio)", saves)):
        m = statistics.median(values)
        print(f"{label:32} {m:7.3f} s | ratio {m / ref:5.1f} x   runs: "
              + " ".join(f"{v:.3f}" for v in values))
    for name, values in parts.items():
        m = statistics.median(values)
        print(f"  step alone: {name:20} {m:7.3f} s | ratio {m / ref:5.1f} x")


if __name__ == "__main__":
    main()
