#!/usr/bin/env bash
# Load test of the HTTP server against nginx, serving the same folder:
#   wrk    HTTP/1.1 keep-alive on plain HTTP
#   h2load HTTP/2 over TLS
# for a 20 KB static file and for a route that answers 404. Prints
# requests/s and p99 latency of both servers and their ratio.
#
#   bench/http/run.sh [build-dir]      (default: build; needs the release
#                                       tarnwick binary, wrk, h2load, nginx)
# Environment: DURATION (seconds per wrk run, default 8), CONNECTIONS
# (default 32), H2_REQUESTS (default 60000), H2_CLIENTS (default 8),
# H2_STREAMS (default 16).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
BIN=$(realpath "$BUILD/tarnwick")
DURATION=${DURATION:-8}
CONNECTIONS=${CONNECTIONS:-32}
H2_REQUESTS=${H2_REQUESTS:-60000}
H2_CLIENTS=${H2_CLIENTS:-8}
H2_STREAMS=${H2_STREAMS:-16}

for tool in wrk h2load nginx openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/deps bench)" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no binary at $BIN (build the release tarnwick target)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tarnwick-bench-XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# The shared public folder: static/20k.bin.
mkdir -p "$WORK/site/static"
head -c 20480 /dev/urandom > "$WORK/site/static/20k.bin"
chmod -R a+rX "$WORK/site"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

# tarnwick: a plain HTTP process and an HTTPS process.
T_HTTP=$(free_port); T_HTTPS=$(free_port); T_REDIRECT=$(free_port)
start_tarnwick() {  # name https http_port https_port
  mkdir -p "$WORK/$1"
  cat > "$WORK/$1/config.yaml" <<YAML
Main:
  HttpPort: $3
  HttpsOn: $2
  HttpsPort: $4
  Domain: "localhost"
  PubDir: "$WORK/site/static"
  Tarndb: "$WORK/$1/data.db"
  TLSCrtFile: "$WORK/cert.pem"
  TLSKeyFile: "$WORK/key.pem"
Site:
  UploadMaxSize: 5
YAML
  (cd "$WORK/$1" && exec "$BIN" -config config.yaml 2>"$WORK/$1/stderr.log") &
  PIDS+=($!)
}
start_tarnwick plain false "$T_HTTP" 0
start_tarnwick tls true "$T_REDIRECT" "$T_HTTPS"

# nginx with the same folder, one plain and one TLS+h2 server.
N_HTTP=$(free_port); N_HTTPS=$(free_port)
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$N_HTTP;
    root $WORK/site;
  }
  server {
    listen 127.0.0.1:$N_HTTPS ssl http2;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    root $WORK/site;
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)

for port in "$T_HTTP" "$T_HTTPS" "$N_HTTP" "$N_HTTPS"; do wait_port "$port"; done

# Sanity: both serve the same bytes and 404 the missing route.
for url in "http://127.0.0.1:$T_HTTP" "http://127.0.0.1:$N_HTTP"; do
  cmp -s <(curl -s "$url/static/20k.bin") "$WORK/site/static/20k.bin" || { echo "bad file from $url" >&2; exit 1; }
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/no/such/page")" = 404 ] || { echo "no 404 from $url" >&2; exit 1; }
done

# Prints "<requests/s> <p99 ms>".
run_wrk() {
  local out
  out=$(wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --latency "$1")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  # wrk prints 1.23ms, 456.78us or 1.02s.
  p99=$(awk -v v="$p99" 'BEGIN {
    if (v ~ /ms$/) { sub(/ms$/, "", v); print v }
    else if (v ~ /us$/) { sub(/us$/, "", v); print v / 1000 }
    else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1000 }
    else print v }')
  echo "$rps $p99"
}

run_h2load() {
  local log="$WORK/h2load.log"
  rm -f "$log"
  local out
  out=$(h2load -n "$H2_REQUESTS" -c "$H2_CLIENTS" -m "$H2_STREAMS" --log-file="$log" "$1")
  grep -q "Application protocol: h2" <<<"$out" || { echo "h2load did not speak h2 to $1" >&2; exit 1; }
  local rps p99
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2f", v[i]/1000}')
  echo "$rps $p99"
}

printf "%-24s %-8s %12s %10s %12s %10s %8s\n" case protocol tarnwick_rps p99_ms nginx_rps p99_ms ratio
report() {  # case protocol "t_rps t_p99" "n_rps n_p99"
  read -r t_rps t_p99 <<<"$3"
  read -r n_rps n_p99 <<<"$4"
  ratio=$(awk -v a="$n_rps" -v b="$t_rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf "%-24s %-8s %12s %10s %12s %10s %8s\n" "$1" "$2" "$t_rps" "$t_p99" "$n_rps" "$n_p99" "$ratio"
}

report "20 KB static file" "h1" "$(run_wrk "http://127.0.0.1:$T_HTTP/static/20k.bin")" \
  "$(run_wrk "http://127.0.0.1:$N_HTTP/static/20k.bin")"
report "404 route" "h1" "$(run_wrk "http://127.0.0.1:$T_HTTP/no/such/page")" \
  "$(run_wrk "http://127.0.0.1:$N_HTTP/no/such/page")"
report "20 KB static file" "h2+tls" "$(run_h2load "https://127.0.0.1:$T_HTTPS/static/20k.bin")" \
  "$(run_h2load "https://127.0.0.1:$N_HTTPS/static/20k.bin")"
report "404 route" "h2+tls" "$(run_h2load "https://127.0.0.1:$T_HTTPS/no/such/page")" \
  "$(run_h2load "https://127.0.0.1:$N_HTTPS/no/such/page")"
echo "ratio = nginx requests/s / tarnwick requests/s (target: at most 1.5)"
