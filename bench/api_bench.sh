#!/usr/bin/env bash
# AdminApi throughput against the bare database, measured in the same run on the same machine:
#   1. wrk: POST /AdminApi/Get with a valid token (one primary-key SELECT per request)
#   2. mariadb-slap: the same primary-key SELECT, same concurrency, straight to MariaDB
#   3. wrk: POST /AdminApi/Login (one SELECT and a new token per request)
#   4. with SIGNIN=1 (the default), a second velmora of the same build with password_hash: argon2id:
#      CONNS/2 connections signing in beside CONNS/2 calling Get (Get's p99 while the hashing
#      runs), sign-ins alone (velmora's CPU per sign-in), and one connection each signing in with a
#      wrong password and as an unknown account (their latencies should agree within noise)
# Rounds of (1, 2) alternate so that a shared machine's changing load hits both alike; the
# medians of the rounds are compared. velmora's CPU per request is the user and system time its
# process used during a wrk run (from /proc/<pid>/stat) divided by the requests answered.
# With COMPARE_BIN set, a second velmora (another build) serves on its own port and each round
# runs it too, right after the first: a before/after figure of the same run. With COMPARE_STORE=redis
# the second velmora (COMPARE_BIN, or the same build) keeps its logins in Redis (token_store: redis).
# With COMPARE_AT_ONCE=1 each round also loads both servers at the same moment, half the
# connections each, and compares their CPU per request: one after the other, the second run
# meets a different machine (the first one's wake), which hides a change of a few percent.
# Settings: CONNS (64), ROUNDS (3), DURATION seconds per wrk run (8), SLAP_QUERIES (CONNS*1500),
# BUILD_DIR (build-bench, a Release build of velmora), VELMORA_BIN (skip the build), COMPARE_BIN,
# COMPARE_STORE, COMPARE_AT_ONCE, SIGNIN (1; 0 skips step 4).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CONNS=${CONNS:-64}
DURATION=${DURATION:-8}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-2}
SLAP_QUERIES=${SLAP_QUERIES:-$((CONNS * 1500))}
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
DB=velmora_bench_store
PASSWORD=bench-pass

say() { echo "bench: $*" >&2; }

POOL=$CONNS
VELMORA_PID= COMPARE_PID=
cleanup() {
  [ -n "$VELMORA_PID" ] && kill "$VELMORA_PID" 2>/dev/null && wait "$VELMORA_PID" 2>/dev/null
  [ -n "$COMPARE_PID" ] && kill "$COMPARE_PID" 2>/dev/null && wait "$COMPARE_PID" 2>/dev/null
  [ -n "${ARGON_PID:-}" ] && kill "$ARGON_PID" 2>/dev/null && wait "$ARGON_PID" 2>/dev/null
  [ -n "${WORK:-}" ] && drop_work
}
trap cleanup EXIT
# shellcheck source=bench/api_setup.sh
. "$ROOT/bench/api_setup.sh"
"$VELMORA_BIN" >velmora.out 2>&1 &
VELMORA_PID=$!
wait_port "$PORT"
[ -n "${COMPARE_STORE:-}" ] && COMPARE_BIN=${COMPARE_BIN:-$VELMORA_BIN}
if [ -n "${COMPARE_BIN:-}" ]; then
  CPORT=$(free_port)
  mkdir -p "$WORK/compare"
  { sed "s/127.0.0.1:$PORT/127.0.0.1:$CPORT/" config.yaml
    echo "  token_store: ${COMPARE_STORE:-memory}"
    echo "  token_key_prefix: \"velmora:bench:$$:\""; } >"$WORK/compare/config.yaml"
  (cd "$WORK/compare" && exec "$COMPARE_BIN" >velmora.out 2>&1) &
  COMPARE_PID=$!
  wait_port "$CPORT"
fi

TOKEN=$(login_token "$PORT")
[ -n "$TOKEN" ] || { say "login failed"; cat velmora.out >&2; exit 1; }
if [ -n "$COMPARE_PID" ]; then  # each server has its own store of tokens
  C_TOKEN=$(login_token "$CPORT")
  [ -n "$C_TOKEN" ] || { say "login on COMPARE_BIN failed"; exit 1; }
