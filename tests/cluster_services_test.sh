#!/usr/bin/env bash
# scripts/services.sh cluster: three RabbitMQ nodes start, form one cluster on loopback with
# their own ports and directories, lose and regain a node, and stop; quistel's cluster tests
# (E2E_TESTS_BIN --gtest_filter='QuistelCluster.*') run on it in between. Three more Erlang nodes
# take a minute or more on a small machine: the check runs only with RABBIT_CLUSTER_TEST=1
# and otherwise reports itself skipped (exit 77).
set -euo pipefail

if [ "${RABBIT_CLUSTER_TEST:-0}" != 1 ]; then
  echo "skipped: set RABBIT_CLUSTER_TEST=1 to start a three-node cluster"
  exit 77
fi

SERVICES=${SERVICES_SH:-$(cd "$(dirname "$0")/.." && pwd)/scripts/services.sh}
export CLUSTER_AMQP_PORT=${CLUSTER_AMQP_PORT:-5801}
export CLUSTER_NODE_PREFIX=${CLUSTER_NODE_PREFIX:-cluster}
SERVICES_DIR=${SERVICES_DIR:-/tmp/velmora-services}
node() { echo "$CLUSTER_NODE_PREFIX$1@localhost"; }
port() { echo $((CLUSTER_AMQP_PORT + $1 - 1)); }

failures=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1" >&2; failures=$((failures + 1)); fi
}
listening() { ss -Hltn "sport = :$1" | grep -q .; }
ctl() { # rabbitmqctl against node N, as services.sh would call it
  local n=$1; shift
  if [ "$(id -u)" -eq 0 ]; then /usr/sbin/rabbitmqctl -n "$(node "$n")" "$@"
  else HOME=$SERVICES_DIR/cluster/n$n /usr/lib/rabbitmq/bin/rabbitmqctl -n "$(node "$n")" "$@"; fi
}
running_nodes() { # the running nodes node N reports, sorted, one a line
  ctl "$1" cluster_status --formatter json | sed -n 's/.*"running_nodes":\[\([^]]*\)\].*/\1/p' |
    tr ',' '\n' | tr -d '"' | grep . | sort
}
expect_running() { # expect_running FROM-NODE NODE...
  local from=$1 want; shift
  want=$(for n in "$@"; do node "$n"; done | sort)
  for _ in $(seq 60); do [ "$(running_nodes "$from" 2>/dev/null)" = "$want" ] && return 0; sleep 1; done
  echo "running nodes seen from $(node "$from"): $(running_nodes "$from" 2>&1 | tr '\n' ' ')" >&2
  return 1
}

cleanup() { "$SERVICES" cluster stop >/dev/null 2>&1 || true; }
trap cleanup EXIT

started=$SECONDS
"$SERVICES" cluster start
echo "cluster start took $((SECONDS - started)) s"
check "three running nodes in one cluster" expect_running 1 1 2 3
check "node 3 sees the same cluster" expect_running 3 1 2 3
for n in 1 2 3; do
  check "$(node "$n") answers AMQP on $(port "$n")" listening "$(port "$n")"
  check "$(node "$n") has distribution port $(($(port "$n") + 20000))" listening "$(($(port "$n") + 20000))"
  if [ "$(id -u)" -eq 0 ]; then
    check "$(node "$n")'s directory belongs to rabbitmq" \
      test "$(stat -c %U "$SERVICES_DIR/cluster/n$n/mnesia")" = rabbitmq
  fi
done
check "status lists three nodes up" eval '[ "$("$SERVICES" cluster status | grep -c " up ")" = 3 ]'
env_names_brokers() {
  local want="export CLUSTER_AMQP_URLS='amqp://guest:guest@127.0.0.1:$(port 1)/,amqp://guest:guest@127.0.0.1:$(port 2)/,amqp://guest:guest@127.0.0.1:$(port 3)/'"
  [ "$("$SERVICES" cluster env | head -n1)" = "$want" ]
}
check "env names the three brokers" env_names_brokers

"$SERVICES" cluster stop-node 2
check "node 2 stopped, the others run on" expect_running 1 1 3
check "node 2's port is closed" eval "! listening $(port 2)"
"$SERVICES" cluster start-node 2
check "node 2 back in the cluster" expect_running 1 1 2 3

# quistel on the cluster with quorum queues: a node lost mid-drain, a standby taking over
# (tests/quistel_cluster_e2e_test.cpp, skipped without the cluster's URLs).
if [ -n "${E2E_TESTS_BIN:-}" ]; then
  eval "$("$SERVICES" cluster env)"
  export CLUSTER_AMQP_URLS
  quistel_started=$SECONDS
  check "quistel rides out a lost node and a lost active instance" \
    "$E2E_TESTS_BIN" --gtest_filter='QuistelCluster.*' --gtest_brief=1
  echo "quistel on the cluster took $((SECONDS - quistel_started)) s"
fi

"$SERVICES" cluster stop
for n in 1 2 3; do check "$(node "$n") stopped" eval "! listening $(port "$n")"; done
"$SERVICES" cluster start
check "a second start brings back the same cluster" expect_running 2 1 2 3
"$SERVICES" cluster stop
trap - EXIT
echo "whole check took $((SECONDS - started)) s"
((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all cluster checks passed"
