#!/usr/bin/env bash
# quarl's HTTP proxy inbound over TLS with ECH keys set, so the connections are served by the own
# TLS 1.3 server rather than libssl, in front of nginx, all on loopback. openssl s_client connects
# with each group (one through a retry request) and each cipher suite; curl fetches a large file
# through the inbound as an HTTPS proxy, byte for byte. Refused: a TLS 1.2-only client, a client
# whose ALPN names none of the server's, and on a second inbound that asks for client
# certificates, a client certificate from another CA (and none at all).
# ECH, with a client on BoringSSL (BSSL_ECH_CLIENT, when given): the inner name "secret.test" is
# served with its own certificate while the capture shows only the public name; a stale
# configuration gets retry configurations, and the retry with them is accepted. Our own ECH
# client (quarl's HTTP outbound over TLS) is served the same way, and refused on a stale one.
# Headless Chromium loads a page through the inbound as its HTTPS proxy over X25519MLKEM768;
# headless Firefox ESR handshakes with it as its HTTPS proxy and renders the page.
#
#   tls_own_server_test.sh QUARL [BSSL_ECH_CLIENT]
set -uo pipefail
quarl=$1
bssl=${2:-}
here=$(dirname "$0")
. "$here/lib.sh"

for p in curl openssl python3; do command -v "$p" >/dev/null || skip "$p is not installed"; done
python3 -c 'import cryptography' 2>/dev/null || skip "python3-cryptography is not installed"

KIVO_E2E_BYTES=${KIVO_E2E_BYTES:-$((100 * 1024 * 1024))} start_web
echo "hello through the own server" >"$dir/hello.txt"
chmod 644 "$dir/hello.txt"

# ---- certificates: the inbound's (proxy.test from ca), client certificates from two CAs ----
make_pki
make_ca clientca
make_ca otherca
client_cert() { # name, CA
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/$1.key" \
    -out "$dir/$1.csr" -subj "/CN=$1" >>"$dir/openssl.log" 2>&1
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' >"$dir/$1.ext"
  openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$2.pem" -CAkey "$dir/$2.key" -CAcreateserial \
    -days 1 -extfile "$dir/$1.ext" -out "$dir/$1.pem" >>"$dir/openssl.log" 2>&1 ||
    fail "the client certificate $1 could not be made"
}
named_cert() { # name: a certificate for it from ca, $dir/NAME.pem and $dir/NAME.key
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/$1.key" \
    -out "$dir/$1.csr" -subj "/CN=$1" >>"$dir/openssl.log" 2>&1
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$1" >"$dir/$1.ext"
  openssl x509 -req -in "$dir/$1.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 1 -extfile "$dir/$1.ext" -out "$dir/$1.pem" >>"$dir/openssl.log" 2>&1 ||
    fail "the certificate for $1 could not be made"
}
named_cert secret.test
named_cert public.test
client_cert good clientca
client_cert stranger otherca

