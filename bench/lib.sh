# Helpers the benchmark scripts share; source it: . "$(dirname "$0")/lib.sh"
# sql needs MYSQL_HOST, MYSQL_PORT, MYSQL_USER and MYSQL_PASSWORD (scripts/services.sh env).

# median [N...]: the median of the numbers given, or else of those on standard input (blank- or
# line-separated); with an even count, the mean of the two middle ones. Nothing for no numbers.
median() {
  if (($#)); then printf '%s\n' "$@"; else tr ' \t' '\n\n'; fi | grep . | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B [DECIMALS]: A / B with DECIMALS (2) digits; "n/a" when B is zero or empty.
ratio() {
  awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.*f\n", d, a / b }'
}

# free_port: a TCP port on 127.0.0.1 that nothing listens on just now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# sql ARGS...: the mariadb client on the local server as the service user.
sql() { MYSQL_PWD=$MYSQL_PASSWORD mariadb --no-defaults --protocol=tcp -h"$MYSQL_HOST" -P"$MYSQL_PORT" -u"$MYSQL_USER" "$@"; }

# wait_port PORT [SECONDS]: until a server listens there (at most SECONDS, 10 by default);
# status 1 when none did.
wait_port() {
  local _
  for _ in $(seq $((${2:-10} * 10))); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
