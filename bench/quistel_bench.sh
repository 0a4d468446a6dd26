#!/usr/bin/env bash
# quistel throughput and memory against the local servers (scripts/services.sh start).
#
#   bench/quistel_bench.sh            # N=100000 statements, backlog of 1000000 messages
#   N=20000 ROUNDS=1 BACKLOG=200000 bench/quistel_bench.sh
#   ROUNDS=0 bench/quistel_bench.sh   # the memory run alone
#   PEER=/tmp/quistel-old-build/quistel bench/quistel_bench.sh   # also another build, interleaved
#   WORK_COUNT=0 bench/quistel_bench.sh   # without the instruction and system-call counts
#   DURABLE=1 bench/quistel_bench.sh      # against a private mariadbd at default durability
#                                          # (innodb_flush_log_at_trx_commit=1), on its own port
#   DURABLE=1 FLUSH=2 bench/quistel_bench.sh   # the private mariadbd at another setting
#
# Throughput: N single-row INSERTs, statements/s from the first publish to the last row,
# through one queue and through four queues, classic queues and stream queues (mq_queue_type:
# stream, each statement applied exactly once, group commit), against the mariadb client running
# the same statements from a file over one connection and over four parallel connections.
# Work per statement, as counts (bench/api_work.sh's way): instructions of quistel's process
# (valgrind's callgrind, WORK_N statements, counted from the first publish) and its system calls
# (perf on the syscall tracepoints), classic against stream, one queue.
# Memory: peak RSS of quistel while it works through a backlog of BACKLOG messages
# (bounded: at most BACKLOG_SECONDS of consumption).
set -euo pipefail
cd "$(dirname "$0")/.."
eval "$(scripts/services.sh env)"

N=${N:-100000}
BACKLOG=${BACKLOG:-1000000}
BACKLOG_SECONDS=${BACKLOG_SECONDS:-60}
ROUNDS=${ROUNDS:-3}
BUILD_DIR=${BUILD_DIR:-build}
QUISTEL=${QUISTEL:-$BUILD_DIR/center/quistel/quistel}
DB=velmora_bench_quistel
[ -x "$QUISTEL" ] || { echo "build quistel first ($QUISTEL)" >&2; exit 1; }
QUISTEL=$(readlink -f "$QUISTEL")
# Another build of quistel measured in the same rounds (e.g. the one before a change).
PEER=${PEER:-}
[ -z "$PEER" ] || { [ -x "$PEER" ] || { echo "no peer build at $PEER" >&2; exit 1; }; PEER=$(readlink -f "$PEER"); }

WORK=$(mktemp -d /tmp/quistel_bench.XXXXXX)
QPID=""
DBPID=""
cleanup() {
  [ -n "$QPID" ] && kill "$QPID" 2>/dev/null || true
  if [ -n "$DBPID" ]; then kill "$DBPID" 2>/dev/null || true; wait "$DBPID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

. bench/lib.sh  # the working directory is the repository root
# DURABLE=1: the shared server runs with innodb_flush_log_at_trx_commit=2 and may not be
# reconfigured, so a private mariadbd with the default durability (each commit waits for its
# log flush) serves the bench on a port of its own, its data directory under $WORK.
if [ "${DURABLE:-0}" = 1 ]; then
  DBPORT=${DURABLE_PORT:-$((20000 + $$ % 10000))}
  user_opt=()
  [ "$(id -u)" = 0 ] && user_opt=(--user=root)
  mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$WORK/db" --auth-root-authentication-method=socket \
    --auth-root-socket-user="$(id -un)" --skip-test-db >"$WORK/db-install.log" 2>&1 ||
    { cat "$WORK/db-install.log" >&2; exit 1; }
  mariadbd --no-defaults "${user_opt[@]}" --datadir="$WORK/db" --bind-address=127.0.0.1 --port="$DBPORT" \
    --socket="$WORK/db.sock" --pid-file="$WORK/db.pid" --log-error="$WORK/db.log" --skip-name-resolve \
    --max-connections=200 --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit="${FLUSH:-1}" \
    --innodb-use-native-aio=0 </dev/null >>"$WORK/db.log" 2>&1 &
  DBPID=$!
  db_root() { env -u MYSQL_HOST -u MYSQL_TCP_PORT -u MYSQL_PWD mariadb --no-defaults --protocol=socket --socket="$WORK/db.sock" -uroot "$@"; }
  for _ in $(seq 1 120); do
    db_root -e 'SELECT 1' >/dev/null 2>&1 && break
    kill -0 "$DBPID" 2>/dev/null || { cat "$WORK/db.log" >&2; exit 1; }
    sleep 0.5
  done
  db_root -e "
    CREATE USER '$MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$MYSQL_PASSWORD';
    GRANT ALL ON *.* TO '$MYSQL_USER'@'127.0.0.1'" || { cat "$WORK/db.log" >&2; exit 1; }
  MYSQL_HOST=127.0.0.1 MYSQL_PORT=$DBPORT
fi
now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / (b - a) }'; }

