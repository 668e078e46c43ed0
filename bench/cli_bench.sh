#!/usr/bin/env bash
# Whole-process benchmarks of the command line, each printed next to its reference, repeated
# side by side (A B A B ...) so a drifting machine shows in both:
#   - the quotes CSV import against `sqlite3 .import` of the same file into a bare table;
#   - open and save of a large portfolio (an import of a one-row CSV: the run opens the
#     document into a working copy, stores the row and writes the copy back) against `cp` +
#     `sync` of the file.
#
#   bench/cli_bench.sh BINARY PORTFOLIO.mwdb QUOTES.csv [RUNS]
#
# Figures: wall seconds and peak resident size (GNU time), the median of RUNS (default 3).
set -euo pipefail
bin=$(readlink -f "$1"); portfolio=$(readlink -f "$2"); csv=$(readlink -f "$3"); runs=${4:-3}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data \
  XDG_STATE_HOME=$work/home/state XDG_RUNTIME_DIR=$work/home/run MORROWDESK_HOST=browser
# A fresh home for every run: the document is copied anew each time, and a home that remembers
# it from the run before would find it "changed outside" and import it again first, so every run
# measures the same first open and save.
fresh_home() {
  rm -rf "$HOME" && mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

# measure NAME CMD...: appends "wall_s peak_kB" of one run to $work/NAME
measure() {
  local name=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/t" "$@" >/dev/null 2>"$work/err" || {
    echo "$name failed:"; tail -5 "$work/err"; exit 1; }
  cat "$work/t" >> "$work/$name"
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
report() {  # report LABEL A REF
  local a_s a_m r_s r_m
  a_s=$(cut -d' ' -f1 "$work/$2" | median); a_m=$(cut -d' ' -f2 "$work/$2" | median)
  r_s=$(cut -d' ' -f1 "$work/$3" | median); r_m=$(cut -d' ' -f2 "$work/$3" | median)
  printf '%-34s %8.2f s %7.0f MB | reference %8.2f s %7.0f MB | ratio %5.1f x\n' \
    "$1" "$a_s" "$((a_m / 1024))" "$r_s" "$((r_m / 1024))" "$(awk -v a="$a_s" -v r="$r_s" 'BEGIN {print (r > 0 ? a / r : 0)}')"
}

for ((i = 0; i < runs; i++)); do
  cp "$portfolio" "$work/import.mwdb"
  fresh_home
  measure import "$bin" --file "$work/import.mwdb" --import-quotes-csv "$csv"
  rm -f "$work/ref.db"
  measure import_ref sqlite3 "$work/ref.db" \
    "CREATE TABLE q(symbol TEXT, date TEXT, time TEXT, price REAL, open REAL, low REAL, high REAL, volume REAL)" \
    ".import --csv --skip 1 $csv q"

  cp "$portfolio" "$work/open.mwdb"
  head -2 "$csv" > "$work/one.csv"
  fresh_home
  measure open_save "$bin" --file "$work/open.mwdb" --import-quotes-csv "$work/one.csv"
  measure open_save_ref sh -c "cp '$portfolio' '$work/copy.mwdb' && sync '$work/copy.mwdb'"
done
report "quotes CSV import ($(($(wc -l <"$csv") - 1)) rows)" import import_ref
report "open + one-row import + save" open_save open_save_ref
