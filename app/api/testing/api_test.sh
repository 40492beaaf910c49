#!/usr/bin/env bash
# The application API server in quarl.so, driven by a python3-grpcio client over its Unix socket,
# with nginx (the web, speed-test, trace, subscription and log-upload endpoints) and dante (the
# node every test goes through) on loopback.
# Usage: api_test.sh API_HOST QUARL_SO CLEAN_DB [QUARL]
# With the quarl executable, GenerateECH's key set and configuration also serve an HTTP inbound over
# TLS and the HTTP outbound that reaches it with ECH.
# Under a memory checker, only the restarts while a speed test runs (the host wrapped in it):
#   API_ONLY_RESTARTS=1 api_test.sh valgrind-wrapper.sh QUARL_SO CLEAN_DB
# Only the HandlerUsable latency figures (for profiling; API_BENCH_ROUNDS rounds, default 30):
#   API_ONLY_BENCH=1 api_test.sh API_HOST QUARL_SO CLEAN_DB
set -uo pipefail
host_bin=$1
quarl_so=$2
clean_db=$3
quarl=${4:-}
src=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=../../../tests/e2e/lib.sh
. "$src/tests/e2e/lib.sh"

py=/usr/bin/python3
[ -x "$py" ] || skip "python3 is not installed"
"$py" -c 'import grpc, cryptography' 2>/dev/null || skip "python3-grpcio or python3-cryptography missing"
command -v protoc >/dev/null || skip "protoc is not installed"
plugin=$(command -v grpc_python_plugin) || skip "grpc_python_plugin is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"
danted=$(command -v danted || echo /usr/sbin/danted)
[ -x "$danted" ] || skip "danted is not installed (scripts/setup installs dante-server)"

# ---- stubs from the schema ----
# grpc_tools' bundled protoc predates proto3 "optional"; Debian's protoc and its gRPC plugin do not.
mkdir -p "$dir/py"
(cd "$src/protos" && protoc -I . --python_out="$dir/py" --grpc_python_out="$dir/py" \
  --plugin=protoc-gen-grpc_python="$plugin" $(find kivo -name '*.proto')) ||
  { echo "FAIL: stubs could not be generated"; exit 1; }

# ---- the web: nginx ----
make_pki
chmod 644 "$dir/server.key"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$dir/stranger.key" -out "$dir/stranger.pem" -subj /CN=proxy.test \
  -addext subjectAltName=DNS:proxy.test >>"$dir/openssl.log" 2>&1
chmod 644 "$dir/stranger.key"
mkdir -p "$dir/www/cdn-cgi"
printf 'fl=1\nip=192.0.2.1\nloc=NL\nk=v=w\n' >"$dir/www/cdn-cgi/trace"
head -c 20000 /dev/urandom >"$dir/www/down.bin"
head -c 300000 /dev/urandom >"$dir/www/file.bin"
cp "$src/app/util/decode/testdata/links_lf.txt" "$dir/www/sub.txt"
chmod -R a+rX "$dir/www"
web=$(free_port)
upload=$(free_port)
stranger=$(free_port)
start_nginx "
  log_format active '\$connections_active';
  log_format query '\$args';
  log_format upload '\"\$http_authorization\" \"\$http_version\" \"\$content_type\"';
  server { listen 127.0.0.1:$web; root $dir/www;
    location = / { return 204; }
    location = /__down { alias $dir/www/down.bin; limit_rate 16k;
      access_log $dir/speed_access.log active; access_log $dir/speed_query.log query; }
  }
  server { listen 127.0.0.1:$upload ssl; ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key; access_log $dir/upload.log upload;
    location = /ok { return 200 'stored'; }
    location = /fail { return 500; }
  }
  server { listen 127.0.0.1:$stranger ssl; ssl_certificate $dir/stranger.pem;
    ssl_certificate_key $dir/stranger.key; location = /ok { return 200 'stored'; } }
" "$web" "$upload" "$stranger"

# ---- the node: dante ----
dante=$(free_port)
{
  echo "logoutput: $dir/danted.log"
  echo "internal: 127.0.0.1 port = $dante"
  echo "external: 127.0.0.1"
  echo "clientmethod: none"
  echo "socksmethod: none"
  if [ "$(id -u)" -eq 0 ]; then
    echo "user.privileged: root"
    echo "user.unprivileged: nobody"
  fi
  echo "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }"
  echo "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }"
} >"$dir/danted.conf"
"$danted" -f "$dir/danted.conf" -p "$dir/danted.pid" 2>"$dir/danted.err" &
dante_pid=$!
pids+=("$dante_pid")
wait_listening "$dante" "$dante_pid" ||
  skip "danted did not start: $(cat "$dir/danted.err" "$dir/danted.log" 2>/dev/null)"

closed=$(free_port)

