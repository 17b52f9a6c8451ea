#!/usr/bin/env bash
# Sets up and builds the native client. The desktop program (window, tray,
# web UI) is not part of this build yet, so there is nothing to start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
echo "Built the native capture and sync libraries in build/."
echo "The desktop program that would run them against ${VELM_BACKEND:-http://127.0.0.1:3099} is not built yet."
exit 0
