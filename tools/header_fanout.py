#!/usr/bin/env python3
"""What touching a header costs: the objects that include it and their share of compile time.

Compile times come from a build folder's .ninja_log, dependencies from `ninja -t deps`. The
times are only worth something after a clean build without the cache:

    rm -f build/.ninja_log && ninja -C build -t clean
    CCACHE_DISABLE=1 cmake --build build -j3
    cp build/.ninja_log bench/compile-times.ninja_log    # optional: keep the times
    tools/header_fanout.py src/models/item.hpp src/models/transaction.hpp
    tools/header_fanout.py --together src/models/item.hpp src/models/item_codec.hpp
    tools/header_fanout.py --rank 'src/.*\\.hpp' --top 25
    ninja -C build -t deps > /tmp/before.deps     # the figures of an older tree, with the
    tools/header_fanout.py --deps /tmp/before.deps --source /path/of/that/tree ...   # new times

Later builds may come from the cache: their dependencies are current, and `--times` takes
the compile times from a kept log (an object missing there is counted as unknown and shown).
"""

import argparse
import os
import re
import subprocess
import sys


def read_times(log_path):
    """Output path (as ninja names it) -> seconds of its last build step."""
    times = {}
    with open(log_path, encoding="utf-8") as f:
        first = f.readline()
        if not first.startswith("# ninja log v"):
            sys.exit(f"{log_path}: not a ninja log")
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, _mtime, output = parts[:4]
            # Later lines override earlier ones: the log keeps every build of an output.
            times[output] = (int(end) - int(start)) / 1000.0
    return times


def read_deps(build_dir, source_dir, saved=None):
    """Object -> set of dependency paths relative to the source folder (others dropped)."""
    if saved:
        with open(saved, encoding="utf-8") as f:
            text = f.read()
    else:
        text = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True,
                              capture_output=True, text=True).stdout
    deps = {}
    current = None
    for line in text.splitlines():
        if not line.strip():
            current = None
            continue
        if not line.startswith(" "):
            output = line.split(":", 1)[0]
            if output.endswith(".o"):
                current = deps.setdefault(output, set())
            else:
                current = None
            continue
        if current is None:
            continue
        path = line.strip()
        full = os.path.normpath(os.path.join(build_dir, path))
        rel = os.path.relpath(full, source_dir)
        if not rel.startswith(".."):
            current.add(rel)
    return deps


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("headers", nargs="*", help="header paths relative to the source folder")
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--times", action="append",
                        help="ninja log with the compile times (default: the build's); given "
                             "more than once, a later log's time of an object wins")
    parser.add_argument("--deps", help="saved `ninja -t deps` output instead of the build's")
    parser.add_argument("--source", help="the source folder the saved deps name (default: this "
                        "checkout)")
    parser.add_argument("--together", action="store_true",
                        help="one figure for touching all given headers at once")
    parser.add_argument("--rank", metavar="REGEX",
                        help="rank every header matching REGEX by the compile time it reaches")
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--list", action="store_true", help="also list the objects reached")
    args = parser.parse_args()

    build_dir = os.path.abspath(args.build)
    source_dir = os.path.abspath(args.source or os.path.join(here, ".."))
    times = {}
    for log in args.times or [os.path.join(build_dir, ".ninja_log")]:
        times.update(read_times(log))
    deps = read_deps(build_dir if not args.source else os.path.join(source_dir, "build"),
                     source_dir, args.deps)
    if not deps:
        sys.exit("no dependencies recorded: build first")

    total = sum(times.get(o, 0.0) for o in deps)
    unknown = sorted(o for o in deps if o not in times)
    print(f"{len(deps)} objects, {total / 60:.1f} CPU-minutes of compiling"
          + (f", {len(unknown)} without a time" if unknown else ""))

    def reach(headers):
        objs = [o for o, d in deps.items() if any(h in d for h in headers)]
        secs = sum(times.get(o, 0.0) for o in objs)
        return objs, secs

    def show(label, headers):
        objs, secs = reach(headers)
        share = 100.0 * secs / total if total else 0.0
        print(f"{share:5.1f} %  {len(objs):4d}/{len(deps)} objects  {secs / 60:5.1f} min  {label}")
        if args.list:
            for o in sorted(objs, key=lambda o: -times.get(o, 0.0)):
                print(f"           {times.get(o, 0.0):6.1f} s  {o}")

    if args.rank:
        pattern = re.compile(args.rank)
        headers = sorted({h for d in deps.values() for h in d if pattern.fullmatch(h)})
        ranked = sorted(headers, key=lambda h: -reach([h])[1])
        for h in ranked[:args.top]:
            show(h, [h])
    if args.together and args.headers:
        show(" + ".join(args.headers), args.headers)
    else:
        for h in args.headers:
            show(h, [h])
    for o in unknown[:10]:
        print(f"  no time: {o}")


if __name__ == "__main__":
    main()
