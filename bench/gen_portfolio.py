#!/usr/bin/env python3
"""Makes a large portfolio for the benchmarks from a small one of ours (the built sample).

    bench/gen_portfolio.py build/resources/portfolios/Sample-Portfolio.mwdb /tmp/big.mwdb \
        --items 1000 --days 1300 --bookings 15000

Items are named S0001...; each gets one daily quote per weekday back from today and, taken in
turn, buys that the Clearing Account mirrors, as the program itself stores them. `--bookings`
counts the rows of the booking table, mirrors included (100,000 item bookings: 200000).
`--sell-every N` makes every Nth item booking a sell of one unit (mirrored by a credit), and
`--server NAME` names the quote server of every item (the server itself is added through the
program, as a user would).

    bench/gen_portfolio.py --check-mirror-cases tests/fixtures/clearing-account-mirrors.json

checks its copy of the Clearing Account mirror rule against the program's table of cases.
"""
import argparse
import datetime as dt
import json
import random
import shutil
import sqlite3
import sys


def mirror(kind, quantity=0.0, price=0.0, amount=0.0, taxes=0.0):
    """The Clearing Account mirror the program stores for a booking: (type, amount), unrounded."""
    if kind == "buy":
        x = quantity * price + taxes
        out = ("debit", x)
    else:
        x = quantity * price - taxes if kind == "sell" else amount - taxes
        out = ("debit", -x) if x < 0 else ("credit", x)
    return ("credit", 0.0) if x == 0 else out


def check_mirror_cases(path):
    """Checks mirror() against the shared table of cases; prints the failing ones."""
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    failed = 0
    for c in cases:
        got = mirror(c["type"], *(c.get(k, 0.0) for k in ("quantity", "price", "amount", "taxes")))
        want = (c["mirror"]["type"], float(c["mirror"]["amount"]))
        if got != want:
            failed += 1
            print(f"{c['name']}: {got} != {want}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return failed == 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check-mirror-cases":
        sys.exit(0 if check_mirror_cases(sys.argv[2]) else 1)
    p = argparse.ArgumentParser()
    p.add_argument("base")
    p.add_argument("out")
    p.add_argument("--items", type=int, default=1000)
    p.add_argument("--days", type=int, default=1300)
    p.add_argument("--bookings", type=int, default=15000)
    p.add_argument("--sell-every", type=int, default=0)
    p.add_argument("--server", default=None)
    a = p.parse_args()
    shutil.copyfile(a.base, a.out)
    rnd = random.Random(7)
    db = sqlite3.connect(a.out)
    db.execute("PRAGMA journal_mode=DELETE")
    db.execute("DELETE FROM quote_history")
    db.execute("DELETE FROM tx")
    db.execute("DELETE FROM recurring_tx")
    db.execute("DELETE FROM item_statistics")
    db.execute("DELETE FROM items WHERE is_system = 0")
    cols = [r[1] for r in db.execute("PRAGMA table_info(items)")]
    sample = dict(zip(cols, db.execute("SELECT * FROM items WHERE id = 1").fetchone()))
    first_id = 3
    for n in range(a.items):
        row = dict(sample)
        row.update(id=first_id + n, symbol=f"S{n + 1:04d}", name=f"Bench Item {n + 1}",
                   is_system=0, type="stock")
        if a.server is not None:
            row["server_id"] = a.server
        db.execute(f"INSERT INTO items ({','.join(cols)}) VALUES ({','.join('?' * len(cols))})",
                   [row[c] for c in cols])
    # Weekday closes at 20:00 UTC, newest yesterday.
    today = dt.datetime.now(dt.timezone.utc).replace(hour=20, minute=0, second=0, microsecond=0)
    days = []
    d = today - dt.timedelta(days=1)
    while len(days) < a.days:
        if d.weekday() < 5:
            days.append(int(d.timestamp()))
        d -= dt.timedelta(days=1)
    days.reverse()
    rows = ((first_id + n, t, round(10 + rnd.random() * 90, 2))
            for n in range(a.items) for t in days)
    db.executemany("INSERT INTO quote_history (item_id, timestamp, price) VALUES (?, ?, ?)", rows)
    next_id = 1
    db.execute("INSERT INTO tx (id, item_id, type, date, amount, taxes, notes) "
               "VALUES (?, 1, 'credit', ?, 1e9, 0, 'Opening deposit')", (next_id, days[0]))
    next_id += 1
    for b in range(a.bookings // 2):
        item = first_id + b % a.items
        when = days[(b * 7) % len(days)]
        qty, price = 1 + b % 20, round(10 + rnd.random() * 90, 2)
        sell = a.sell_every > 0 and (b // a.items) % a.sell_every == a.sell_every - 1
        kind, verb = ("sell", "Sell") if sell else ("buy", "Buy")
        if sell:
            qty = 1
        src, mirror_id = next_id, next_id + 1
        next_id += 2
        db.execute("INSERT INTO tx (id, item_id, type, date, quantity, price, taxes, mirror_tx_id)"
                   " VALUES (?, ?, ?, ?, ?, ?, 0, ?)", (src, item, kind, when, qty, price, mirror_id))
        cash, amount = mirror(kind, qty, price)
        db.execute("INSERT INTO tx (id, item_id, type, date, amount, taxes, notes, mirror_tx_id)"
                   " VALUES (?, 1, ?, ?, ?, 0, ?, ?)",
                   (mirror_id, cash, when, amount, f"{verb} Bench Item {item - first_id + 1}", src))
    db.commit()
    db.execute("VACUUM")
    db.close()


if __name__ == "__main__":
    main()
