#!/usr/bin/env python3
"""Memory kept after large requests: build/morrowdesk runs headless (browser host, private home)
and the bench reads its resident size (VmRSS) idle and three seconds after each answer of

  - `export_excel` with a payload of about --mb megabytes (rows of ten columns),
  - `export_csv` with the same payload,
  - `save_bulk_quotes` of --rows rows for one item.

    bench/request_memory_bench.py build/morrowdesk [--mb 20] [--rows 200000]

Save dialogs are answered through MORROWDESK_DIALOG_SCRIPT with files in a temporary folder.
Limit: the resident size after each request back within 64 MB of idle.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

from bench_app import App


def export_payload(mb):
    columns = [f"c{i}" for i in range(10)]
    row = {c: f"value {i} of the row" for i, c in enumerate(columns)}
    per_row = len(json.dumps(row)) + 1
    return {"columns": columns, "rows": [row] * (mb * 1024 * 1024 // per_row),
            "title": "Bench", "sheets": None}


def quote_rows(item_id, n):
    start = datetime(2000, 1, 1, tzinfo=timezone.utc)
    return [{"id": "", "item_id": item_id,
             "timestamp": (start + timedelta(minutes=i)).strftime("%Y-%m-%dT%H:%M:%S.000Z"),
             "price": 10 + (i % 100) / 10, "open": None, "low": None, "high": None,
             "volume": None} for i in range(n)]


def settle(app):
    time.sleep(3)
    return round(app.resident_mb(), 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--mb", type=int, default=20)
    ap.add_argument("--rows", type=int, default=200000)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="request-memory-bench-")
    script = os.path.join(work, "dialogs.json")
    with open(script, "w") as f:
        json.dump([os.path.join(work, "out.xlsx"), os.path.join(work, "out.csv")], f)
    app = App(args.binary, work, extra_env={"MORROWDESK_DIALOG_SCRIPT": script})
    try:
        app.call("prepare_startup_portfolio", {})
        out = {"idle_mb": settle(app)}
        payload = export_payload(args.mb)
        out["request_mb"] = round(len(json.dumps({"payload": payload})) / 1024 / 1024, 1)
        app.call("export_excel", {"payload": payload, "suggestedName": "bench.xlsx"})
        out["after_export_excel_mb"] = settle(app)
        app.call("export_csv", {"payload": payload, "suggestedName": "bench.csv"})
        out["after_export_csv_mb"] = settle(app)
        item = {"id": "", "symbol": "BENCH", "name": "Bench", "category": "stock",
                "color": None, "note": None, "serverId": None, "importServerId": None,
                "importSymbol": None, "statisticsServerId": None, "statisticsSymbol": None,
                "currencyConversionEnabled": False, "currencyConversionItemId": None,
                "isSystem": False}
        item_id = app.call("save_item", {"item": item})["id"]
        app.call("save_bulk_quotes", {"rows": quote_rows(item_id, args.rows)})
        out[f"after_save_bulk_quotes_{args.rows}_mb"] = settle(app)
        print(json.dumps(out), flush=True)
    finally:
        app.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
