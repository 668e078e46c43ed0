#!/usr/bin/env python3
"""Closes the desktop window right after Edit > Paste, again and again: the window test
`WindowHost.ClosingRightAfterAPasteWritesTheWholePasteBack` (three closes per round) repeated.
Counts the closes that aborted (a GTK error, a signal, an exit code other than 0) and those
whose document lacked writes the working copy held.

    xvfb-run -a -s "-screen 0 1920x1080x24" bench/window_close_loop.py build --closes 100

Limit: 0 aborts and 0 short documents.
"""
import argparse
import re
import subprocess
import sys
import time

TEST = "WindowHost.ClosingRightAfterAPasteWritesTheWholePasteBack"
CLOSES_PER_ROUND = 3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", help="the build folder")
    ap.add_argument("--closes", type=int, default=100)
    ap.add_argument("--app", help="the program to close (default: <build>/morrowdesk)")
    ap.add_argument("--pin", help="run the test and the program on these CPUs only (taskset -c)")
    args = ap.parse_args()
    rounds = -(-args.closes // CLOSES_PER_ROUND)
    exe = f"{args.build}/tests/window/test_window_host"
    app = args.app or f"{args.build}/morrowdesk"
    closes = aborts = short = other = gtk_errors = skipped = 0
    t0 = time.perf_counter()
    r = 0
    # Rounds whose start failed (a loaded machine) are made up for, within twice the rounds.
    while closes < args.closes and r < 2 * rounds:
        r += 1
        pin = ["taskset", "-c", args.pin] if args.pin else []
        out = subprocess.run(
            [*pin, exe, app, "/dev/null", f"--gtest_filter={TEST}"],
            capture_output=True, text=True, timeout=900,
        ).stdout
        # Only closes that happened count (a start that failed under load is not a close).
        closes += out.count("[ close ] round ")
        # A close that did not end with 0 (an abort reads 128 + its signal) says so once.
        n_abort = out.count("closing the window:")
        gtk_errors += len(re.findall(r"Gtk:ERROR[^\n]*", out))
        n_short = out.count("the document lacks writes")
        aborts += n_abort
        short += n_short
        if "[  SKIPPED ]" in out:
            skipped += 1
        if "[  FAILED  ]" in out and not (n_abort or n_short):
            other += 1
            sys.stderr.write(out[-3000:])
        print(f"round {r}: closes={closes} aborts={aborts} short={short} "
              f"other_failures={other} skipped_rounds={skipped}", flush=True)
    print(f"closes={closes} aborts={aborts} gtk_error_lines={gtk_errors} "
          f"short_documents={short} other_failures={other} "
          f"seconds={time.perf_counter() - t0:.0f}")
    return 0 if aborts == short == other == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
