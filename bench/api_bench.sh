#!/usr/bin/env bash
# AdminApi throughput against the bare database, measured in the same run on the same machine,
# with two velmora instances on the same database: one keeping its logins in memory
# (token_store: memory), one in Redis (token_store: redis):
#   1. wrk: POST /AdminApi/Get with a valid token (one primary-key SELECT per request), each instance
#   2. mariadb-slap: the same primary-key SELECT, same concurrency, straight to MariaDB
#   3. wrk: POST /AdminApi/Login (one SELECT and a new token per request), each instance
# Rounds of (1, 2, 3) alternate so that a shared machine's changing load hits all alike; the
# medians of the rounds are compared.
# Settings: CONNS (64), ROUNDS (3), DURATION seconds per wrk run (8), SLAP_QUERIES (CONNS*1500),
# BUILD_DIR (build-bench, a Release build of velmora), VELMORA_BIN (skip the build).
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

if [ -z "${VELMORA_BIN:-}" ]; then
  say "building velmora (Release) in $BUILD_DIR"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" -j2 --target velmora >/dev/null
  VELMORA_BIN=$BUILD_DIR/center/velmora/velmora
fi

"$ROOT/scripts/services.sh" start-mysql
"$ROOT/scripts/services.sh" start-redis
eval "$("$ROOT/scripts/services.sh" env)"

sql() { MYSQL_PWD=$MYSQL_PASSWORD mariadb --no-defaults --protocol=tcp -h"$MYSQL_HOST" -P"$MYSQL_PORT" -u"$MYSQL_USER" "$@"; }
sql -e "DROP DATABASE IF EXISTS $DB; CREATE DATABASE $DB CHARACTER SET utf8mb4"

