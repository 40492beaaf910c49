#!/usr/bin/env bash
# quarl's HTTP proxy inbound over TLS with ECH keys set, so the connections are served by the own
# TLS 1.3 server rather than libssl, in front of nginx, all on loopback. openssl s_client connects
# with each group (one through a retry request) and each cipher suite; curl fetches a large file
# through the inbound as an HTTPS proxy, byte for byte. Refused: a TLS 1.2-only client, a client
# whose ALPN names none of the server's, and on a second inbound that asks for client
# certificates, a client certificate from another CA (and none at all).
#
#   tls_own_server_test.sh QUARL
set -uo pipefail
quarl=$1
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
    \"keyFilepath\": \"$dir/server.key\"}], \"echKey\": \"$ech_key\",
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
echo "all $((${#accepted[@]} + ${#refused[@]} + 2)) cases passed"