fi


field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
wrk_run() { # wrk_run PATH BODY TOKEN [PORT PID]: the wrk figures and cpu_us, velmora's CPU per request
  local port=${4:-$PORT} pid=${5:-$VELMORA_PID} before after out
  before=$(cpu_ticks "$pid")
  out=$(BODY=$2 TOKEN=$3 wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s "$ROOT/bench/api.lua" "http://127.0.0.1:$port$1" |
    grep '^RESULT' | sed 's/^RESULT //')
  after=$(cpu_ticks "$pid")
  echo "$out cpu_us=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v r="$(field "$out" requests)" \
    'BEGIN { printf "%.1f", r ? t / hz * 1e6 / r : 0 }')"
}

QUERY="SELECT * FROM \`admin\` WHERE \`admin\`.\`id\` = $ID ORDER BY \`admin\`.\`id\` LIMIT 1"
GET_RATES= GET_P50= GET_P99= GET_CPU= SLAP_RATES= BAD=0 ERRORS=0
C_RATES= C_P99= C_CPU= C_BAD=0
for round in $(seq "$ROUNDS"); do
  say "round $round/$ROUNDS: wrk POST /AdminApi/Get, $CONNS connections, ${DURATION}s"
  GET=$(wrk_run /AdminApi/Get "[$ID]" "$TOKEN")
  GET_RATES="$GET_RATES $(field "$GET" rate)"
  GET_P50="$GET_P50 $(field "$GET" p50_ms)"
  GET_P99="$GET_P99 $(field "$GET" p99_ms)"
  GET_CPU="$GET_CPU $(field "$GET" cpu_us)"
  BAD=$((BAD + $(field "$GET" bad)))
  ERRORS=$((ERRORS + $(field "$GET" errors)))
  if [ -n "$COMPARE_PID" ]; then
    say "round $round/$ROUNDS: the same against COMPARE_BIN"
    C=$(wrk_run /AdminApi/Get "[$ID]" "$C_TOKEN" "$CPORT" "$COMPARE_PID")
    C_RATES="$C_RATES $(field "$C" rate)"
    C_P99="$C_P99 $(field "$C" p99_ms)"
    C_CPU="$C_CPU $(field "$C" cpu_us)"
    C_BAD=$((C_BAD + $(field "$C" bad) + $(field "$C" errors)))
  fi
  if [ -n "$COMPARE_PID" ] && [ "${COMPARE_AT_ONCE:-0}" = 1 ]; then
    # Both servers under load at the same moment, half the connections each: whatever else the
    # machine does then hits both alike, and neither runs in the other's wake.
    say "round $round/$ROUNDS: both at once, $((CONNS / 2)) connections each"
    (THREADS=1 CONNS=$((CONNS / 2)) wrk_run /AdminApi/Get "[$ID]" "$TOKEN" >"$WORK/once.a") &
    A_JOB=$!
    (THREADS=1 CONNS=$((CONNS / 2)) wrk_run /AdminApi/Get "[$ID]" "$C_TOKEN" "$CPORT" "$COMPARE_PID" >"$WORK/once.b") &
    B_JOB=$!
    wait "$A_JOB" "$B_JOB"
    O_RATES="${O_RATES:-} $(field "$(cat "$WORK/once.a")" rate)"
    O_CPU="${O_CPU:-} $(field "$(cat "$WORK/once.a")" cpu_us)"
    OC_RATES="${OC_RATES:-} $(field "$(cat "$WORK/once.b")" rate)"
    OC_CPU="${OC_CPU:-} $(field "$(cat "$WORK/once.b")" cpu_us)"
    C_BAD=$((C_BAD + $(field "$(cat "$WORK/once.b")" bad) + $(field "$(cat "$WORK/once.b")" errors)))
    BAD=$((BAD + $(field "$(cat "$WORK/once.a")" bad)))
  fi

  say "round $round/$ROUNDS: mariadb-slap, the same SELECT, concurrency $CONNS, $SLAP_QUERIES queries"
  # Plain like velmora's own connections: the client would otherwise take the server's TLS.
  SLAP=$(MYSQL_PWD=$MYSQL_PASSWORD mariadb-slap --no-defaults --skip-ssl --protocol=tcp -h"$MYSQL_HOST" -P"$MYSQL_PORT" \
    -u"$MYSQL_USER" --create-schema="$DB" --no-drop --concurrency="$CONNS" --iterations=1 \
    --number-of-queries="$SLAP_QUERIES" --query="$QUERY")
  SLAP_SECONDS=$(echo "$SLAP" | sed -n 's/.*Average number of seconds to run all queries: \([0-9.]*\).*/\1/p')
  SLAP_RATES="$SLAP_RATES $(awk -v q="$SLAP_QUERIES" -v s="$SLAP_SECONDS" 'BEGIN { printf "%.0f", q / s }')"