# ---- quarl: two HTTP inbounds over TLS with ECH keys, one asking for client certificates ----
{ read -r ech_key; read -r ech_config; } < <(python3 "$here/ech_keys.py" public.test)
[ -n "$ech_key" ] || { fail "no ECH keys were made"; exit 1; }
proxy=$(free_port)
mtls=$(free_port)
while [ "$mtls" = "$proxy" ]; do mtls=$(free_port); done
tls_json() { # extra fields
  echo "{\"certificates\": [{\"certificateFilepath\": \"$dir/server.pem\",
    \"keyFilepath\": \"$dir/server.key\"},
    {\"certificateFilepath\": \"$dir/secret.test.pem\", \"keyFilepath\": \"$dir/secret.test.key\"},
    {\"certificateFilepath\": \"$dir/public.test.pem\", \"keyFilepath\": \"$dir/public.test.key\"}],
    \"echKey\": \"$ech_key\",
    \"masterKeyLog\": \"$dir/keys.log\"$1}"
}
cat >"$dir/quarl.json" <<CONF
{
  "log": {"logLevel": "INFO", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "https", "address": "127.0.0.1", "port": $proxy,
     "transport": {"tls": $(tls_json "")},
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.http.HttpServerConfig"}},
    {"tag": "https-mtls", "address": "127.0.0.1", "port": $mtls,
     "transport": {"tls": $(tls_json ", \"rootCas\": [\"$(base64 -w0 <"$dir/clientca.pem")\"],
       \"verifyClientCertificate\": true")},
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.http.HttpServerConfig"}}
  ]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]}
}
CONF
start_quarl "$proxy" quarl.log || exit 1
wait_listening "$mtls" "$quarl_pid" || { fail "quarl did not listen on $mtls"; exit 1; }
grep -q "own TLS 1.3 server" "$dir/quarl.log" ||
  fail "the listener did not take the own server: $(grep 'tls server' "$dir/quarl.log")"

# Runs s_client against PORT with the further arguments; its output in $dir/s_client.out.
s_client() { # port, arguments...
  local port=$1
  shift
  printf 'GET http://127.0.0.1:%s/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' \
    "$web" | timeout 20 openssl s_client -connect "127.0.0.1:$port" -servername proxy.test \
    -CAfile "$dir/ca.pem" -verify_return_error -ign_eof -brief "$@" >"$dir/s_client.out" 2>&1
}

# name | s_client arguments | what its output shows
accepted=(
  "x25519|-tls1_3 -groups X25519|Server Temp Key: X25519"
  "p-256-after-a-retry|-tls1_3 -groups X448:P-256 -msg|Server Temp Key: ECDH, prime256v1"
  "aes-128-gcm|-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256|Ciphersuite: TLS_AES_128_GCM_SHA256"
  "aes-256-gcm|-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384|Ciphersuite: TLS_AES_256_GCM_SHA384"
  "chacha20|-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256|Ciphersuite: TLS_CHACHA20_POLY1305_SHA256"
)
for c in "${accepted[@]}"; do
  IFS='|' read -r name args shows <<<"$c"
  # shellcheck disable=SC2086
  s_client "$proxy" $args
  out=$(cat "$dir/s_client.out")
  case "$out" in
    *"Protocol version: TLSv1.3"*"Verification: OK"*) ;;
    *) fail "$name: no verified TLS 1.3 handshake: $(tail -5 "$dir/s_client.out")"; continue ;;
  esac
  grep -qF "$shows" "$dir/s_client.out" || fail "$name: no \"$shows\": $(head -20 "$dir/s_client.out")"
  # The proxy answered through the handshake with nginx's file.
  grep -q "hello through the own server" "$dir/s_client.out" ||
    fail "$name: no answer through the proxy: $(tail -5 "$dir/s_client.out")"
  if [ "$name" = p-256-after-a-retry ]; then
    n=$(grep -c ">>> .*ClientHello" "$dir/s_client.out")
    [ "$n" = 2 ] || fail "$name: $n client hellos, not 2 (one retry request)"
  fi
done

# The HTTP proxy inbound is no HTTP/2 server: a client offering "h2" first is given "http/1.1".
alpn=$(timeout 20 openssl s_client -connect "127.0.0.1:$proxy" -servername proxy.test \
  -CAfile "$dir/ca.pem" -alpn h2,http/1.1 </dev/null 2>&1 | grep "^ALPN protocol")
[ "$alpn" = "ALPN protocol: http/1.1" ] || fail "the HTTP proxy inbound chose \"$alpn\", not http/1.1"

# name | port | s_client arguments | what the client is told
refused=(
  "tls-1.2-only|$proxy|-tls1_2|protocol version"
  "alpn-mismatch|$proxy|-tls1_3 -alpn spdy/1|no application protocol"
  "client-cert-from-another-ca|$mtls|-tls1_3 -cert $dir/stranger.pem -key $dir/stranger.key|unknown ca"
  "no-client-cert|$mtls|-tls1_3|certificate required"
)
for c in "${refused[@]}"; do
  IFS='|' read -r name port args says <<<"$c"
  # shellcheck disable=SC2086
  s_client "$port" $args
  grep -q "^HTTP/1.1" "$dir/s_client.out" && fail "$name: the proxy answered"
  grep -qF "$says" "$dir/s_client.out" || fail "$name: not told \"$says\": $(tail -5 "$dir/s_client.out")"
done
s_client "$mtls" -tls1_3 -cert "$dir/good.pem" -key "$dir/good.key"
grep -q "hello through the own server" "$dir/s_client.out" ||
  fail "client-cert-from-the-client-ca: no answer: $(tail -5 "$dir/s_client.out")"

# ---- curl through the inbound as an HTTPS proxy: the large file, byte for byte ----
rm -f "$dir/got.bin"
curl --fail --silent --show-error --max-time 120 --proxy "https://proxy.test:$proxy" \
  --proxy-cacert "$dir/ca.pem" --resolve "proxy.test:$proxy:127.0.0.1" \
  -o "$dir/got.bin" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err"
rc=$?
if [ "$rc" -ne 0 ]; then
  fail "curl through the https proxy failed ($rc): $(cat "$dir/curl.err")"
elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
  fail "the download through the https proxy differs from the served file"
fi

# ---- ECH from BoringSSL's client: inner name secret.test, only the public name on the wire ----
printf -v request 'GET http://127.0.0.1:%s/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$web"
if [ -z "$bssl" ] || [ ! -x "$bssl" ]; then
  echo "SKIP: the ECH cases: no BoringSSL client (android-libboringssl-dev)"
