#!/usr/bin/env bash
# Profiler costs, measured in one run so the figures share the machine's load:
#  1. a request span while no trace is collected, against a bare relaxed atomic load;
#  2. tcmalloc heap sampling (TCMALLOC_SAMPLE_PARAMETER=524288) against no sampling, on a
#     request-like allocation load: throughput and peak RSS. Runs alternate to spread noise.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
RUNS=${RUNS:-5}
SAMPLE=${SAMPLE:-524288}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target pprof_bench >/dev/null
BIN="$BUILD/bench/pprof_bench"

# csv: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,error_occurred,error_message[,counters]
spans=$("$BIN" --benchmark_filter='BM_(EmptyLoop|RelaxedLoad|SpanIdle|SpanTracing)$' --benchmark_min_time=1 \
  --benchmark_format=csv 2>/dev/null)
ns() { echo "$spans" | awk -F, -v n="\"$1\"" '$1 == n { print $4 }'; }
echo "span cost (cpu ns per span):"
printf '  empty loop    %8.2f\n  relaxed load  %8.2f\n  span, idle    %8.2f\n  span, tracing %8.2f\n' \
  "$(ns BM_EmptyLoop)" "$(ns BM_RelaxedLoad)" "$(ns BM_SpanIdle)" "$(ns BM_SpanTracing)"
awk -v a="$(ns BM_SpanIdle)" -v b="$(ns BM_RelaxedLoad)" 'BEGIN { printf "  idle span / relaxed load = %.2f\n", a / b }'

run_alloc() {  # prints "items_per_second maxrss_kib"
  env -u TCMALLOC_SAMPLE_PARAMETER "$@" "$BIN" --benchmark_filter='BM_RequestAllocations' --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null | awk -F, '/BM_RequestAllocations/ { print $7, $11 }'
}
off=() on=()
for ((i = 0; i < RUNS; i++)); do
  off+=("$(run_alloc)")
  on+=("$(run_alloc TCMALLOC_SAMPLE_PARAMETER="$SAMPLE")")
done
. bench/lib.sh  # the working directory is the repository root
off_ips=$(median $(printf '%s\n' "${off[@]}" | cut -d' ' -f1)); on_ips=$(median $(printf '%s\n' "${on[@]}" | cut -d' ' -f1))
off_rss=$(median $(printf '%s\n' "${off[@]}" | cut -d' ' -f2)); on_rss=$(median $(printf '%s\n' "${on[@]}" | cut -d' ' -f2))
echo "heap sampling every $SAMPLE bytes, request-like allocations, one thread, median of $RUNS:"
awk -v a="$off_ips" -v b="$on_ips" -v c="$off_rss" -v d="$on_rss" 'BEGIN {
  printf "  sampling off: %10.0f requests/s, peak RSS %6.1f MiB\n", a, c / 1024
  printf "  sampling on:  %10.0f requests/s, peak RSS %6.1f MiB\n", b, d / 1024
  printf "  on / off: throughput %.3f, peak RSS %.3f\n", b / a, d / c }'
