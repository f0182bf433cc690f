#!/usr/bin/env bash
# Builds morvantasrv and runs it on its built-in defaults (UDP and TCP port
# 27888) in the working directory run/, where it looks for morvantasrv.conf.
# Stop it with Ctrl-C (SIGINT) or SIGTERM.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" g++ cmake ninja-build
cmake -S "$root" -B "$root/build/run" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMORVANTA_TESTS=OFF -DMORVANTA_BENCHMARKS=OFF >/dev/null
cmake --build "$root/build/run" --target morvantasrv
mkdir -p "$root/run"
cd "$root/run"
exec "$root/build/run/server/core/morvantasrv"