WORK=$(mktemp -d /tmp/velmora-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do { kill "$pid" && wait "$pid"; } 2>/dev/null || true; done
  sql -e "DROP DATABASE IF EXISTS $DB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
DSN="$MYSQL_USER:$MYSQL_PASSWORD@tcp($MYSQL_HOST:$MYSQL_PORT)/$DB?charset=utf8mb4&parseTime=True&loc=Local"
config() { # config PORT STORE
  cat <<YAML
root:
  debug: false
  admitted_ips: ["127.0.0.1"]
  web_server_address: "127.0.0.1:$1"
  token_store: $2
  token_key_prefix: "velmora:bench:$$:"
  db_config:
    admin_db:
      max_open_conns: $CONNS
      max_idle_conns: $CONNS
      connection_string: "$DSN"
    redis_config:
      connection_string: "$REDIS_ADDR"
      database: 0
      dial_connect_timeout: 5
YAML
}

PORT_MEMORY=$(free_port)
PORT_REDIS=$(free_port)
mkdir -p "$WORK/memory" "$WORK/redis"
config "$PORT_MEMORY" memory >"$WORK/memory/config.yaml"
config "$PORT_REDIS" redis >"$WORK/redis/config.yaml"
cd "$WORK"
printf 'bench\nBench\n%s\n1\n2000-01-01\n13800000000\nb@example.com\nbench\n\n' "$PASSWORD" \
  | (cd memory && "$VELMORA_BIN" create-admin) >create-admin.out 2>create-admin.err || { cat create-admin.err >&2; exit 1; }
ID=$(tail -n1 create-admin.out)
for store in memory redis; do
  (cd "$store" && exec "$VELMORA_BIN" >velmora.out 2>&1) &
  PIDS+=($!)
done
for port in "$PORT_MEMORY" "$PORT_REDIS"; do
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
done

login() { # login PORT: a fresh token (each sign-in ends the account's previous one)
  local t
  t=$(curl -s -X POST --data "[\"bench\",\"$PASSWORD\"]" "http://127.0.0.1:$1/AdminApi/Login" |
    sed -n 's/.*"Token":"\(-\{0,1\}[0-9]*\)".*/\1/p')
  [ -n "$t" ] || { say "login on port $1 failed"; cat memory/velmora.out redis/velmora.out >&2; exit 1; }
  echo "$t"
}
login "$PORT_MEMORY" >/dev/null
login "$PORT_REDIS" >/dev/null

# One wrk script for both calls: the body and the token come from the environment; every
# answer whose Code is not 0 is counted, so a fast stream of errors cannot pass for speed.
cat >api.lua <<'LUA'
wrk.method = "POST"
wrk.body = os.getenv("BODY")
local token = os.getenv("TOKEN")
if token and token ~= "" then wrk.headers["token"] = token end
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() bad = 0 end
function response(status, headers, body)
  if status ~= 200 or not string.find(body, '^{"Code":0,') then bad = bad + 1 end
end
function done(summary, latency, requests)
  local b = 0
  for _, t in ipairs(threads) do b = b + t:get("bad") end
  io.write(string.format("RESULT rate=%.0f p50_ms=%.2f p99_ms=%.2f requests=%d bad=%d errors=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.requests, b, summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout))
end
LUA

wrk_run() { # wrk_run PORT PATH BODY TOKEN
  BODY=$3 TOKEN=$4 wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s api.lua "http://127.0.0.1:$1$2" |
    grep '^RESULT' | sed 's/^RESULT //'
}
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

QUERY="SELECT * FROM \`admin\` WHERE \`admin\`.\`id\` = $ID ORDER BY \`admin\`.\`id\` LIMIT 1"
declare -A RATES P50 P99
BAD=0 ERRORS=0 SLAP_RATES=
measure() { # measure NAME PORT PATH BODY TOKEN: one wrk run, its figures added to NAME's
  local r
  r=$(wrk_run "$2" "$3" "$4" "$5")
  RATES[$1]="${RATES[$1]:-} $(field "$r" rate)"
  P50[$1]="${P50[$1]:-} $(field "$r" p50_ms)"
  P99[$1]="${P99[$1]:-} $(field "$r" p99_ms)"
  BAD=$((BAD + $(field "$r" bad)))
  ERRORS=$((ERRORS + $(field "$r" errors)))
}
for round in $(seq "$ROUNDS"); do
  for store in memory redis; do
    port=PORT_${store^^}
    say "round $round/$ROUNDS: wrk POST /AdminApi/Get, token_store $store, $CONNS connections, ${DURATION}s"
    token=$(login "${!port}") || exit 1
    measure "get_$store" "${!port}" /AdminApi/Get "[$ID]" "$token"
  done

  say "round $round/$ROUNDS: mariadb-slap, the same SELECT, concurrency $CONNS, $SLAP_QUERIES queries"
  SLAP=$(MYSQL_PWD=$MYSQL_PASSWORD mariadb-slap --no-defaults --protocol=tcp -h"$MYSQL_HOST" -P"$MYSQL_PORT" \
    -u"$MYSQL_USER" --create-schema="$DB" --no-drop --concurrency="$CONNS" --iterations=1 \
    --number-of-queries="$SLAP_QUERIES" --query="$QUERY")
  SLAP_SECONDS=$(echo "$SLAP" | sed -n 's/.*Average number of seconds to run all queries: \([0-9.]*\).*/\1/p')
  SLAP_RATES="$SLAP_RATES $(awk -v q="$SLAP_QUERIES" -v s="$SLAP_SECONDS" 'BEGIN { printf "%.0f", q / s }')"

  for store in memory redis; do
    port=PORT_${store^^}
    say "round $round/$ROUNDS: wrk POST /AdminApi/Login, token_store $store, $CONNS connections, ${DURATION}s"
    measure "login_$store" "${!port}" /AdminApi/Login "[\"bench\",\"$PASSWORD\"]" ""
  done
done

SLAP_RATE=$(echo "$SLAP_RATES" | median)
line() { # line NAME: median rate, rounds, median p50 and p99
  echo "median $(echo "${RATES[$1]}" | median) req/s (rounds:${RATES[$1]}), p50 median $(echo "${P50[$1]}" | median) ms, p99 median $(echo "${P99[$1]}" | median) ms (rounds:${P99[$1]})"
}
ratio() { awk -v a="$(echo "${RATES[$1]}" | median)" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cat <<REPORT
AdminApi/Get, memory store   : $(line get_memory)
AdminApi/Get, redis store    : $(line get_redis)
mariadb-slap                 : median $SLAP_RATE queries/s (rounds:$SLAP_RATES), concurrency $CONNS
Get / slap                   : memory $(ratio get_memory "$SLAP_RATE") (target >= 0.60), redis $(ratio get_redis "$SLAP_RATE")
AdminApi/Login, memory store : $(line login_memory)
AdminApi/Login, redis store  : $(line login_redis)
redis / memory               : Get $(ratio get_redis "$(echo "${RATES[get_memory]}" | median)"), Login $(ratio login_redis "$(echo "${RATES[login_memory]}" | median)")
failed answers $BAD, socket errors $ERRORS (all runs)
machine                      : $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)
REPORT
