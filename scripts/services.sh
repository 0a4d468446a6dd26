#!/usr/bin/env bash
# Local MariaDB, Redis and RabbitMQ on loopback for development and tests.
#
#   scripts/services.sh start|stop|status|env
#   scripts/services.sh restart-mysql|start-mysql|stop-mysql
#   scripts/services.sh start-redis|stop-redis|start-rabbitmq|stop-rabbitmq
#   scripts/services.sh cluster start|stop|status|env|stop-node N|start-node N
#   scripts/services.sh tls-files
#
# State lives under $SERVICES_DIR (default /tmp/velmora-services). A server already
# answering on its port is reused as it is. Ports: MYSQL_PORT, REDIS_PORT, AMQP_PORT.
# RABBIT_NODE: the broker's node name (default rabbit@localhost; another name and ports give a
# second, independent set of servers beside the first, with its own SERVICES_DIR).
# RABBIT_SCHEDULERS: the broker's scheduler threads (default 1, see rabbit_env).
# `cluster` manages a three-node RabbitMQ cluster beside the single node (see cluster_*).
# TLS: MariaDB accepts TLS on its port and RabbitMQ has an amqps listener on AMQPS_PORT
# (default AMQP_PORT - 1), both with a throw-away CA made under $SERVICES_DIR/tls (see make_tls_files).
set -euo pipefail

SERVICES_DIR=${SERVICES_DIR:-/tmp/velmora-services}
MYSQL_PORT=${MYSQL_PORT:-13306}
MYSQL_USER=velmora
MYSQL_PASSWORD=${MYSQL_PASSWORD:-velmora_pw}
MYSQL_DATABASE=velmora
REDIS_PORT=${REDIS_PORT:-16379}
AMQP_PORT=${AMQP_PORT:-5672}
RABBIT_NODE=${RABBIT_NODE:-rabbit@localhost}
AMQPS_PORT=${AMQPS_PORT:-$((AMQP_PORT - 1))}
TLS_DIR=$SERVICES_DIR/tls

MYSQL_DIR=$SERVICES_DIR/mysql
MYSQL_SOCK=$MYSQL_DIR/mysqld.sock
MYSQL_LOG=$MYSQL_DIR/mysqld.log
MYSQL_PID=$MYSQL_DIR/mysqld.pid
REDIS_DIR=$SERVICES_DIR/redis
RABBIT_DIR=$SERVICES_DIR/rabbitmq
RABBIT_LOG=$RABBIT_DIR/log/startup.log

MYSQL_WAIT=${MYSQL_WAIT:-90}
REDIS_WAIT=${REDIS_WAIT:-30}
RABBIT_WAIT=${RABBIT_WAIT:-180}
RABBIT_SCHEDULERS=${RABBIT_SCHEDULERS:-1}

say() { echo "services: $*" >&2; }

fail() { # fail MESSAGE [LOGFILE]
  say "ERROR: $1"
  if [ -n "${2:-}" ] && [ -f "$2" ]; then
    say "last lines of $2:"
    tail -n 40 "$2" | sed 's/^/    /' >&2
  fi
  exit 1
}

need() { command -v "$1" >/dev/null 2>&1 || fail "$1 not found; run scripts/deps.sh first"; }

is_root() { [ "$(id -u)" -eq 0 ]; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_for SECONDS CHECK... : polls CHECK every half second.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}

pid_alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# ---------------------------------------------------------------- MariaDB

mysql_tcp() { # runs the client as the service user over TCP
  MYSQL_PWD=$MYSQL_PASSWORD mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$MYSQL_PORT" \
    -u"$MYSQL_USER" --connect-timeout=5 "$@"
}

mysql_root() { # root over our own socket (unix-socket authentication)
  # The client would otherwise follow MYSQL_HOST from the environment to TCP.
  env -u MYSQL_HOST -u MYSQL_TCP_PORT -u MYSQL_PWD \
    mariadb --no-defaults --protocol=socket --socket="$MYSQL_SOCK" -uroot --connect-timeout=5 "$@"
}

