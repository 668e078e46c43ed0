#!/usr/bin/env bash
# The modules' GoogleTest binaries built with AddressSanitizer and UBSan (g++ at -O1, in
# build-asan/ with MORROWDESK_SANITIZE=ON, through the same ccache), and run by ctest.
#
#   tools/sanitize.sh build   configures when needed and builds the test binaries
#   tools/sanitize.sh run     the same, then runs them
#   tools/sanitize.sh built   runs them if ./test.sh built them, else exits 77 (ctest: skipped)
#
# SANITIZE_BUILD_JOBS (default: the cores) and SANITIZE_TEST_JOBS (default 2) set the
# parallelism; MORROWDESK_SANITIZE_BUILD another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MORROWDESK_SANITIZE_BUILD:-$PWD/build-asan}
jobs=${SANITIZE_BUILD_JOBS:-$(nproc)}

if [ "${1:-run}" = built ] && [ ! -f "$build/build.ninja" ]; then
  echo "sanitize: build-asan was not built (./test.sh skips it on fewer than four cores)"
  exit 77
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORROWDESK_SANITIZE=ON \
    -DMORROWDESK_WERROR=ON -DMORROWDESK_UNITY_BUILD="${MORROWDESK_UNITY_BUILD_ASAN:-ON}" >/dev/null
fi
mkdir -p "$build"
log="$build/sanitize-build.log"
# One build at a time in the folder: ./test.sh builds it while ctest may start the entry.
if ! flock "$build/.build-lock" cmake --build "$build" -j"$jobs" --target sanitize_tests >"$log" 2>&1; then
  grep -E -B2 -A12 'error|FAILED' "$log" | head -80
  echo "sanitize: the build failed (see $log)"
  exit 1
fi
[ "${1:-run}" = build ] && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec ctest --test-dir "$build" --output-on-failure -j "${SANITIZE_TEST_JOBS:-2}" -L unit