else
  capture=
  if command -v tcpdump >/dev/null && command -v tshark >/dev/null; then
    # Each packet written as it comes (no ring-block delay), so a probe connection that shows in it
    # tells that the capture runs.
    tcpdump --immediate-mode -U -i lo -w "$dir/ech.pcap" "tcp port $proxy" >"$dir/tcpdump.log" 2>&1 &
    cap_pid=$!
    pids+=("$cap_pid")
    capturing() { (exec 3<>"/dev/tcp/127.0.0.1/$proxy") 2>/dev/null; [ "$(stat -c %s "$dir/ech.pcap" 2>/dev/null || echo 0)" -gt 24 ]; }
    if poll_while_alive capturing - "$cap_pid"; then capture=1; else echo "SKIP: no capture on lo"; fi
  fi
  # The configuration the server holds, then one made for another key (stale).
  { read -r _; read -r stale_config; } < <(python3 "$here/ech_keys.py" public.test)
  timeout 20 "$bssl" "$proxy" secret.test "$dir/ca.pem" "$ech_config" "$request" \
    >"$dir/bssl.out" 2>&1
  rc=$?
  { grep -q "^ech accepted yes" "$dir/bssl.out" && grep -q "hello through the own server" "$dir/bssl.out"; } ||
    fail "ech: BoringSSL's client was not served over ECH ($rc): $(cat "$dir/bssl.out")"
  timeout 20 "$bssl" "$proxy" secret.test "$dir/ca.pem" "$stale_config" "$request" \
    >"$dir/bssl-stale.out" 2>&1
  rc=$?
  retry=$(sed -n 's/^retry_configs //p' "$dir/bssl-stale.out")
  if [ "$rc" -ne 2 ] || [ -z "$retry" ]; then
    fail "ech: a stale configuration got no retry configurations ($rc): $(tail -5 "$dir/bssl-stale.out")"
  else
    [ "$retry" = "$ech_config" ] || fail "ech: the retry configurations are not the server's"
    timeout 20 "$bssl" "$proxy" secret.test "$dir/ca.pem" "$retry" "$request" >"$dir/bssl-retry.out" 2>&1
    grep -q "^ech accepted yes" "$dir/bssl-retry.out" ||
      fail "ech: the retry with the given configurations failed: $(tail -5 "$dir/bssl-retry.out")"
  fi
  if [ -n "$capture" ]; then
    kill -INT "$cap_pid"
    wait "$cap_pid" 2>/dev/null
    names=$(tshark -r "$dir/ech.pcap" -d "tcp.port==$proxy,tls" -Y tls.handshake.type==1 \
      -T fields -e tls.handshake.extensions_server_name 2>"$dir/tshark.err" | sort -u | tr '\n' ' ')
    [ "$names" = "public.test " ] ||
      fail "ech: the capture's hellos name \"$names\", not only public.test: $(head -3 "$dir/tshark.err" "$dir/tcpdump.log")"
    grep -qa "secret.test" "$dir/ech.pcap" && fail "ech: the inner name is readable in the capture"
  fi
fi

# ---- ECH from our own client: quarl C's HTTP outbound over TLS, inner name secret.test ----
own_ech_client() { # name, ECH configuration list (base64), expected: ok, or retried (stale)
  local socks
  socks=$(free_port)
  socks_client_config DEBUG "$socks" ech-out <<CONF >"$dir/quarl-c.json"
    "address": "127.0.0.1", "port": $proxy,
    "transport": {"tls": {
      "serverName": "secret.test", "disableSystemRoot": true,
      "rootCas": ["$(base64 -w0 <"$dir/ca.pem")"], "echConfig": "$2"
    }},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.http.HttpClientConfig"}
CONF
  "$quarl" run --config "$dir/quarl-c.json" >"$dir/quarl-c-$1.log" 2>&1 &
  local c_pid=$!
  pids+=("$c_pid")
  wait_listening "$socks" "$c_pid" || { fail "$1: quarl C did not listen: $(tail -5 "$dir/quarl-c-$1.log")"; return; }
  local got
  got=$(curl --silent --show-error --max-time 30 --socks5-hostname "127.0.0.1:$socks" \
    "http://127.0.0.1:$web/hello.txt" 2>"$dir/curl.err")
  [ "$got" = "hello through the own server" ] ||
    fail "$1: our ECH client got \"$got\": $(cat "$dir/curl.err"); $(tail -5 "$dir/quarl-c-$1.log")"
  if [ "$3" = retried ]; then
    # The refusal carried the server's configurations, and the outbound's next dial used them.
    grep -q "the server replaced its ECH configuration" "$dir/quarl-c-$1.log" ||
      fail "$1: quarl C does not say the server replaced its configuration: $(tail -3 "$dir/quarl-c-$1.log")"
  fi
  kill -TERM "$c_pid"
  wait "$c_pid" 2>/dev/null
}
own_ech_client own-ech "$ech_config" ok
{ read -r _; read -r stale_own; } < <(python3 "$here/ech_keys.py" public.test)
own_ech_client own-ech-stale "$stale_own" retried

