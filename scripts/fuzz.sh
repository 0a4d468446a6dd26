#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and UBSan) in build-fuzz/ and runs
# each for the given seconds (default 60), starting from its seed corpus in fuzz/corpus/<target>.
# Exits non-zero on any finding; the input that set it off is kept as build-fuzz/findings/<target>-*.
#   FUZZ_DIR (default build-fuzz), FUZZ_JOBS (targets run at once; default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=${FUZZ_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

start=$SECONDS
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$dir" -j"$(nproc)"
echo "fuzz: built after $((SECONDS - start))s; ${seconds}s per target, $jobs at a time"

targets=()
for t in fuzz/*.cpp; do targets+=("$(basename "$t" .cpp)"); done
mkdir -p "$dir/findings" "$dir/logs"

# One target: a working corpus that starts from the seeds (the tree's seeds stay as they are).
run() {
  local t=$1 work="$dir/corpus/$1"
  mkdir -p "$work"
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/fuzz_$t" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/findings/$t-" >"$dir/logs/$t.log" 2>&1
}
export -f run
export dir seconds

failed=()
pids=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run "$t" &
  pids+=("$!:$t")
done
for p in "${pids[@]}"; do
  if ! wait "${p%%:*}"; then failed+=("${p#*:}"); fi
done

printf '%-14s %10s %8s %8s\n' target runs exec/s corpus
for t in "${targets[@]}"; do
  log="$dir/logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  printf '%-14s %10s %8s %8s\n' "$t" "${runs:-?}" "${rate:-?}" "${corpus:-?}"
done
if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo "fuzz: FINDING in $t (log $dir/logs/$t.log):"
    grep -m1 -E 'ERROR: |runtime error|property broken|deadly signal|timeout' "$dir/logs/$t.log" || tail -5 "$dir/logs/$t.log"
  done
  exit 1
fi
echo "fuzz: no findings after $((SECONDS - start))s"
