#!/usr/bin/env bash
# quarl's HTTP proxy inbound between curl and nginx, all on loopback: absolute-URI downloads, a
# CONNECT tunnel to nginx over TLS (a self-signed certificate made here), 100 requests on one
# kept-alive connection and a chunked answer, each compared byte for byte; the same on a port shared
# with a SOCKS server, and on a shared port whose SOCKS server demands a password, which the HTTP
# server then demands too (407 without it). Port-forward inbounds carry TCP to nginx and UDP to
# unbound.
#
#   http_proxy_test.sh QUARL
set -uo pipefail
quarl=$1
here=$(dirname "$0")
. "$here/lib.sh"

for p in curl openssl kdig; do command -v "$p" >/dev/null || skip "$p is not installed"; done
# ---- the web server: plain, TLS, and a folder answered in chunks (gzip of unknown length) ----
head -c $((20 * 1024 * 1024)) /dev/urandom >"$dir/big.bin"
want=$(sha256sum <"$dir/big.bin" | cut -d' ' -f1)
mkdir -p "$dir/k" "$dir/chunked"
for i in $(seq 0 99); do
  { echo "file $i"; head -c $((1000 + i * 37)) /dev/urandom | base64; } >"$dir/k/$i.txt"
done
seq 1 200000 >"$dir/chunked/numbers.txt"
chmod -R a+rX "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$dir/openssl.out" 2>&1 ||
  skip "openssl could not make a certificate: $(cat "$dir/openssl.out")"
web=$(free_port)
tls=$(free_port)
while [ "$tls" = "$web" ]; do tls=$(free_port); done
start_nginx "  keepalive_requests 1000;
  types { text/plain txt; }
  server {
    listen 127.0.0.1:$web;
    root $dir;
    location /chunked/ { gzip on; gzip_types text/plain; gzip_min_length 1; }
  }
  server {
    listen 127.0.0.1:$tls ssl;
    ssl_certificate $dir/cert.pem;
    ssl_certificate_key $dir/key.pem;
    root $dir;
  }" "$web" "$tls"

start_dns

# ---- quarl: an HTTP inbound, two shared ports, two port forwards ----
http_port=$(free_port)
shared=$(free_port)
locked=$(free_port)
fwd=$(free_port)
fwd_udp=$(free_port)
cat >"$dir/quarl.json" <<CONF
{
  "log": {"logLevel": "INFO", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "http-in", "address": "127.0.0.1", "port": $http_port,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.http.HttpServerConfig"}},
    {"tag": "shared-in", "address": "127.0.0.1", "port": $shared,
     "protocols": [{"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"},
                   {"@type": "type.googleapis.com/kivo.proxy.http.HttpServerConfig"}]},
    {"tag": "locked-in", "address": "127.0.0.1", "port": $locked,
     "protocols": [{"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig",
                    "authType": "PASSWORD",
                    "accounts": [{"id": "alice", "secret": "wonder land"}]},
                   {"@type": "type.googleapis.com/kivo.proxy.http.HttpServerConfig"}]},
    {"tag": "forward-tcp", "address": "127.0.0.1", "port": $fwd,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $web, "networks": ["TCP"]}},
    {"tag": "forward-udp", "address": "127.0.0.1", "port": $fwd_udp,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $dns, "networks": ["UDP"]}}
  ]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "direct"}]}
}
CONF
"$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
for p in "$http_port" "$shared" "$locked" "$fwd"; do
  if ! wait_listening "$p" "$quarl_pid"; then
    echo "FAIL: quarl did not listen on $p: $(tail -20 "$dir/quarl.log")"
    exit 1
  fi
done

same_file() { [ "$(sha256sum <"$1" | cut -d' ' -f1)" = "$(sha256sum <"$2" | cut -d' ' -f1)" ]; }
common=(--silent --show-error --max-time 120)