g++ -O2 -std=c++20 -I. bench/quistel_publisher.cpp center/common/rabbitmq/uri.cpp -lrabbitmq -o "$WORK/publisher"

sql -e "CREATE DATABASE IF NOT EXISTS $DB; DROP TABLE IF EXISTS $DB.b;
        CREATE TABLE $DB.b (id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL,
                            ts TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)) ENGINE=InnoDB"
reset_table() { sql -e "TRUNCATE TABLE $DB.b"; }
wait_rows() { # polls until the table holds $1 rows
  # Gently: the poll must not take CPU from the run. The key's maximum is one index lookup
  # where COUNT(*) scans the growing table; the count is checked once it looks complete.
  until [ "$(sql -Nse "SELECT COALESCE(MAX(id), 0) FROM $DB.b")" -ge "$1" ] &&
    [ "$(sql -Nse "SELECT COUNT(*) FROM $DB.b")" -ge "$1" ]; do sleep 1; done
}
last_row() { # when the last row was written, as seconds since the epoch
  sql -Nse "SELECT UNIX_TIMESTAMP(MAX(ts)) FROM $DB.b"
}

# The same statements for everybody: the queue bodies carry no semicolon, the files do.
seq 1 "$N" | awk -v db="$DB" '{ print "INSERT INTO " db ".b (v) VALUES (" $1 ")" }' >"$WORK/stmts"
sed 's/$/;/' "$WORK/stmts" >"$WORK/all.sql"
for k in 0 1 2 3; do awk -v k="$k" 'NR % 4 == k' "$WORK/all.sql" >"$WORK/part$k.sql"; done

# ---------------------------------------------------------------- runs
bare_run() { # bare_run FILE...: the mariadb client, one connection per file, in parallel
  reset_table
  local t0 pids=()
  t0=$(now)
  for f in "$@"; do sql "$DB" <"$f" & pids+=($!); done
  wait "${pids[@]}"
  rate "$N" "$t0" "$(last_row)"
}

start_quistel() { # start_quistel PREFIX DBNUMS [BINARY [TYPE [PREFIX_CMD...]]]
  local bin=${3:-$QUISTEL} type=${4:-classic}
  local -a wrap=("${@:5}")
  local dir="$WORK/q_$1"
  mkdir -p "$dir"
  cat >"$dir/config.yaml" <<YAML
root:
  debug: false
  rabbitmq_address: "$AMQP_URL"
  mq_queue_name: "$1"
  mq_queue_type: $type
  db_config:
    db_num: $2
    admin_db:
      connection_string: "$MYSQL_USER:$MYSQL_PASSWORD@tcp($MYSQL_HOST:$MYSQL_PORT)/$DB"
    redis_config:
      connection_string: "$REDIS_ADDR"
YAML
  (cd "$dir" && exec "${wrap[@]}" "$bin" >quistel.out 2>&1) &
  QPID=$!
  sleep "${START_WAIT:-2}"
  kill -0 "$QPID" || { echo "quistel did not start:" >&2; cat "$dir/quistel.out" >&2; exit 1; }
}
stop_quistel() { kill "$QPID" 2>/dev/null || true; wait "$QPID" 2>/dev/null || true; QPID=""; }
delete_queues() {
  for q in "$@"; do rabbitmqctl -n "${RABBIT_NODE:-rabbit@localhost}" delete_queue "$q" >/dev/null 2>&1 || true; done
}

