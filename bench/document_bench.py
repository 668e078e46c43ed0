#!/usr/bin/env python3
"""Open and Save of a large portfolio document, as the user does them, through the bridge of
build/morrowdesk run headless, each against `cp` + `sync` of the same file measured in the same
run (limit: each <= 3 x):

- open: `open_recent_portfolio` of a document the process has never seen (its working copy is
  imported: digest, backup copy, quick check, rename);
- save: one quote stored through `save_bulk_quotes`, then `save_portfolio` (checkpoint,
  compaction, outside-change test, staging copy, quick check, copy beside the document, rename).

    bench/document_bench.py build/morrowdesk /tmp/big.mwdb [--runs 3]

Every run starts from a fresh home and a fresh copy of the document; runs alternate with the
reference so a drifting machine shows in both.
"""
import argparse
import os
import shutil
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("portfolio")
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    binary = os.path.abspath(a.binary)
    opens, saves, refs = [], [], []
    with tempfile.TemporaryDirectory() as work:
        for _ in range(a.runs):
            o, s = one_run(binary, work, a.portfolio)
            opens.append(o)
            saves.append(s)
            refs.append(cp_sync(a.portfolio, os.path.join(work, "ref.mwdb")))
    ref = statistics.median(refs)
    size = os.path.getsize(a.portfolio) / 1e6
    print(f"document {size:.0f} MB; cp + sync {ref:.3f} s (median of {a.runs})")
    for label, values in (("open (open_recent_portfolio)", opens),
                          ("save (save_portfolio)", saves)):
        m = statistics.median(values)
        print(f"{label:32} {m:7.3f} s | ratio {m / ref:5.1f} x   runs: "
              + " ".join(f"{v:.3f}" for v in values))


if __name__ == "__main__":
    main()
