#!/usr/bin/env bash
# Peak resident size of the command line's CSV imports given one very long line: a line of
# N million commas (the header line, and again as the first data row), against a one-row import
# of the same portfolio as the reference. Each run answers with its error line; the figure is
# the peak (GNU time), the median of RUNS.
#
#   bench/cli_csv_line_memory.sh BINARY PORTFOLIO.mwdb [MILLIONS...] [-- RUNS]
#   bench/cli_csv_line_memory.sh build/morrowdesk build/resources/portfolios/Sample-Portfolio.mwdb 10 20
set -euo pipefail
bin=$(readlink -f "$1"); portfolio=$(readlink -f "$2"); shift 2
sizes=(); runs=3
while (($#)); do
  if [[ $1 == -- ]]; then runs=$2; break; fi
  sizes+=("$1"); shift
done
((${#sizes[@]})) || sizes=(10)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data \
  XDG_STATE_HOME=$work/home/state XDG_RUNTIME_DIR=$work/home/run MORROWDESK_HOST=browser

# peak KIND CSV: the median peak in MB of RUNS imports, and the run's error line
peak() {
  local kind=$1 csv=$2 i
  : > "$work/peaks"
  for ((i = 0; i < runs; i++)); do
    rm -rf "$HOME" && mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    cp "$portfolio" "$work/p.mwdb"
    /usr/bin/time -f '%M' -o "$work/t" "$bin" --file "$work/p.mwdb" "--import-$kind-csv" "$csv" \
      >/dev/null 2>"$work/err" || true
    cat "$work/t" | tail -1 >> "$work/peaks"
  done
  local kb; kb=$(sort -n "$work/peaks" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  printf '%-44s %7d MB   %s\n' "$kind, $3" "$((kb / 1024))" \
    "$(grep -o 'Morrowdesk CLI error: .*' "$work/err" | cut -c1-90 || echo ok)"
}

printf 'symbol,date,price\nNRDW,2024-03-01,1\n' > "$work/one_q.csv"
printf 'symbol,transaction,date,qty,price\nNRDW,buy,2024-03-01,1,1\n' > "$work/one_t.csv"
peak quotes "$work/one_q.csv" "reference: one row"
peak transactions "$work/one_t.csv" "reference: one row"
for m in "${sizes[@]}"; do
  python3 - "$work/head_$m.csv" "$work/row_$m.csv" "$m" <<'PY'
import sys
commas = "," * (int(sys.argv[3]) * 1_000_000)
with open(sys.argv[1], "w") as f:
    f.write(commas + "x\n")
with open(sys.argv[2], "w") as f:
    f.write("symbol,transaction,date,qty,price\n" + commas + "x\n")
PY
  peak quotes "$work/head_$m.csv" "header of $m M commas"
  peak transactions "$work/head_$m.csv" "header of $m M commas"
  peak quotes "$work/row_$m.csv" "data row of $m M commas"
  peak transactions "$work/row_$m.csv" "data row of $m M commas"
done