mysql_up() { # answers on the port as the service user
  mysql_tcp -Nse 'SELECT 1' >/dev/null 2>&1
}

mysql_provision() {
  local pw=${MYSQL_PASSWORD//\'/\'\'}
  mysql_root <<SQL
CREATE USER IF NOT EXISTS '$MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS '$MYSQL_USER'@'localhost' IDENTIFIED BY '$pw';
ALTER USER '$MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$pw';
ALTER USER '$MYSQL_USER'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL ON *.* TO '$MYSQL_USER'@'127.0.0.1';
GRANT ALL ON *.* TO '$MYSQL_USER'@'localhost';
-- An account the server admits over TLS only: a test that signs a service in with it proves
-- that every session of the service was encrypted.
CREATE USER IF NOT EXISTS '${MYSQL_USER}_tls'@'127.0.0.1' IDENTIFIED BY '$pw' REQUIRE SSL;
CREATE USER IF NOT EXISTS '${MYSQL_USER}_tls'@'localhost' IDENTIFIED BY '$pw' REQUIRE SSL;
GRANT ALL ON *.* TO '${MYSQL_USER}_tls'@'127.0.0.1';
GRANT ALL ON *.* TO '${MYSQL_USER}_tls'@'localhost';
CREATE DATABASE IF NOT EXISTS \`$MYSQL_DATABASE\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
FLUSH PRIVILEGES;
SQL
}

start_mysql() {
  if mysql_up; then
    # Our own server gets the accounts of a newer provisioning too (all of it is idempotent).
    if [ -S "$MYSQL_SOCK" ]; then mysql_provision 2>/dev/null || true; fi
    say "mariadb: reusing server on 127.0.0.1:$MYSQL_PORT"; return 0
  fi
  if port_open "$MYSQL_PORT"; then
    # Something answers but our user cannot log in: provision it if the server is ours.
    if [ -S "$MYSQL_SOCK" ] && mysql_provision 2>/dev/null && mysql_up; then
      say "mariadb: reusing server on 127.0.0.1:$MYSQL_PORT"; return 0
    fi
    fail "port $MYSQL_PORT is taken by a server where '$MYSQL_USER' cannot log in (set MYSQL_PORT to another port)"
  fi
  need mariadbd; need mariadb-install-db; need mariadb
  make_tls_files
  local user_opt=() sock_user
  sock_user=$(id -un)
  is_root && user_opt=(--user=root)
  mkdir -p "$MYSQL_DIR"
  if [ ! -f "$MYSQL_DIR/.initialized" ]; then
    say "mariadb: creating data directory $MYSQL_DIR/data"
    rm -rf "$MYSQL_DIR/data"
    mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$MYSQL_DIR/data" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$sock_user" \
      --skip-test-db >"$MYSQL_DIR/install.log" 2>&1 \
      || fail "mariadb-install-db failed" "$MYSQL_DIR/install.log"
  fi
  say "mariadb: starting on 127.0.0.1:$MYSQL_PORT"
  # Test and development server: durability traded for speed, many connections for parallel tests.
  setsid mariadbd --no-defaults "${user_opt[@]}" --datadir="$MYSQL_DIR/data" \
    --bind-address=127.0.0.1 --port="$MYSQL_PORT" --socket="$MYSQL_SOCK" \
    --pid-file="$MYSQL_PID" --log-error="$MYSQL_LOG" --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --max-connections=1000 --max-allowed-packet=64M \
    --innodb-buffer-pool-size=256M --innodb-flush-log-at-trx-commit=2 \
    --innodb-doublewrite=0 --innodb-use-native-aio=0 \
    --ssl-ca="$TLS_DIR/ca.pem" --ssl-cert="$TLS_DIR/server.pem" --ssl-key="$TLS_DIR/server-key.pem" \
    </dev/null >>"$MYSQL_LOG" 2>&1 9>&- &
  local pid=$!
  wait_for "$MYSQL_WAIT" eval "[ -S '$MYSQL_SOCK' ] && mysql_root -e 'SELECT 1' >/dev/null 2>&1 || ! kill -0 $pid 2>/dev/null" || true
  kill -0 "$pid" 2>/dev/null || fail "mariadbd exited during start-up" "$MYSQL_LOG"
  mysql_root -e 'SELECT 1' >/dev/null 2>&1 || fail "mariadbd did not answer within ${MYSQL_WAIT}s" "$MYSQL_LOG"
  mysql_provision || fail "could not create user '$MYSQL_USER' and database '$MYSQL_DATABASE'" "$MYSQL_LOG"
  touch "$MYSQL_DIR/.initialized"
  wait_for 10 mysql_up || fail "mariadb: '$MYSQL_USER' cannot log in over TCP" "$MYSQL_LOG"
  say "mariadb: ready"
}

stop_mysql() {
  if mysql_up; then
    MYSQL_PWD=$MYSQL_PASSWORD mariadb-admin --no-defaults --protocol=tcp -h127.0.0.1 -P"$MYSQL_PORT" \
      -u"$MYSQL_USER" shutdown >/dev/null 2>&1 || true
  elif [ -S "$MYSQL_SOCK" ]; then
    mariadb-admin --no-defaults --socket="$MYSQL_SOCK" -uroot shutdown >/dev/null 2>&1 || true
  fi
  if pid_alive "$MYSQL_PID"; then
    wait_for 60 eval "! pid_alive '$MYSQL_PID'" || { kill -9 "$(cat "$MYSQL_PID")" 2>/dev/null || true; }
  fi
  wait_for 30 eval "! port_open $MYSQL_PORT" || fail "mariadb: port $MYSQL_PORT still answers after shutdown"
  say "mariadb: stopped"
}

# ---------------------------------------------------------------- TLS

# A throw-away CA and a server certificate for localhost and 127.0.0.1, for the tests only, plus
# a second CA that signed nothing here (a client that trusts only it must refuse our servers).
# The key is world-readable so the database and broker users can load it: it protects nothing.
make_tls_files() {
  [ -s "$TLS_DIR/server-key.pem" ] && [ -s "$TLS_DIR/untrusted-ca.pem" ] && return 0
  need openssl
  mkdir -p "$TLS_DIR"
  local d=$TLS_DIR
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=velmora test CA" \
    -keyout "$d/ca-key.pem" -out "$d/ca.pem" >/dev/null 2>&1 || fail "openssl: cannot make the test CA"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$d/server-key.pem" -out "$d/server.csr" >/dev/null 2>&1 || fail "openssl: cannot make the server key"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca-key.pem" -CAcreateserial \
    -days 3650 -extfile "$d/server.ext" -out "$d/server.pem" >/dev/null 2>&1 || fail "openssl: cannot sign the server certificate"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=velmora untrusted CA" \
    -keyout "$d/untrusted-ca-key.pem" -out "$d/untrusted-ca.pem" >/dev/null 2>&1 || fail "openssl: cannot make the second CA"
  chmod 755 "$SERVICES_DIR" "$d"
  chmod 644 "$d"/*.pem
  say "tls: test CA and server certificate in $d"
}

# ---------------------------------------------------------------- Redis

redis_up() { [ "$(redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping 2>/dev/null)" = PONG ]; }

start_redis() {
  need redis-server; need redis-cli
  if redis_up; then say "redis: reusing server on 127.0.0.1:$REDIS_PORT"; return 0; fi
  port_open "$REDIS_PORT" && fail "port $REDIS_PORT is taken by something that is not Redis (set REDIS_PORT)"
  mkdir -p "$REDIS_DIR"
  say "redis: starting on 127.0.0.1:$REDIS_PORT"
  : >"$REDIS_DIR/redis.log"
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
    --daemonize yes --dir "$REDIS_DIR" --pidfile "$REDIS_DIR/redis.pid" \
    --logfile "$REDIS_DIR/redis.log" </dev/null >>"$REDIS_DIR/redis.log" 2>&1 9>&- \
    || fail "redis-server failed to start" "$REDIS_DIR/redis.log"
  wait_for "$REDIS_WAIT" redis_up || fail "redis did not answer within ${REDIS_WAIT}s" "$REDIS_DIR/redis.log"
  say "redis: ready"
}

stop_redis() {
  redis_up && { redis-cli -h 127.0.0.1 -p "$REDIS_PORT" shutdown nosave >/dev/null 2>&1 || true; }
  wait_for 20 eval "! port_open $REDIS_PORT" || fail "redis: port $REDIS_PORT still answers after shutdown"
  say "redis: stopped"
}

# ---------------------------------------------------------------- RabbitMQ

rabbit_env() {
  export RABBITMQ_NODENAME=$RABBIT_NODE
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT=$AMQP_PORT
  export RABBITMQ_DIST_PORT=$((AMQP_PORT + 20000))
  export RABBITMQ_MNESIA_BASE=$RABBIT_DIR/mnesia
  export RABBITMQ_LOG_BASE=$RABBIT_DIR/log
  export RABBITMQ_ENABLED_PLUGINS_FILE=$RABBIT_DIR/enabled_plugins
  export RABBITMQ_CONFIG_FILE=$RABBIT_DIR/rabbitmq.conf
  export RABBITMQ_ADVANCED_CONFIG_FILE=$RABBIT_DIR/advanced.config
  export RABBITMQ_PID_FILE=$RABBIT_DIR/rabbit.pid
  # Erlang distribution and the port mapper on loopback only.
  export ERL_EPMD_ADDRESS=127.0.0.1
  # One scheduler thread by default: on a small machine that also runs MariaDB and both
  # services, a scheduler per core mostly adds cross-core wake-ups (quistel's bench: one
  # queue 0.79 against 0.71 of the bare rate with two).
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1} +S $RABBIT_SCHEDULERS:$RABBIT_SCHEDULERS"
  # Without root the Erlang cookie lives with the node's state.
  if ! is_root; then export HOME=$RABBIT_DIR; fi
}

# Debian's wrappers drop to the rabbitmq user when run as root; otherwise call the real scripts.
rabbit_bin() {
  if is_root; then echo "/usr/sbin/$1"; else echo "/usr/lib/rabbitmq/bin/$1"; fi
}

rabbitmqctl_() { rabbit_env; "$(rabbit_bin rabbitmqctl)" -n "$RABBIT_NODE" "$@" 9>&-; }

rabbit_up() { port_open "$AMQP_PORT"; }

ensure_localhost() {
  getent hosts localhost >/dev/null 2>&1 && return 0
  is_root || fail "'localhost' does not resolve; add '127.0.0.1 localhost' to /etc/hosts"
  echo "127.0.0.1 localhost" >>/etc/hosts
}

start_rabbitmq() {
  if rabbit_up; then say "rabbitmq: reusing server on 127.0.0.1:$AMQP_PORT"; return 0; fi
  need rabbitmq-server; need rabbitmqctl
  ensure_localhost
  rabbit_env
  mkdir -p "$RABBIT_DIR/mnesia" "$RABBIT_DIR/log"
  echo '[].' >"$RABBIT_DIR/enabled_plugins"
  cat >"$RABBIT_DIR/rabbitmq.conf" <<EOF
loopback_users.guest = true
default_vhost = /
default_user = guest
default_pass = guest
disk_free_limit.absolute = 50MB
EOF
  if [ -n "$AMQPS_PORT" ]; then
    make_tls_files
    cat >>"$RABBIT_DIR/rabbitmq.conf" <<EOF
listeners.ssl.default = 127.0.0.1:$AMQPS_PORT
ssl_options.cacertfile = $TLS_DIR/ca.pem
ssl_options.certfile = $TLS_DIR/server.pem
ssl_options.keyfile = $TLS_DIR/server-key.pem
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
EOF
  fi
  echo '[].' >"$RABBIT_DIR/advanced.config"
  : >"$RABBIT_LOG"
  if is_root; then
    chmod 755 "$SERVICES_DIR"
    chown -R rabbitmq:rabbitmq "$RABBIT_DIR"
  fi
  say "rabbitmq: starting node $RABBIT_NODE on 127.0.0.1:$AMQP_PORT"
  setsid "$(rabbit_bin rabbitmq-server)" </dev/null >>"$RABBIT_LOG" 2>&1 9>&- &
  local pid=$!
  local deadline=$((SECONDS + RABBIT_WAIT))
  until rabbit_up; do
    kill -0 "$pid" 2>/dev/null || fail "rabbitmq-server exited during start-up" "$(rabbit_last_log)"
    ((SECONDS < deadline)) || fail "rabbitmq did not answer within ${RABBIT_WAIT}s" "$(rabbit_last_log)"
    sleep 1
  done
  rabbitmqctl_ await_startup --timeout "$RABBIT_WAIT" >/dev/null 2>&1 \
    || fail "rabbitmq answered on its port but did not finish start-up" "$(rabbit_last_log)"
  say "rabbitmq: ready"
}

rabbit_last_log() { # the node log says more than the start-up output when there is one
  local f=$RABBIT_DIR/log/$RABBIT_NODE.log
  if [ -s "$f" ]; then echo "$f"; else echo "$RABBIT_LOG"; fi
}

stop_rabbitmq() {
  if rabbit_up || pid_alive "$RABBIT_DIR/rabbit.pid"; then
    rabbitmqctl_ shutdown >/dev/null 2>&1 || true
  fi
  if pid_alive "$RABBIT_DIR/rabbit.pid"; then
    wait_for 30 eval "! pid_alive '$RABBIT_DIR/rabbit.pid'" || kill -9 "$(cat "$RABBIT_DIR/rabbit.pid")" 2>/dev/null || true
  fi
  wait_for 30 eval "! rabbit_up" || fail "rabbitmq: port $AMQP_PORT still answers after shutdown"
  say "rabbitmq: stopped"
}

# ---------------------------------------------------------------- RabbitMQ cluster

# Three nodes on loopback beside the single node, for tests and for trying a cluster out:
# nodes <CLUSTER_NODE_PREFIX>1..3@localhost (default cluster1..3), AMQP ports CLUSTER_AMQP_PORT,
# +1, +2 (default 5801-5803), distribution ports AMQP + 20000, one directory per node under
# $SERVICES_DIR/cluster owned by the rabbitmq user. Nodes 2 and 3 join node 1 on the first start;
# stop keeps the data, so the next start brings back the same cluster and its queues.
CLUSTER_AMQP_PORT=${CLUSTER_AMQP_PORT:-5801}
CLUSTER_NODE_PREFIX=${CLUSTER_NODE_PREFIX:-cluster}
CLUSTER_DIR=$SERVICES_DIR/cluster

cluster_node() { echo "$CLUSTER_NODE_PREFIX$1@localhost"; }

# cluster_do N COMMAND...: COMMAND with the single-node settings pointed at node N.
cluster_do() (
  local n=$1; shift
  RABBIT_NODE=$(cluster_node "$n")
  AMQP_PORT=$((CLUSTER_AMQP_PORT + n - 1))
  AMQPS_PORT= # plain AMQP only on the cluster's nodes
  RABBIT_DIR=$CLUSTER_DIR/n$n
  RABBIT_LOG=$RABBIT_DIR/log/startup.log
  # Without root each node keeps its cookie under its own directory: the same one for all three.
  if ! is_root; then
    mkdir -p "$RABBIT_DIR"
    install -m 400 "$CLUSTER_DIR/.erlang.cookie" "$RABBIT_DIR/.erlang.cookie" 2>/dev/null || true
  fi
  "$@"
)

cluster_check_ports() {
  local n port
  for n in 1 2 3; do
    port=$((CLUSTER_AMQP_PORT + n - 1))
    ((port != AMQP_PORT)) || fail "cluster: AMQP port $port is the single node's (set CLUSTER_AMQP_PORT)"
  done
}

# Whether node N is a member of node 1's cluster.
cluster_member() {
  cluster_do 1 rabbitmqctl_ cluster_status --formatter json 2>/dev/null | grep -q "\"$(cluster_node "$1")\""
}

cluster_running_count() {
  cluster_do 1 rabbitmqctl_ cluster_status --formatter json 2>/dev/null |
    sed -n 's/.*"running_nodes":\[\([^]]*\)\].*/\1/p' | tr ',' '\n' | grep -c "@" || true
}

cluster_start_nodes() { # cluster_start_nodes N...: in parallel (restarted members wait for each other)
  local n pids=() rc=0
  for n in "$@"; do
    cluster_do "$n" start_rabbitmq &
    pids+=($!)
  done
  for n in "${pids[@]}"; do wait "$n" || rc=1; done
  ((rc == 0)) || fail "cluster: a node did not start (logs under $CLUSTER_DIR/n*/log)"
}

cluster_start() {
  cluster_check_ports
  need rabbitmq-server; need rabbitmqctl
  mkdir -p "$CLUSTER_DIR"
  chmod 755 "$SERVICES_DIR" "$CLUSTER_DIR"
  if ! is_root && [ ! -f "$CLUSTER_DIR/.erlang.cookie" ]; then
    (umask 077; head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$CLUSTER_DIR/.erlang.cookie")
  fi
  say "cluster: starting nodes $(cluster_node 1), $(cluster_node 2), $(cluster_node 3) on ports $CLUSTER_AMQP_PORT-$((CLUSTER_AMQP_PORT + 2))"
  cluster_start_nodes 1 2 3
  local n
  for n in 2 3; do
    cluster_member "$n" && continue
    say "cluster: $(cluster_node "$n") joins $(cluster_node 1)"
    cluster_do "$n" rabbitmqctl_ stop_app >/dev/null || fail "cluster: cannot stop the app of $(cluster_node "$n")"
    cluster_do "$n" rabbitmqctl_ join_cluster "$(cluster_node 1)" >/dev/null \
      || fail "cluster: $(cluster_node "$n") could not join $(cluster_node 1)"
    cluster_do "$n" rabbitmqctl_ start_app >/dev/null || fail "cluster: cannot start the app of $(cluster_node "$n")"
  done
  wait_for 60 eval '[ "$(cluster_running_count)" = 3 ]' \
    || fail "cluster: $(cluster_running_count) of 3 nodes running after start"
  say "cluster: ready, 3 nodes running"
}

cluster_stop() {
  local n pids=() rc=0
  for n in 1 2 3; do
    cluster_do "$n" stop_rabbitmq &
    pids+=($!)
  done
  for n in "${pids[@]}"; do wait "$n" || rc=1; done
  ((rc == 0)) || fail "cluster: a node did not stop"
  say "cluster: stopped"
}

cluster_node_arg() {
  case "${1:-}" in 1|2|3) ;; *) fail "cluster: give the node number, 1, 2 or 3" ;; esac
}

cluster_status() {
  local n port rc=0
  for n in 1 2 3; do
    port=$((CLUSTER_AMQP_PORT + n - 1))
    if port_open "$port"; then echo "$(cluster_node "$n")  up    127.0.0.1:$port"
    else echo "$(cluster_node "$n")  down  127.0.0.1:$port"; rc=3; fi
  done
  port_open "$CLUSTER_AMQP_PORT" && echo "running nodes: $(cluster_running_count)"
  return $rc
}

cluster_print_env() {
  local n urls=
  for n in 1 2 3; do urls="$urls${urls:+,}amqp://guest:guest@127.0.0.1:$((CLUSTER_AMQP_PORT + n - 1))/"; done
  echo "export CLUSTER_AMQP_URLS='$urls'"
  for n in 1 2 3; do echo "export CLUSTER_NODE_$n=$(cluster_node "$n")"; done
}

cluster_command() {
  case "${1:-}" in
    start) locked cluster_start ;;
    stop) locked cluster_stop ;;
    status) cluster_status ;;
    env) cluster_print_env ;;
    stop-node) cluster_node_arg "${2:-}"; locked cluster_do "$2" stop_rabbitmq ;;
    start-node) cluster_node_arg "${2:-}"; locked cluster_start_nodes "$2" ;;
    *) echo "usage: $0 cluster start|stop|status|env|stop-node N|start-node N" >&2; exit 2 ;;
  esac
}

# ---------------------------------------------------------------- commands

print_env() {
  cat <<EOF
export SERVICES_DIR='$SERVICES_DIR'
export RABBIT_NODE=$RABBIT_NODE
export MYSQL_HOST=127.0.0.1
export MYSQL_PORT=$MYSQL_PORT
export MYSQL_USER=$MYSQL_USER
export MYSQL_PASSWORD='${MYSQL_PASSWORD//\'/\'\\\'\'}'
export MYSQL_DATABASE=$MYSQL_DATABASE
export REDIS_ADDR=127.0.0.1:$REDIS_PORT
export AMQP_URL=amqp://guest:guest@127.0.0.1:$AMQP_PORT/
export AMQPS_URL=amqps://guest:guest@localhost:$AMQPS_PORT/
export TLS_DIR='$TLS_DIR'
EOF
}

status() {
  local rc=0
  if mysql_up; then echo "mariadb  up    127.0.0.1:$MYSQL_PORT"; else echo "mariadb  down  127.0.0.1:$MYSQL_PORT"; rc=3; fi
  if redis_up; then echo "redis    up    127.0.0.1:$REDIS_PORT"; else echo "redis    down  127.0.0.1:$REDIS_PORT"; rc=3; fi
  if rabbit_up; then echo "rabbitmq up    127.0.0.1:$AMQP_PORT"; else echo "rabbitmq down  127.0.0.1:$AMQP_PORT"; rc=3; fi
  return $rc
}

# One start or stop at a time: parallel test runs share these servers.
# The servers are started with descriptor 9 closed so they never hold the lock.
locked() {
  mkdir -p "$SERVICES_DIR"
  exec 9>"$SERVICES_DIR/services.lock"
  flock -w 600 9 || fail "another services.sh has held $SERVICES_DIR/services.lock for 10 minutes"
  "$@"
}

case "${1:-}" in
  start) locked eval 'start_mysql; start_redis; start_rabbitmq' ;;
  stop) locked eval 'stop_rabbitmq; stop_redis; stop_mysql' ;;
  status) status ;;
  env) print_env ;;
  start-mysql) locked start_mysql ;;
  stop-mysql) locked stop_mysql ;;
  restart-mysql) locked eval 'stop_mysql; start_mysql' ;;
  start-redis) locked start_redis ;;
  stop-redis) locked stop_redis ;;
  start-rabbitmq) locked start_rabbitmq ;;
  stop-rabbitmq) locked stop_rabbitmq ;;
  cluster) shift; cluster_command "$@" ;;
  tls-files) locked make_tls_files ;;
  *)
    echo "usage: $0 start|stop|status|env|restart-mysql|start-mysql|stop-mysql|start-redis|stop-redis|start-rabbitmq|stop-rabbitmq|cluster ...|tls-files" >&2
    exit 2 ;;
esac