quistel_run() { # quistel_run BINARY PREFIX DBNUMS QUEUE...: first publish to last row
  local bin=$1 prefix=$2 nums=$3; shift 3
  reset_table
  start_quistel "$prefix" "$nums" "$bin" "${TYPE:-classic}"
  local t0
  t0=$(now)
  QUEUE_TYPE=${TYPE:-classic} "$WORK/publisher" "$AMQP_URL" "$WORK/stmts" "$@" >/dev/null
  wait_rows "$N"
  rate "$N" "$t0" "$(last_row)"
  stop_quistel
  delete_queues "$@"
}


# The machine is shared: the runs interleave, and each figure is the median of its rounds.
P=bench_quistel_$$
if ((ROUNDS > 0)); then
  B1=() Q1=() B4=() Q4=() P1=() P4=() S1=() S4=()
  for ((r = 1; r <= ROUNDS; r++)); do
    B1+=("$(bare_run "$WORK/all.sql")")
    Q1+=("$(quistel_run "$QUISTEL" "${P}a$r" "[1]" "${P}a$r:1")")
    S1+=("$(TYPE=stream quistel_run "$QUISTEL" "${P}s$r" "[1]" "${P}s$r:1")")
    [ -z "$PEER" ] || P1+=("$(quistel_run "$PEER" "${P}c$r" "[1]" "${P}c$r:1")")
    B4+=("$(bare_run "$WORK"/part{0,1,2,3}.sql)")
    Q4+=("$(quistel_run "$QUISTEL" "${P}b$r" "[1, 2, 3, 4]" "${P}b$r:1" "${P}b$r:2" "${P}b$r:3" "${P}b$r:4")")
    S4+=("$(TYPE=stream quistel_run "$QUISTEL" "${P}t$r" "[1, 2, 3, 4]" "${P}t$r:1" "${P}t$r:2" "${P}t$r:3" "${P}t$r:4")")
    [ -z "$PEER" ] || P4+=("$(quistel_run "$PEER" "${P}d$r" "[1, 2, 3, 4]" "${P}d$r:1" "${P}d$r:2" "${P}d$r:3" "${P}d$r:4")")
    echo "round $r: bare1 ${B1[-1]}  quistel1 ${Q1[-1]}  stream1 ${S1[-1]}  bare4 ${B4[-1]}  quistel4 ${Q4[-1]}  stream4 ${S4[-1]}${PEER:+  peer1 ${P1[-1]}  peer4 ${P4[-1]}}  (load $(cut -d' ' -f1 /proc/loadavg))"
  done
  bare1=$(median "${B1[@]}") q1=$(median "${Q1[@]}") bare4=$(median "${B4[@]}") q4=$(median "${Q4[@]}")
  s1=$(median "${S1[@]}") s4=$(median "${S4[@]}")

  echo "statements: $N single-row INSERTs, median of $ROUNDS rounds"
  printf '%-34s %8s stmt/s\n' "mariadb client, 1 connection" "$bare1" "mariadb client, 4 connections" "$bare4" \
    "quistel, 1 queue" "$q1" "quistel, 4 queues" "$q4" "quistel, 1 stream" "$s1" "quistel, 4 streams" "$s4"
  echo "innodb_flush_log_at_trx_commit=$(sql -Nse 'SELECT @@innodb_flush_log_at_trx_commit')"
  echo "quistel 1 queue / bare 1 connection:   $(ratio "$q1" "$bare1")  (target >= 0.80)"
  echo "quistel 4 queues / bare 4 connections: $(ratio "$q4" "$bare4")  (target >= 0.80)"
  echo "stream 1 / classic 1 queue:            $(ratio "$s1" "$q1")  (target >= 1.0)"
  echo "stream 1 / bare 1 connection:          $(ratio "$s1" "$bare1")  (target >= 1.5 at innodb_flush_log_at_trx_commit=1)"
  echo "stream 4 / bare 4 connections:         $(ratio "$s4" "$bare4")  (target >= 0.8)"
  if [ -n "$PEER" ]; then
    p1=$(median "${P1[@]}") p4=$(median "${P4[@]}")
    printf '%-34s %8s stmt/s\n' "peer build, 1 queue" "$p1" "peer build, 4 queues" "$p4"
    echo "quistel / peer build: 1 queue $(ratio "$q1" "$p1"), 4 queues $(ratio "$q4" "$p4")"
  fi