done

say "wrk: POST /AdminApi/Login, $CONNS connections, ${DURATION}s"
LOGIN=$(wrk_run /AdminApi/Login "[\"bench\",\"$PASSWORD\"]" "")
[ -n "$COMPARE_PID" ] && C_LOGIN=$(wrk_run /AdminApi/Login "[\"bench\",\"$PASSWORD\"]" "" "$CPORT" "$COMPARE_PID")

if [ "${SIGNIN:-1}" = 1 ]; then
  APORT=$(free_port)
  mkdir -p "$WORK/argon2id"
  { sed "s/127.0.0.1:$PORT/127.0.0.1:$APORT/" config.yaml
    echo "  password_hash: argon2id"; } >"$WORK/argon2id/config.yaml"
  (cd "$WORK/argon2id" && exec "$VELMORA_BIN" >velmora.out 2>&1) &
  ARGON_PID=$!
  wait_port "$APORT"
  # A second account signs in, so that Get's login (the first account's) stays valid; stored as
  # MD5, it is rewritten as argon2id at its first sign-in.
  sql "$DB" -e "INSERT INTO admin (account, name, password, sex, birthday, phone, email, wechat_group, \`describe\`)
    VALUES ('signer', 'S', UPPER(MD5('$PASSWORD')), 1, '2000-01-01', 1, 's@example.com', 'g', '')"
  curl -s -X POST --data "[\"signer\",\"$PASSWORD\"]" "http://127.0.0.1:$APORT/AdminApi/Login" >/dev/null
  case "$(sql -N "$DB" -e "SELECT LEFT(password, 10) FROM admin WHERE account = 'signer'")" in
    '$argon2id$') ;; *) say "signer was not rewritten as argon2id"; exit 1 ;;
  esac
  A_TOKEN=$(login_token "$APORT")
  say "argon2id: $((CONNS / 2)) connections signing in beside $((CONNS / 2)) calling Get, ${DURATION}s"
  (THREADS=1 CONNS=$((CONNS / 2)) wrk_run /AdminApi/Login "[\"signer\",\"$PASSWORD\"]" "" "$APORT" "$ARGON_PID" >"$WORK/mix.login") &
  L_JOB=$!
  (THREADS=1 CONNS=$((CONNS / 2)) wrk_run /AdminApi/Get "[$ID]" "$A_TOKEN" "$APORT" "$ARGON_PID" >"$WORK/mix.get") &
  G_JOB=$!
  wait "$L_JOB" "$G_JOB"
  MIX_LOGIN=$(cat "$WORK/mix.login") MIX_GET=$(cat "$WORK/mix.get")
  say "argon2id: sign-ins alone, $((CONNS / 2)) connections"
  A_LOGIN=$(CONNS=$((CONNS / 2)) wrk_run /AdminApi/Login "[\"signer\",\"$PASSWORD\"]" "" "$APORT" "$ARGON_PID")
  # The server still hashes what the timed-out clients left queued: let it drain first.
  sleep 10
  say "argon2id: one connection, a wrong password, then an unknown account"
  # Answered DataError on purpose: their failed-answer counts are the requests.
  WRONG=$(CONNS=1 THREADS=1 wrk_run /AdminApi/Login '["signer","not-the-password"]' "" "$APORT" "$ARGON_PID")
  UNKNOWN=$(CONNS=1 THREADS=1 wrk_run /AdminApi/Login '["nobody-here","not-the-password"]' "" "$APORT" "$ARGON_PID")
