# Sourced by the AdminApi benchmarks: a Release velmora (built unless VELMORA_BIN is set), the
# local MariaDB and Redis, a database of its own with one account, and the config for it in a
# working directory. Expects ROOT, DB, PASSWORD, BUILD_DIR, POOL (connections) and say(); leaves
# VELMORA_BIN, sql(), free_port(), wait_port(), login_token(), WORK (the current directory), PORT,
# ID (the account) and drop_work (for the caller's exit trap).

if [ -z "${VELMORA_BIN:-}" ]; then
  say "building velmora (Release) in $BUILD_DIR"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" -j2 --target velmora >/dev/null
  VELMORA_BIN=$BUILD_DIR/center/velmora/velmora
fi

"$ROOT/scripts/services.sh" start-mysql
"$ROOT/scripts/services.sh" start-redis
eval "$("$ROOT/scripts/services.sh" env)"

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
sql -e "DROP DATABASE IF EXISTS $DB; CREATE DATABASE $DB CHARACTER SET utf8mb4"

WORK=$(mktemp -d /tmp/velmora-bench.XXXXXX)
drop_work() {
  sql -e "DROP DATABASE IF EXISTS $DB" 2>/dev/null || true
  rm -rf "$WORK"
}

PORT=$(free_port)
cat >"$WORK/config.yaml" <<YAML
root:
  debug: false
  admitted_ips: ["127.0.0.1"]
  web_server_address: "127.0.0.1:$PORT"
  login_max_failures: 1000000  # sign-in attempts in flight count against it: 64 at once here
  db_config:
    admin_db:
      max_open_conns: $POOL
      max_idle_conns: $POOL
      connection_string: "$MYSQL_USER:$MYSQL_PASSWORD@tcp($MYSQL_HOST:$MYSQL_PORT)/$DB?charset=utf8mb4&parseTime=True&loc=Local"
    redis_config:
      connection_string: "$REDIS_ADDR"
      database: 0
      dial_connect_timeout: 5
YAML

cd "$WORK"
printf 'bench\nBench\n%s\n1\n2000-01-01\n13800000000\nb@example.com\nbench\n\n' "$PASSWORD" |
  "$VELMORA_BIN" create-admin >create-admin.out 2>create-admin.err || { cat create-admin.err >&2; exit 1; }
ID=$(tail -n1 create-admin.out)

# login_token PORT: the account's sign-in token from the velmora on PORT (empty when refused).
login_token() {
  curl -s -X POST --data "[\"bench\",\"$PASSWORD\"]" "http://127.0.0.1:$1/AdminApi/Login" |
    sed -n 's/.*"Token":"\(-\{0,1\}[0-9]*\)".*/\1/p'
}
