#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark, printing figures:
# one event through the input hook, one block seal, capture plus WebP encode
# of a 1080p monitor, queue-flush throughput and the whole-pipeline CPU and
# memory per tracked hour. Extra arguments go to every benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
for b in input_hook block_seal screenshot_encode flush_throughput pipeline; do
  echo "== $b"
  "build/bench/$b" "$@"
done
