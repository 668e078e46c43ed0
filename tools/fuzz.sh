#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (fuzz/) with AddressSanitizer and UBSan.
#
#   tools/fuzz.sh smoke            each target a fixed 3,000 runs (HTML extraction 300) from its
#                                  seeds (as ctest does)
#   tools/fuzz.sh long [RUNS]      every target RUNS executions (default 1,000,000), two targets
#                                  at a time (FUZZ_PARALLEL); prints each one's figures
#   tools/fuzz.sh run TARGET ARGS  one target with libFuzzer's own arguments
#
# The build lives in build-fuzz/ (clang, MORROWDESK_FUZZ=ON), apart from the main g++ build.
# Crashes land in build-fuzz/crashes/<target>/; a fixed crash's input goes to
# fuzz/regressions/<target>/, which every run replays first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${MORROWDESK_FUZZ_BUILD:-$root/build-fuzz}
targets=(json_text server_list html_extraction jsonpath historical csv_import update_feed drive_manifest
  sidecar_response)
jobs=${FUZZ_BUILD_JOBS:-3}

if [ ! -f "$build/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORROWDESK_FUZZ=ON >/dev/null
fi
# One build at a time in the folder (long runs may start targets while another builds).
flock "$build/.build-lock" cmake --build "$build" -j"$jobs" --target fuzz_all >/dev/null

shared="$root/../shared/testdata"
extra_corpus() {
  case "$1" in
    json_text) [ -d "$shared/json-test-suite" ] && echo "$shared/json-test-suite" ;;
    jsonpath) [ -d "$shared/jsonpath-cts" ] && echo "$shared/jsonpath-cts" ;;
  esac
  return 0
}

for s in /usr/bin/llvm-symbolizer-16 /usr/bin/llvm-symbolizer; do
  [ -x "$s" ] && { export ASAN_SYMBOLIZER_PATH=$s; break; }
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {  # target, libFuzzer arguments...
  local t=$1; shift
  local work=${MORROWDESK_FUZZ_WORK:-$build/corpus/$t} crashes="$build/crashes/$t"
  mkdir -p "$work" "$crashes"
  # Seeds and earlier crash inputs replay first.
  cp -n "$root/fuzz/corpus/$t/"* "$work/" 2>/dev/null || true
  if [ -d "$root/fuzz/regressions/$t" ]; then
    "$build/fuzz/fuzz_$t" -rss_limit_mb=2048 "$root/fuzz/regressions/$t"/* >/dev/null 2>&1 ||
      { echo "fuzz: $t fails on a regression input"
        "$build/fuzz/fuzz_$t" "$root/fuzz/regressions/$t"/* || true; return 1; }
  fi
  local extra; extra=$(extra_corpus "$t")
  # Selectors, patterns and page structure all show within a few KB; longer pages only make
  # each HTML parse slower.
  local max_len=${FUZZ_MAX_LEN:-8192}
  [ "$t" = html_extraction ] && max_len=${FUZZ_MAX_LEN:-4096}
  # shellcheck disable=SC2086
  "$build/fuzz/fuzz_$t" -rss_limit_mb=2048 -max_len="$max_len" -timeout=10 \
    -artifact_prefix="$crashes/" "$@" "$work" $extra
}

case "${1:-smoke}" in
  smoke)
    # From the seeds and regression inputs alone (not the corpus long runs grew), so every
    # machine runs the same short pass.
    for t in "${targets[@]}"; do
      log="$build/smoke-$t.log"
      seeds=$(mktemp -d)
      cp "$root/fuzz/corpus/$t/"* "$seeds/"
      # HTML extraction parses each page four times (a few thousand runs a second now that
      # the parser objects are reused): it gets a tenth of the runs, so the pass stays short.
      runs=${FUZZ_SMOKE_RUNS:-3000}
      [ "$t" = html_extraction ] && runs=$((runs / 10))
      if ! MORROWDESK_FUZZ_WORK=$seeds run_target "$t" -runs="$runs" -seed=1 \
          -max_len=2048 >"$log" 2>&1; then
        rm -rf "$seeds"; tail -40 "$log"; echo "fuzz: $t failed"; exit 1
      fi
      rm -rf "$seeds"
      echo "fuzz: $t $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1)"
    done
    ;;
  long)
    # At most FUZZ_PARALLEL targets at once (default 2), so the machine stays usable.
    runs=${2:-1000000}
    parallel=${FUZZ_PARALLEL:-2}
    failed=0
    report() {
      local t=$1 log="$build/long-$1.log"
      echo "fuzz: $t executions=$(awk '/stat::number_of_executed_units/{print $2}' "$log")" \
        "seconds=$(grep -Eo 'Done [0-9]+ runs in [0-9]+' "$log" | awk '{print $NF}')" \
        "corpus=$(grep -Eo 'corp: [0-9]+/[0-9a-zA-Z]+' "$log" | tail -1)" \
        "peak_rss_mb=$(awk '/stat::peak_rss_mb/{print $2}' "$log")"
    }
    declare -A running=()
    for t in "${targets[@]}"; do
      while [ "${#running[@]}" -ge "$parallel" ]; do
        wait -n || true
        for p in "${!running[@]}"; do
          kill -0 "$p" 2>/dev/null && continue
          wait "$p" && report "${running[$p]}" ||
            { tail -60 "$build/long-${running[$p]}.log"; echo "fuzz: ${running[$p]} failed"; failed=1; }
          unset "running[$p]"
        done
      done
      run_target "$t" -runs="$runs" -print_final_stats=1 >"$build/long-$t.log" 2>&1 &
      running[$!]=$t
    done
    for p in "${!running[@]}"; do
      wait "$p" && report "${running[$p]}" ||
        { tail -60 "$build/long-${running[$p]}.log"; echo "fuzz: ${running[$p]} failed"; failed=1; }
    done
    exit $failed
    ;;
  run)
    t=$2; shift 2
    run_target "$t" "$@"
    ;;
  *) echo "usage: tools/fuzz.sh smoke|long [RUNS]|run TARGET [ARGS]"; exit 2 ;;
esac
