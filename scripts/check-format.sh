#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/ or tools/ differs from what clang-format makes of it
# (style in .clang-format). `scripts/check-format.sh --fix` formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.hpp' \
  'tests/*.cpp' 'tests/*.hpp' 'tools/*.cpp' 'tools/*.hpp' | grep -v '/node_modules/')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run -Werror "${files[@]}"
