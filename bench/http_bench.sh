#!/usr/bin/env bash
# HTTP front throughput against nginx, measured in the same run on loopback:
#   (a) GET /Remarks            vs nginx serving the same page bytes from a file;
#   (b) POST /AdminApi/<unknown> with body [] and a valid token (one error log entry per
#       request in velmora)      vs nginx returning the same envelope bytes.
#   (e) GET /console/           vs nginx serving the same page bytes with the same headers;
#   (b') (b) again against a velmora with `console: false`: the console's route must not slow
#       the API path (its ratio to nginx no lower than (b)'s without it). (b) and (b') are
#       medians of 3 rounds in alternating order.
# Both again over HTTPS (a second velmora with the test certificate of scripts/services.sh, nginx
# with the same certificate, TLS versions and ciphers), and velmora's HTTPS against its HTTP.
# wrk: 2 threads, 64 connections, 10 s per run (kept-alive connections: one handshake each).
# Also velmora's idle resident memory.
# Needs the local servers (scripts/services.sh start) and a release build of velmora
# (VELMORA_BIN, default build-release/center/velmora/velmora; built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DURATION=${DURATION:-10s}
THREADS=2
CONNS=64

VELMORA_BIN=${VELMORA_BIN:-$ROOT/build-release/center/velmora/velmora}
if [ ! -x "$VELMORA_BIN" ]; then
  echo "bench: building velmora (Release) into build-release" >&2
  BUILD_DIR=build-release BUILD_TYPE=Release scripts/build.sh --target velmora >/dev/null
fi

eval "$(scripts/services.sh env)"
DB=velmora_bench_http
MYSQL=(mysql -h "$MYSQL_HOST" -P "$MYSQL_PORT" -u "$MYSQL_USER" "-p$MYSQL_PASSWORD")
"${MYSQL[@]}" -e "CREATE DATABASE IF NOT EXISTS $DB" 2>/dev/null