fi

GET_RATE=$(echo "$GET_RATES" | median)
SLAP_RATE=$(echo "$SLAP_RATES" | median)
RATIO=$(awk -v a="$GET_RATE" -v b="$SLAP_RATE" 'BEGIN { printf "%.2f", a / b }')
cat <<REPORT
AdminApi/Get   : median $GET_RATE req/s (rounds:$GET_RATES), p50 median $(echo "$GET_P50" | median) ms, p99 median $(echo "$GET_P99" | median) ms (rounds:$GET_P99), CPU median $(echo "$GET_CPU" | median) us/req, failed answers $BAD, socket errors $ERRORS
mariadb-slap   : median $SLAP_RATE queries/s (rounds:$SLAP_RATES), concurrency $CONNS
Get / slap     : $RATIO (target >= 0.70)
AdminApi/Login : $(field "$LOGIN" rate) req/s, p50 $(field "$LOGIN" p50_ms) ms, p99 $(field "$LOGIN" p99_ms) ms, CPU $(field "$LOGIN" cpu_us) us/req, failed answers $(field "$LOGIN" bad), socket errors $(field "$LOGIN" errors)
machine        : $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)
REPORT
if [ -n "${ARGON_PID:-}" ]; then
  cat <<REPORT
ARGON2ID mixed : Get $(field "$MIX_GET" rate) req/s, p50 $(field "$MIX_GET" p50_ms) ms, p99 $(field "$MIX_GET" p99_ms) ms (target < 10), failed $(field "$MIX_GET" bad); beside sign-ins $(field "$MIX_LOGIN" rate)/s, p99 $(field "$MIX_LOGIN" p99_ms) ms, failed $(field "$MIX_LOGIN" bad)
ARGON2ID alone : sign-ins $(field "$A_LOGIN" rate)/s, p50 $(field "$A_LOGIN" p50_ms) ms, p99 $(field "$A_LOGIN" p99_ms) ms, CPU $(field "$A_LOGIN" cpu_us) us per sign-in, failed $(field "$A_LOGIN" bad)
ARGON2ID deny  : wrong password p50 $(field "$WRONG" p50_ms) ms, p99 $(field "$WRONG" p99_ms) ms ($(field "$WRONG" requests) tries); unknown account p50 $(field "$UNKNOWN" p50_ms) ms, p99 $(field "$UNKNOWN" p99_ms) ms ($(field "$UNKNOWN" requests) tries)
REPORT
fi
if [ -n "$COMPARE_PID" ]; then
  C_RATE=$(echo "$C_RATES" | median)
  cat <<REPORT
COMPARE Get    : median $C_RATE req/s (rounds:$C_RATES), p99 median $(echo "$C_P99" | median) ms (rounds:$C_P99), CPU median $(echo "$C_CPU" | median) us/req, failed answers and errors $C_BAD
COMPARE / slap : $(awk -v a="$C_RATE" -v b="$SLAP_RATE" 'BEGIN { printf "%.2f", a / b }')
COMPARE Login  : $(field "$C_LOGIN" rate) req/s, p99 $(field "$C_LOGIN" p99_ms) ms, CPU $(field "$C_LOGIN" cpu_us) us/req, failed answers $(field "$C_LOGIN" bad)
REPORT
  if [ -n "${O_CPU:-}" ]; then
    O=$(echo "$O_CPU" | median) OC=$(echo "$OC_CPU" | median)
    cat <<REPORT
AT ONCE Get    : VELMORA_BIN $(echo "$O_RATES" | median) req/s, CPU median $O us/req (rounds:$O_CPU); COMPARE_BIN $(echo "$OC_RATES" | median) req/s, CPU median $OC us/req (rounds:$OC_CPU); CPU COMPARE/VELMORA $(awk -v a="$OC" -v b="$O" 'BEGIN { printf "%.3f", a / b }')
REPORT
  fi
fi
