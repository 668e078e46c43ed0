#!/usr/bin/env bash
# Installs what is missing, builds, and starts Morrowdesk (window with a display, else the
# browser URL is printed).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target morrowdesk
exec ./build/morrowdesk "$@"