fi

# ---------------------------------------------------------------- work per statement
WORK_COUNT=${WORK_COUNT:-1}
WORK_N=${WORK_N:-5000}
work_run() { # work_run TYPE TAG: "<instructions per statement> <system calls per statement>"
  local type=$1 q="${P}$2"
  head -n "$WORK_N" "$WORK/stmts" >"$WORK/work_stmts"
  # Instructions: callgrind, counted from the first publish to the last row.
  reset_table
  START_WAIT=8 start_quistel "${q}i" "[1]" "$QUISTEL" "$type" valgrind --tool=callgrind \
    --callgrind-out-file="$WORK/cg.out" --dump-instr=no
  callgrind_control -z "$QPID" >/dev/null 2>&1
  QUEUE_TYPE=$type "$WORK/publisher" "$AMQP_URL" "$WORK/work_stmts" "${q}i:1" >/dev/null
  wait_rows "$WORK_N"
  callgrind_control -d "$QPID" >/dev/null 2>&1
  local f total
  f=$(ls -t "$WORK"/cg.out.* | head -n1)
  total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$f")
  rm -f "$WORK"/cg.out*
  stop_quistel
  delete_queues "${q}i:1"
  # System calls: perf on the syscall tracepoints, the same span.
  reset_table
  start_quistel "${q}s" "[1]" "$QUISTEL" "$type"
  perf stat -x, -e raw_syscalls:sys_enter -p "$QPID" -o "$WORK/perf.txt" &
  local perf=$!
  sleep 0.5
  QUEUE_TYPE=$type "$WORK/publisher" "$AMQP_URL" "$WORK/work_stmts" "${q}s:1" >/dev/null
  wait_rows "$WORK_N"
  kill -INT "$perf"
  wait "$perf" || true
  stop_quistel
  delete_queues "${q}s:1"
  awk -F, -v t="$total" -v n="$WORK_N" '/sys_enter/ { printf "%.0f %.2f", t / n, $1 / n }' "$WORK/perf.txt"
}
if ((WORK_COUNT > 0)) && command -v valgrind >/dev/null && command -v perf >/dev/null; then
  read -r ci cs <<<"$(work_run classic wc)"
  read -r si ss <<<"$(work_run stream ws)"
  echo "work per statement, $WORK_N statements, 1 queue (the poll of the row count included in neither):"
  printf '%-10s %10s instructions %8s system calls\n' classic "$ci" "$cs" stream "$si" "$ss"
  echo "stream / classic: instructions $(ratio "$si" "$ci"), system calls $(ratio "$ss" "$cs")"
fi

# ---------------------------------------------------------------- memory under a backlog
mem_run() { # mem_run BINARY TAG: peak RSS while working through the backlog
  local bin=$1 q="${P}$2:1"
  "$WORK/publisher" "$AMQP_URL" "$WORK/backlog" "$q" >/dev/null
  start_quistel "${P}$2" "[1]" "$bin"
  local deadline=$((SECONDS + BACKLOG_SECONDS)) left hwm
  while ((SECONDS < deadline)) && kill -0 "$QPID" 2>/dev/null; do
    left=$(rabbitmqctl -n "${RABBIT_NODE:-rabbit@localhost}" list_queues name messages 2>/dev/null | awk -v q="$q" '$1 == q { print $2 }')
    [ "${left:-1}" = 0 ] && break
    sleep 2
  done
  hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$QPID/status")
  left=$(rabbitmqctl -n "${RABBIT_NODE:-rabbit@localhost}" list_queues name messages 2>/dev/null | awk -v q="$q" '$1 == q { print $2 }')
  stop_quistel
  delete_queues "$q"
  echo "peak RSS $((hwm / 1024)) MiB (limit 64 MiB), $((BACKLOG - ${left:-0})) consumed in the run"
}

if [ "$BACKLOG" -gt 0 ]; then
  seq 1 "$BACKLOG" | awk '{ printf "DO %d /* backlog statement padded to about one hundred bytes .......... */\n", $1 }' \
    >"$WORK/backlog"
  echo "backlog of $BACKLOG messages: $(mem_run "$QUISTEL" m)"
  [ -z "$PEER" ] || echo "backlog of $BACKLOG messages, peer build: $(mem_run "$PEER" n)"
fi