. bench/lib.sh  # the working directory is the repository root
VPORT=$(free_port)
NPORT=$(free_port)
VSPORT=$(free_port)
VOPORT=$(free_port)
NSPORT=$(free_port)
CA="$TLS_DIR/ca.pem"
TMP=$(mktemp -d /tmp/http_bench.XXXXXX)
VPID=""
VSPID=""
VOPID=""
NPID=""
cleanup() {
  set +e
  [ -n "$VPID" ] && kill "$VPID" 2>/dev/null
  [ -n "$VSPID" ] && kill "$VSPID" 2>/dev/null
  [ -n "$VOPID" ] && kill "$VOPID" 2>/dev/null
  [ -n "$NPID" ] && kill "$NPID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

# --- velmora ---------------------------------------------------------------------------
mkdir -p "$TMP/velmora"
cat > "$TMP/velmora/config.yaml" <<YAML
root:
  debug: false
  web_server_address: "127.0.0.1:$VPORT"
  admitted_ips: ["127.0.0.1"]
  db_config:
    admin_db:
      connection_string: "$MYSQL_USER:$MYSQL_PASSWORD@tcp($MYSQL_HOST:$MYSQL_PORT)/$DB?charset=utf8mb4&parseTime=True&loc=Local"
    redis_config:
      connection_string: "$REDIS_ADDR"
YAML
(cd "$TMP/velmora" && exec "$VELMORA_BIN" >stdout.txt 2>stderr.txt) &
VPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$VPORT/Remarks" && break; sleep 0.1; done
# The same over HTTPS, in a directory of its own.
mkdir -p "$TMP/velmora-https"
sed "s/127.0.0.1:$VPORT/127.0.0.1:$VSPORT/" "$TMP/velmora/config.yaml" > "$TMP/velmora-https/config.yaml"
printf '  tls_cert_file: "%s"\n  tls_key_file: "%s"\n' "$TLS_DIR/server.pem" "$TLS_DIR/server-key.pem" \
  >> "$TMP/velmora-https/config.yaml"
(cd "$TMP/velmora-https" && exec "$VELMORA_BIN" >stdout.txt 2>stderr.txt) &
VSPID=$!
for _ in $(seq 100); do curl -s --cacert "$CA" -o /dev/null "https://127.0.0.1:$VSPORT/Remarks" && break; sleep 0.1; done
# The same without the console, in a directory of its own.
mkdir -p "$TMP/velmora-noconsole"
sed "s/127.0.0.1:$VPORT/127.0.0.1:$VOPORT/" "$TMP/velmora/config.yaml" > "$TMP/velmora-noconsole/config.yaml"
printf '  console: false\n' >> "$TMP/velmora-noconsole/config.yaml"
(cd "$TMP/velmora-noconsole" && exec "$VELMORA_BIN" >stdout.txt 2>stderr.txt) &
VOPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$VOPORT/Remarks" && break; sleep 0.1; done
sleep 1
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
IDLE_RSS=$(rss_kib "$VPID")

# A bench account, then its token.
PW_MD5=$(printf '%s' benchpw | md5sum | awk '{print toupper($1)}')
"${MYSQL[@]}" "$DB" 2>/dev/null -e "DELETE FROM \`admin\` WHERE \`account\`='bench';
  INSERT INTO \`admin\` (\`account\`,\`name\`,\`password\`,\`sex\`,\`birthday\`,\`phone\`,\`email\`,\`wechat_group\`,\`describe\`)
  VALUES ('bench','bench','$PW_MD5',1,'2000-01-01',1,'b@x','g','');" || true
TOKEN=$(curl -s -X POST --data '["bench","benchpw"]' "http://127.0.0.1:$VPORT/AdminApi/Login" |
        sed -n 's/.*"Token":"\([-0-9]*\)".*/\1/p')
if [ -z "$TOKEN" ]; then  # the end-to-end test build (velmora_test_server) signs in without a database
  TOKEN=$(curl -s -X POST --data '["bench",1]' "http://127.0.0.1:$VPORT/TestApi/Login" |
          sed -n 's/.*"Token":"\([-0-9]*\)".*/\1/p')
fi
[ -n "$TOKEN" ] || { echo "bench: login failed" >&2; exit 1; }
# Each instance keeps its own logins.
STOKEN=$(curl -s --cacert "$CA" -X POST --data '["bench","benchpw"]' "https://127.0.0.1:$VSPORT/AdminApi/Login" |
         sed -n 's/.*"Token":"\([-0-9]*\)".*/\1/p')
[ -n "$STOKEN" ] || { echo "bench: login over https failed" >&2; exit 1; }
OTOKEN=$(curl -s -X POST --data '["bench","benchpw"]' "http://127.0.0.1:$VOPORT/AdminApi/Login" |
         sed -n 's/.*"Token":"\([-0-9]*\)".*/\1/p')
[ -n "$OTOKEN" ] || { echo "bench: login without the console failed" >&2; exit 1; }

curl -s "http://127.0.0.1:$VPORT/Remarks" > "$TMP/remarks.txt"
curl -s -D "$TMP/console.head" "http://127.0.0.1:$VPORT/console/" > "$TMP/console.html"
[ -s "$TMP/console.html" ] || { echo "bench: velmora serves no /console/" >&2; exit 1; }
ETAG=$(sed -n 's/^[Ee][Tt][Aa][Gg]: *\([^\r]*\)\r*$/\1/p' "$TMP/console.head")
curl -s -X POST -H "token: $TOKEN" --data '[]' "http://127.0.0.1:$VPORT/AdminApi/BenchUnknown" > "$TMP/unknown.json"
echo "velmora: /Remarks $(wc -c < "$TMP/remarks.txt") bytes, unknown-method envelope $(wc -c < "$TMP/unknown.json") bytes: $(cat "$TMP/unknown.json")"

# --- nginx (same bytes) ----------------------------------------------------------------
mkdir -p "$TMP/nginx/www" "$TMP/nginx/logs"
cp "$TMP/remarks.txt" "$TMP/nginx/www/Remarks"
mkdir -p "$TMP/nginx/www/console"
cp "$TMP/console.html" "$TMP/nginx/www/console/index.html"
chmod 755 "$TMP/nginx/www/console"
chmod 644 "$TMP/nginx/www/console/index.html"
# nginx's workers run as an unprivileged user: let them read the page.
chmod 755 "$TMP" "$TMP/nginx" "$TMP/nginx/www"
chmod 644 "$TMP/nginx/www/Remarks"
ENVELOPE=$(sed "s/'/\\\\'/g" "$TMP/unknown.json")
cat > "$TMP/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $TMP/nginx/logs/access.log;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  server {
    listen 127.0.0.1:$NPORT;
    root $TMP/nginx/www;
    default_type "text/plain; charset=utf-8";
    location = /Remarks { }
    location = /console/ {
      etag off;
      default_type "text/html; charset=utf-8";
      add_header Content-Security-Policy "default-src 'self'";
      add_header X-Frame-Options DENY;
      add_header X-Content-Type-Options nosniff;
      add_header Referrer-Policy no-referrer;
      add_header Cache-Control no-cache;
      add_header ETag '$ETAG';
      try_files /console/index.html =404;
    }
    location /AdminApi/ { return 200 '$ENVELOPE'; }
  }
  server {
    listen 127.0.0.1:$NSPORT ssl;
    ssl_certificate $TLS_DIR/server.pem;
    ssl_certificate_key $TLS_DIR/server-key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305;
    ssl_prefer_server_ciphers off;
    root $TMP/nginx/www;
    default_type "text/plain; charset=utf-8";
    location = /Remarks { }
    location /AdminApi/ { return 200 '$ENVELOPE'; }
  }
}
CONF
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -g 'daemon off;' 2>"$TMP/nginx/logs/stderr" &
NPID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/Remarks" && break; sleep 0.1; done
cmp -s <(curl -s "http://127.0.0.1:$NPORT/Remarks") "$TMP/remarks.txt" || { echo "bench: nginx page differs" >&2; exit 1; }
cmp -s <(curl -s "http://127.0.0.1:$NPORT/console/") "$TMP/console.html" || { echo "bench: nginx console differs" >&2; exit 1; }
cmp -s <(curl -s -X POST --data '[]' "http://127.0.0.1:$NPORT/AdminApi/BenchUnknown") "$TMP/unknown.json" ||
  { echo "bench: nginx envelope differs" >&2; exit 1; }
cmp -s <(curl -s --cacert "$CA" "https://127.0.0.1:$NSPORT/Remarks") "$TMP/remarks.txt" ||
  { echo "bench: nginx https page differs" >&2; exit 1; }
cmp -s <(curl -s --cacert "$CA" -X POST -H "token: $STOKEN" --data '[]' "https://127.0.0.1:$VSPORT/AdminApi/BenchUnknown") \
  "$TMP/unknown.json" || { echo "bench: velmora https envelope differs" >&2; exit 1; }

# --- runs ------------------------------------------------------------------------------
cat > "$TMP/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "[]"
wrk.headers["token"] = "$TOKEN"
LUA
sed "s/$TOKEN/$STOKEN/" "$TMP/post.lua" > "$TMP/post-https.lua"
sed "s/$TOKEN/$OTOKEN/" "$TMP/post.lua" > "$TMP/post-noconsole.lua"
rps() {  # url [script]
  local args=(-t"$THREADS" -c"$CONNS" -d"$DURATION" --latency)
  [ $# -gt 1 ] && args+=(-s "$2")
  wrk "${args[@]}" "$1" | awk '/Requests\/sec/ {print $2}'
}

A_V=$(rps "http://127.0.0.1:$VPORT/Remarks")
A_N=$(rps "http://127.0.0.1:$NPORT/Remarks")
# (b) and (b'): medians of 3 rounds in alternating order, nginx in each round, so that neither
# velmora always runs on a machine warmed (or loaded) by the other.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
bv=() bo=() bn=()
for round in 1 2 3; do
  on() { bv+=("$(rps "http://127.0.0.1:$VPORT/AdminApi/BenchUnknown" "$TMP/post.lua")"); }
  off() { bo+=("$(rps "http://127.0.0.1:$VOPORT/AdminApi/BenchUnknown" "$TMP/post-noconsole.lua")"); }
  if ((round % 2)); then on; off; else off; on; fi
  bn+=("$(rps "http://127.0.0.1:$NPORT/AdminApi/BenchUnknown" "$TMP/post.lua")")
done
B_V=$(median "${bv[@]}")
B_O=$(median "${bo[@]}")
B_N=$(median "${bn[@]}")
B_N2=$B_N
E_V=$(rps "http://127.0.0.1:$VPORT/console/")
E_N=$(rps "http://127.0.0.1:$NPORT/console/")
C_V=$(rps "https://127.0.0.1:$VSPORT/Remarks")
C_N=$(rps "https://127.0.0.1:$NSPORT/Remarks")
D_V=$(rps "https://127.0.0.1:$VSPORT/AdminApi/BenchUnknown" "$TMP/post-https.lua")
D_N=$(rps "https://127.0.0.1:$NSPORT/AdminApi/BenchUnknown" "$TMP/post-https.lua")
sleep 2
AFTER_RSS=$(rss_kib "$VPID")

printf '%-34s %12s %12s %7s %7s\n' scenario velmora nginx ratio target
printf '%-34s %12s %12s %7s %7s\n' "(a) GET /Remarks" "$A_V" "$A_N" "$(ratio "$A_V" "$A_N")" ">=0.80"
printf '%-34s %12s %12s %7s %7s\n' "(b) POST /AdminApi/<unknown> []" "$B_V" "$B_N" "$(ratio "$B_V" "$B_N")" ">=0.60"
printf '%-34s %12s %12s %7s %7s\n' "(b') (b) with console: false" "$B_O" "$B_N2" "$(ratio "$B_O" "$B_N2")" "~(b)"
printf '%-34s %12s %12s %7s %7s\n' "(e) GET /console/" "$E_V" "$E_N" "$(ratio "$E_V" "$E_N")" ""
printf '%-34s %12s %12s %7s %7s\n' "(c) https GET /Remarks" "$C_V" "$C_N" "$(ratio "$C_V" "$C_N")" ""
printf '%-34s %12s %12s %7s %7s\n' "(d) https POST /AdminApi/<unknown>" "$D_V" "$D_N" "$(ratio "$D_V" "$D_N")" ""
printf 'the console beside the API: (b) ratio / (b'"'"') ratio %s (1.00: no cost; run-to-run noise is a few %%)\n' \
  "$(awk -v a="$B_V" -v b="$B_N" -v c="$B_O" -v d="$B_N2" 'BEGIN { printf "%.2f", (a / b) / (c / d) }')"
printf 'velmora https / http: (c)/(a) %s, (d)/(b) %s; nginx: %s, %s\n' "$(ratio "$C_V" "$A_V")" "$(ratio "$D_V" "$B_V")" \
  "$(ratio "$C_N" "$A_N")" "$(ratio "$D_N" "$B_N")"
printf 'velmora RSS: idle after start %d KiB (%.1f MiB, target <= 20 MiB); idle after the runs %d KiB\n' \
  "$IDLE_RSS" "$(awk -v k="$IDLE_RSS" 'BEGIN { print k / 1024 }')" "$AFTER_RSS"
