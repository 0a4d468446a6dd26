#!/usr/bin/env bash
# The work velmora does per POST /AdminApi/Get, as counts rather than times, so that a change of a
# few percent shows on a shared machine whose timings wander by more than that:
#   1. instructions per Get in velmora's process (all user code: its own, libraries, allocator),
#      counted by Valgrind's callgrind over a wrk run of CONNS connections; the same for GET
#      /Remarks, the path without the database;
#   2. system calls per Get, by kind, counted by perf on the kernel's syscall tracepoints over a
#      wrk run (two threads, CONNS_SYS connections, as bench/api_bench.sh) of the normal build.
# With COMPARE_BIN, the same for a second build, each figure side by side with its ratio.
# Settings: CONNS (8), CONNS_SYS (64), DURATION seconds per counted run (5), BUILD_DIR
# (build-bench, a Release build), VELMORA_BIN (skip the build), COMPARE_BIN, CALLGRIND_OUT (a
# directory to keep the callgrind files in, for callgrind_annotate).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CONNS=${CONNS:-8}
CONNS_SYS=${CONNS_SYS:-64}
DURATION=${DURATION:-5}
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
DB=velmora_work_store
PASSWORD=bench-pass

say() { echo "work: $*" >&2; }

need=()
command -v valgrind >/dev/null || need+=(valgrind)
command -v perf >/dev/null || need+=(linux-perf)
command -v wrk >/dev/null || need+=(wrk)
if [ ${#need[@]} -gt 0 ]; then
  say "installing ${need[*]}"
  apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

POOL=64
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  [ -n "${WORK:-}" ] && drop_work
}
trap cleanup EXIT
# shellcheck source=bench/api_setup.sh
. "$ROOT/bench/api_setup.sh"

# start BIN [PREFIX...]: velmora on PORT (under PREFIX, e.g. valgrind), signed in; sets PID, TOKEN.
start() {
  local bin=$1
  shift
  "$@" "$bin" >velmora.out 2>&1 &
  PID=$!
  wait_port "$PORT" 60  # Valgrind starts slowly
  TOKEN=$(login_token "$PORT")
  [ -n "$TOKEN" ] || { say "login failed"; cat velmora.out >&2; exit 1; }
}
stop() { kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null || true; PID=; }
# get_load CONNS SECONDS [THREADS]: the Gets answered; any failed answer stops the script.
get_load() {
  local out
  out=$(BODY="[$ID]" TOKEN=$TOKEN wrk -t"${3:-1}" -c"$1" -d"$2s" -s "$ROOT/bench/api.lua" \
    "http://127.0.0.1:$PORT/AdminApi/Get" | grep '^RESULT')
  local bad errors
  bad=$(echo "$out" | sed -n 's/.* bad=\([0-9]*\).*/\1/p')
  errors=$(echo "$out" | sed -n 's/.* errors=\([0-9]*\).*/\1/p')
  [ "$bad" = 0 ] && [ "$errors" = 0 ] || { say "failed answers: $out"; exit 1; }
  echo "$out" | sed -n 's/.* requests=\([0-9]*\).*/\1/p'
}

# instructions BIN: instructions per Get and per GET /Remarks (the path without the database),
# each counted from after a warm-up to the end of its run.
instructions() {
  start "$1" valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" --dump-instr=no
  get_load "$CONNS" 2 >/dev/null  # warm-up: connections, statements, caches
  local n total f figures=
  for what in Get Remarks; do
    callgrind_control -z "$PID" >/dev/null 2>&1
    if [ "$what" = Get ]; then
      n=$(get_load "$CONNS" "$DURATION")
    else
      n=$(wrk -t1 -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$PORT/Remarks" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
    fi
    callgrind_control -d "$PID" >/dev/null 2>&1
    f=$(ls -t "$WORK"/cg.out.* | head -n1)
    total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$f")
    if [ -n "${CALLGRIND_OUT:-}" ]; then
      mkdir -p "$CALLGRIND_OUT"
      cp "$f" "$CALLGRIND_OUT/$(basename "$1").$what.$(date +%s).callgrind"
    fi
    rm -f "$f"
    figures="$figures $(awk -v t="$total" -v n="$n" 'BEGIN { printf "%.0f", t / n }')"
  done
  stop
  echo "$figures"
}

# syscalls BIN: system calls per Get, in all and by kind.
SYSCALLS="epoll_wait epoll_ctl recvfrom recvmsg sendto sendmsg read write timerfd_settime futex"
syscalls() {
  start "$1"
  get_load "$CONNS_SYS" 2 >/dev/null
  local events n
  events=$(for s in $SYSCALLS; do printf 'syscalls:sys_enter_%s,' "$s"; done)raw_syscalls:sys_enter
  perf stat -x, -e "$events" -p "$PID" -o perf.txt &
  local perf=$!
  sleep 0.5
  n=$(get_load "$CONNS_SYS" "$DURATION" 2)  # as bench/api_bench.sh loads it
  kill -INT "$perf"
  wait "$perf" || true
  stop
  awk -F, -v n="$n" '/sys_enter/ { sub(/.*sys_enter_?/, "", $3); printf "%s=%.2f ", ($3 == "" ? "all" : $3), $1 / n }' perf.txt
}

say "instructions per Get: callgrind, $CONNS connections, ${DURATION}s"
I1=$(instructions "$VELMORA_BIN")
[ -n "${COMPARE_BIN:-}" ] && I2=$(instructions "$COMPARE_BIN")
say "system calls per Get: perf, $CONNS_SYS connections, ${DURATION}s"
S1=$(syscalls "$VELMORA_BIN")
[ -n "${COMPARE_BIN:-}" ] && S2=$(syscalls "$COMPARE_BIN")

set -- $I1
echo "instructions/Get : $1 (GET /Remarks: $2)"
echo "syscalls/Get     : $S1"
if [ -n "${COMPARE_BIN:-}" ]; then
  set -- $I1 $I2
  echo "COMPARE instr    : $3 (GET /Remarks: $4); COMPARE/VELMORA Get $(awk -v a="$1" -v b="$3" 'BEGIN { printf "%.3f", b / a }'), /Remarks $(awk -v a="$2" -v b="$4" 'BEGIN { printf "%.3f", b / a }')"
  echo "COMPARE syscalls : $S2"
fi
