#!/usr/bin/env bash
# Runs velmora and quistel locally: installs what is missing, builds in Release, starts the
# local MariaDB, Redis and RabbitMQ, writes run/config.yaml when there is none, and runs both
# services in the foreground with their output prefixed by name. Ctrl-C stops both.
#   BUILD_DIR (default build-release), BUILD_TYPE (default Release)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
export BUILD_DIR=${BUILD_DIR:-build-release}
RUN_DIR=$ROOT/run

scripts/deps.sh
BUILD_TYPE=${BUILD_TYPE:-Release} scripts/build.sh --target velmora quistel
scripts/services.sh start
eval "$(scripts/services.sh env)"

# config.yaml from the example, pointed at the local servers.
mkdir -p "$RUN_DIR"
if [ ! -f "$RUN_DIR/config.yaml" ]; then
  dsn="$MYSQL_USER:$MYSQL_PASSWORD@tcp($MYSQL_HOST:$MYSQL_PORT)/$MYSQL_DATABASE?charset=utf8mb4\&parseTime=true\&loc=Local\&timeout=5s"
  sed -e "s|connection_string: velmora:.*|connection_string: $dsn|" \
      -e "s|connection_string: 127.0.0.1:16379|connection_string: $REDIS_ADDR|" \
      -e "s|rabbitmq_address: .*|rabbitmq_address: $AMQP_URL|" \
      scripts/config.example.yaml >"$RUN_DIR/config.yaml"
  echo "run: wrote $RUN_DIR/config.yaml"
fi
# One working directory per service: each keeps its own LOG (and quistel its ErrSql) there,
# both read the one run/config.yaml.
for svc in velmora quistel; do
  mkdir -p "$RUN_DIR/$svc"
  ln -sfn ../config.yaml "$RUN_DIR/$svc/config.yaml"
done

web_address=$(sed -n 's/^  web_server_address: *//p' "$RUN_DIR/config.yaml" | tr -d '"' | head -n1)
web_address=${web_address:-127.0.0.1:8080}

# >>> demo administrator: create one when the admin table is empty (`velmora create-admin`
# reads account, name and password from standard input) and print the curl commands to log in.
demo_admin() {
  local count password token_hint
  count=$(MYSQL_PWD=$MYSQL_PASSWORD mariadb --no-defaults --protocol=tcp -h"$MYSQL_HOST" -P"$MYSQL_PORT" \
    -u"$MYSQL_USER" -N -e 'SELECT count(*) FROM admin' "$MYSQL_DATABASE" 2>/dev/null) || return 0
  if [ "$count" = 0 ]; then
    # A fresh random password each time: there is no built-in one.
    password=$(openssl rand -hex 12)
    printf 'admin\n演示管理员\n%s\n1\n2000-01-01\n13800000000\nadmin@example.com\ndemo\ndemo account\n' "$password" |
      (cd "$RUN_DIR/velmora" && "$ROOT/$BUILD_DIR/center/velmora/velmora" create-admin >/dev/null 2>&1) ||
      { echo "run: could not create the demo administrator"; return 0; }
    echo "run: created the demo administrator 'admin' with password $password (shown only now)"
  else
    password='<password>'
  fi
  token_hint="TOKEN=\$(curl -s -X POST -d '[\"admin\",\"$password\"]' http://$host:$port/AdminApi/Login | sed -n 's/.*\"Token\":\"\\([-0-9]*\\)\".*/\\1/p')"
  echo "run: log in:    $token_hint"
  echo "run: then call: curl -s -X POST -H \"token: \$TOKEN\" -d '[1]' http://$host:$port/AdminApi/Get"
}
# <<< demo administrator

pids=()
names=()
start_service() { # start_service NAME: runs from run/NAME, output prefixed "[NAME] "
  local name=$1
  (cd "$RUN_DIR/$name" && exec "$ROOT/$BUILD_DIR/center/$name/$name") \
    > >(sed -u "s/^/[$name] /") 2>&1 &
  pids+=($!)
  names+=("$name")
}

stop_all() {
  trap - INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap 'echo; echo "run: stopping"; stop_all; exit 130' INT TERM

start_service velmora
start_service quistel
echo "run: velmora (http://$web_address) and quistel started; Ctrl-C stops both"

host=${web_address%:*}
port=${web_address##*:}
if [ -z "$host" ] || [ "$host" = 0.0.0.0 ]; then host=127.0.0.1; fi
for _ in $(seq 120); do
  (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && { demo_admin; break; }
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.5
done

# When one service ends by itself, stop the other too and pass on its status.
set +e
wait -n -p finished "${pids[@]}"
status=$?
for i in "${!pids[@]}"; do
  [ "${pids[$i]}" = "$finished" ] && echo "run: ${names[$i]} exited with status $status; stopping"
done
stop_all
exit "$status"