# ---- headless Chromium through the inbound as its HTTPS proxy, HTTP/2 on: the inbound offers
# "http/1.1" alone, as it is no HTTP/2 proxy ----
# Its hello's group is read from the server's answer in a capture: X25519MLKEM768 (0x11ec).
if command -v chromium >/dev/null; then
  cap=
  if command -v tcpdump >/dev/null && command -v tshark >/dev/null; then
    tcpdump --immediate-mode -U -i lo -w "$dir/chromium.pcap" "tcp port $proxy" \
      >"$dir/tcpdump-chromium.log" 2>&1 &
    cap_pid=$!
    pids+=("$cap_pid")
    grown() { (exec 3<>"/dev/tcp/127.0.0.1/$proxy") 2>/dev/null; [ "$(stat -c %s "$dir/chromium.pcap" 2>/dev/null || echo 0)" -gt 24 ]; }
    poll_while_alive grown - "$cap_pid" && cap=1
  fi
  timeout 60 chromium --headless --no-sandbox \
    --disable-gpu --user-data-dir="$dir/chromium" --ignore-certificate-errors \
    --proxy-server="https://proxy.test:$proxy" --proxy-bypass-list="<-loopback>" \
    --host-resolver-rules="MAP proxy.test 127.0.0.1" --dump-dom \
    "http://127.0.0.1:$web/hello.txt" >"$dir/chromium.out" 2>"$dir/chromium.err"
  grep -q "hello through the own server" "$dir/chromium.out" ||
    fail "chromium: no page through the own server: $(tail -3 "$dir/chromium.err")"
  if [ -n "$cap" ]; then
    kill -INT "$cap_pid"
    wait "$cap_pid" 2>/dev/null
    groups=$(tshark -r "$dir/chromium.pcap" -d "tcp.port==$proxy,tls" -Y tls.handshake.type==2 \
      -T fields -e tls.handshake.extensions_key_share_group 2>/dev/null | sort -u | tr '\n' ' ')
    [ "$groups" = "4588 " ] || fail "chromium: the server answered with groups \"$groups\", not X25519MLKEM768"
  fi
else
  echo "SKIP: chromium is not installed"
fi

# ---- headless Firefox ESR the same way, the test root in its profile's NSS database, the HTTPS
# proxy from a PAC file (Firefox has no other setting for one) ----
if command -v firefox-esr >/dev/null && command -v certutil >/dev/null; then
  mkdir -p "$dir/ff"
  echo "function FindProxyForURL(url, host) { return \"HTTPS proxy.test:$proxy\"; }" >"$dir/proxy.pac"
  cat >"$dir/ff/user.js" <<PREFS
user_pref("network.dns.localDomains", "proxy.test");
user_pref("network.dns.disableIPv6", true);
user_pref("network.proxy.type", 2);
user_pref("network.proxy.autoconfig_url", "file://$dir/proxy.pac");
user_pref("network.proxy.allow_hijacking_localhost", true);
PREFS
  certutil -N -d "sql:$dir/ff" --empty-password >>"$dir/certutil.log" 2>&1
  certutil -A -d "sql:$dir/ff" -n "e2e root" -t "C,," -i "$dir/ca.pem" >>"$dir/certutil.log" 2>&1
  before=$(grep -c '^CLIENT_TRAFFIC_SECRET_0 ' "$dir/keys.log")
  timeout 90 firefox-esr --headless --no-remote --profile "$dir/ff" --screenshot "$dir/ff.png" \
    "http://127.0.0.1:$web/hello.txt" >"$dir/firefox.out" 2>&1
  after=$(grep -c '^CLIENT_TRAFFIC_SECRET_0 ' "$dir/keys.log")
  [ -s "$dir/ff.png" ] || fail "firefox: no page: $(tail -3 "$dir/firefox.out")"
  [ "$after" -gt "$before" ] || fail "firefox: no handshake with the own server"
else
  echo "SKIP: firefox-esr and certutil are needed"
fi

# The key log holds the own server's secrets, for the owner alone.
grep -q '^SERVER_TRAFFIC_SECRET_0 ' "$dir/keys.log" || fail "the key log has no traffic secret"
[ "$(stat -c %a "$dir/keys.log")" = 600 ] || fail "the key log is not owner-only"

kill -TERM "$quarl_pid"
wait "$quarl_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "quarl ended with status $rc: $(tail -5 "$dir/quarl.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all $((${#accepted[@]} + ${#refused[@]} + 9)) cases passed"