# The proxy cases, each against one port with optional credentials ("-": none).
check_port() {  # name port credentials
  local name=$1 port=$2 creds=$3 proxy="http://127.0.0.1:$2" auth=()
  [ "$creds" = "-" ] || auth=(--proxy-user "$creds")

  rm -f "$dir/got.bin"
  curl "${common[@]}" --fail -x "$proxy" "${auth[@]}" -o "$dir/got.bin" \
    "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err" || fail "$name GET: $(cat "$dir/curl.err")"
  same_file "$dir/got.bin" "$dir/big.bin" || fail "$name GET: the download differs"

  rm -f "$dir/got.bin"
  curl "${common[@]}" --fail -p -x "$proxy" "${auth[@]}" --cacert "$dir/cert.pem" \
    -o "$dir/got.bin" "https://127.0.0.1:$tls/big.bin" 2>"$dir/curl.err" ||
    fail "$name CONNECT: $(cat "$dir/curl.err")"
  same_file "$dir/got.bin" "$dir/big.bin" || fail "$name CONNECT: the download differs"

  # 100 URLs in one command: curl reuses the connection while the proxy keeps it open.
  local urls=() i
  : >"$dir/want.txt"
  for i in $(seq 0 99); do
    urls+=("http://127.0.0.1:$web/k/$i.txt")
    cat "$dir/k/$i.txt" >>"$dir/want.txt"
  done
  curl "${common[@]}" --fail -x "$proxy" "${auth[@]}" -w '%{stderr}%{num_connects}\n' \
    "${urls[@]}" >"$dir/got.txt" 2>"$dir/connects.txt" ||
    fail "$name keep-alive: $(grep -v '^[0-9]*$' "$dir/connects.txt")"
  same_file "$dir/got.txt" "$dir/want.txt" || fail "$name keep-alive: the bodies differ"
  local connects
  connects=$(grep -E '^[0-9]+$' "$dir/connects.txt" | paste -sd+ | bc)
  [ "$connects" = 1 ] || fail "$name keep-alive: $connects connections for 100 requests"

  rm -f "$dir/got.txt" "$dir/head.txt"
  curl "${common[@]}" --fail -x "$proxy" "${auth[@]}" --compressed -D "$dir/head.txt" \
    -o "$dir/got.txt" "http://127.0.0.1:$web/chunked/numbers.txt" 2>"$dir/curl.err" ||
    fail "$name chunked: $(cat "$dir/curl.err")"
  grep -qi '^transfer-encoding: chunked' "$dir/head.txt" ||
    fail "$name chunked: the answer came unchunked: $(cat "$dir/head.txt")"
  same_file "$dir/got.txt" "$dir/chunked/numbers.txt" || fail "$name chunked: the body differs"
}

command -v bc >/dev/null || skip "bc is not installed"
check_port "http" "$http_port" -
check_port "shared" "$shared" -
check_port "locked" "$locked" "alice:wonder land"

# The shared port still speaks SOCKS, with the password where one is set.
for c in "$shared -" "$locked alice:wonder%20land"; do
  read -r port creds <<<"$c"
  target="127.0.0.1:$port"
  [ "$creds" = "-" ] || target="$creds@$target"
  rm -f "$dir/got.bin"
  curl "${common[@]}" --fail --socks5-hostname "$target" -o "$dir/got.bin" \
    "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err" || fail "SOCKS on $c: $(cat "$dir/curl.err")"
  same_file "$dir/got.bin" "$dir/big.bin" || fail "SOCKS on $c: the download differs"
done

# Without the SOCKS server's user, the HTTP server of the locked port answers 407 and no data.
for creds in - "alice:wonderland" "bob:wonder land"; do
  auth=()
  [ "$creds" = "-" ] || auth=(--proxy-user "$creds")
  code=$(curl "${common[@]}" -o "$dir/got.bin" -w '%{http_code}' -x "http://127.0.0.1:$locked" \
    "${auth[@]}" "http://127.0.0.1:$web/k/1.txt" 2>"$dir/curl.err")
  [ "$code" = 407 ] || fail "locked port with $creds: status $code, not 407"
  code=$(curl "${common[@]}" -p -o /dev/null -w '%{http_connect}' -x "http://127.0.0.1:$locked" \
    "${auth[@]}" --cacert "$dir/cert.pem" "https://127.0.0.1:$tls/k/1.txt" 2>"$dir/curl.err")
  [ "$code" = 407 ] || fail "locked port CONNECT with $creds: status $code, not 407"
done

# ---- port forwarding ----
rm -f "$dir/got.bin"
curl "${common[@]}" --fail -o "$dir/got.bin" "http://127.0.0.1:$fwd/big.bin" 2>"$dir/curl.err" ||
  fail "forward TCP: $(cat "$dir/curl.err")"
same_file "$dir/got.bin" "$dir/big.bin" || fail "forward TCP: the download differs"
for c in "probe.kivo.test 192.0.2.55" "absent.kivo.test NXDOMAIN"; do
  read -r name expect <<<"$c"
  kdig -p "$fwd_udp" @127.0.0.1 +notcp +timeout=5 +retry=2 "$name" A >"$dir/kdig.out" 2>&1 ||
    fail "forward UDP $name: $(cat "$dir/kdig.out")"
  grep -q "$expect" "$dir/kdig.out" || fail "forward UDP $name: no $expect: $(cat "$dir/kdig.out")"
  grep -q "UDP" "$dir/kdig.out" || fail "forward UDP $name: the answer did not come over UDP"
done

kill -TERM "$quarl_pid"
wait "$quarl_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "quarl ended with status $rc: $(tail -5 "$dir/quarl.log")"
grep -q "wonder land" "$dir/quarl.log" && fail "the password was logged"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
