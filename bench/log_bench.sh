#!/usr/bin/env bash
# Builds the log benchmark in Release and runs it: our log front against spdlog's
# asynchronous file logger. Extra arguments go to the benchmark (e.g. --benchmark_repetitions=5).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build-release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j2 --target log_bench
"$BUILD_DIR/bench/log_bench" "$@"
