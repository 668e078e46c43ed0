#!/usr/bin/env python3
"""Writes a quotes CSV for the command-line import benchmark.

    bench/gen_quotes_csv.py /tmp/quotes.csv --rows 1000000 --items 1000

Symbols S0001... (the items of gen_portfolio.py), one row per item and weekday back from
today, oldest first.
"""
import argparse
import datetime as dt


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--items", type=int, default=1000)
    a = p.parse_args()
    per_item = -(-a.rows // a.items)
    days = []
    d = dt.date.today() - dt.timedelta(days=1)
    while len(days) < per_item:
        if d.weekday() < 5:
            days.append(d.isoformat())
        d -= dt.timedelta(days=1)
    days.reverse()
    written = 0
    with open(a.out, "w") as f:
        f.write("symbol,date,time,price,open,low,high,volume\n")
        for n in range(a.items):
            for i, day in enumerate(days):
                if written == a.rows:
                    return
                price = 10 + (n * 31 + i * 17) % 9000 / 100
                f.write(f"S{n + 1:04d},{day},20:00:00,{price:.2f},{price:.2f},"
                        f"{price - 0.5:.2f},{price + 0.5:.2f},{1000 + i}\n")
                written += 1


if __name__ == "__main__":
    main()