# ---- a QUIC server on a port whose TCP side is closed: ngtcp2's gtlsserver ----
# RttTest's UDP probe is a QUIC Initial; a real QUIC server answers it (its own Initial, or a
# close when it dislikes the hello), a UDP echo answers anything.
quic=""
gtls=$(command -v gtlsserver || echo /usr/sbin/gtlsserver)
if [ -x "$gtls" ]; then
  quic=$(free_port)
  "$gtls" 127.0.0.1 "$quic" "$dir/server.key" "$dir/server.pem" -d "$dir/www" \
    >"$dir/gtlsserver.log" 2>&1 &
  gtls_pid=$!
  pids+=("$gtls_pid")
  wait_udp_bound "$quic" "$gtls_pid" || fail "gtlsserver did not start: $(tail -3 "$dir/gtlsserver.log")"
else
  echo "SKIP: gtlsserver is not installed: RttTest's QUIC answer only from a UDP echo"
fi
# The public endpoints and resolvers of the API server, pointed at the peers above; the
# resolvers at a closed port, so that nothing leaves the machine.
env API_STUBS="$dir/py" TEST_DIR="$dir" WEB_PORT="$web" DANTE_PORT="$dante" \
  UPLOAD_PORT="$upload" STRANGER_PORT="$stranger" CLOSED_PORT="$closed" QUIC_PORT="$quic" \
  FIXTURES="$src/app/util/decode/testdata" CLEAN_DB="$clean_db" \
  API_HOST="$host_bin" QUARL_SO="$quarl_so" \
  KIVO_API_USABLE_URL="http://127.0.0.1:$web/" \
  KIVO_API_SPEEDTEST_ENDPOINT="http://127.0.0.1:$web" \
  KIVO_API_TRACE_URLS="http://127.0.0.1:$web/cdn-cgi/trace" \
  KIVO_API_DNS_SERVERS="127.0.0.1:$closed,127.0.0.1:$closed" \
  "$py" "$src/app/api/testing/api_client_test.py"
rc=$?
[ "$rc" -eq 0 ] || fail "the API client test failed ($rc)"

# ---- GenerateECH's pair on the own TLS server: quarl S holds the key set, quarl C connects ----
if [ "$rc" -eq 0 ] && [ -n "$quarl" ] && [ -x "$quarl" ] && [ -s "$dir/ech_key.b64" ]; then
  s_port=$(free_port)
  cat >"$dir/quarl-s.json" <<CONF
{
  "log": {"logLevel": "INFO", "consoleWriter": true},
  "inboundManager": {"handlers": [{"tag": "https", "address": "127.0.0.1", "port": $s_port,
    "transport": {"tls": {"certificates": [{"certificateFilepath": "$dir/server.pem",
      "keyFilepath": "$dir/server.key"}], "echKey": "$(cat "$dir/ech_key.b64")"}},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.http.HttpServerConfig"}}]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]}
}
CONF
  "$quarl" run --config "$dir/quarl-s.json" >"$dir/quarl-s.log" 2>&1 &
  s_pid=$!
  pids+=("$s_pid")
  c_port=$(free_port)
  socks_client_config INFO "$c_port" ech-out <<CONF >"$dir/quarl-c.json"
    "address": "127.0.0.1", "port": $s_port,
    "transport": {"tls": {"serverName": "proxy.test", "disableSystemRoot": true,
      "rootCas": ["$(base64 -w0 <"$dir/ca.pem")"], "echConfig": "$(cat "$dir/ech_config.b64")"}},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.http.HttpClientConfig"}
CONF
  "$quarl" run --config "$dir/quarl-c.json" >"$dir/quarl-c.log" 2>&1 &
  c_pid=$!
  pids+=("$c_pid")
  if wait_listening "$s_port" "$s_pid" && wait_listening "$c_port" "$c_pid"; then
    got=$(curl --silent --show-error --max-time 30 --socks5-hostname "127.0.0.1:$c_port" \
      "http://127.0.0.1:$web/down.bin" 2>"$dir/curl.err" | sha256sum | cut -d' ' -f1)
    [ "$got" = "$(sha256sum <"$dir/www/down.bin" | cut -d' ' -f1)" ] ||
      fail "GenerateECH's pair: no download over ECH: $(cat "$dir/curl.err"); $(tail -3 "$dir/quarl-c.log")"
    grep -q "own TLS 1.3 server (ECH keys set)" "$dir/quarl-s.log" ||
      fail "GenerateECH's pair: the inbound is not on the own server"
    echo "GenerateECH's pair: a download over ECH through the own server"
  else
    fail "GenerateECH's pair: quarl did not listen: $(tail -3 "$dir/quarl-s.log" "$dir/quarl-c.log")"
  fi
fi
[ "$failures" -eq 0 ] || exit 1
echo "api server: all checks passed"
