#!/usr/bin/env bash
# quarl's SOCKS inbound wrapped in TLS, reached by curl through stunnel4's TLS client, in front of
# nginx, all on loopback. The inbound's certificate and key come from files, and its key log is
# written with owner-only permissions. A client that skips TLS, and a stunnel client that expects
# another host name, get nothing.
#
#   tls_socks_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"
stunnel=$(command -v stunnel4 || echo /usr/bin/stunnel4)
[ -x "$stunnel" ] || skip "stunnel4 is not installed (scripts/setup installs it)"

start_web

# ---- certificates: a CA and the inbound's certificate for proxy.test ----
make_ca ca
make_server_cert

# ---- quarl: a SOCKS inbound over TLS, and the direct outbound ----
proxy=$(free_port)
cat >"$dir/quarl.json" <<CONF
{
  "log": {"logLevel": "INFO", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-tls", "address": "127.0.0.1", "port": $proxy,
    "transport": {"tls": {
      "certificates": [{"certificateFilepath": "$dir/server.pem", "keyFilepath": "$dir/server.key"}],
      "masterKeyLog": "$dir/keys.log"
    }},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}
  }]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]}
}
CONF
"$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
wait_listening "$proxy" "$quarl_pid" || { fail "quarl did not listen: $(tail -20 "$dir/quarl.log")"; exit 1; }

# ---- stunnel clients: one that verifies proxy.test, one that expects another name ----
start_stunnel() { # name checkHost -> sets port_<name>
  local port
  port=$(free_port)
  cat >"$dir/stunnel-$1.conf" <<CONF
foreground = yes
pid =
debug = 5
[socks]
client = yes
accept = 127.0.0.1:$port
connect = 127.0.0.1:$proxy
sni = $2
verifyChain = yes
CAfile = $dir/ca.pem
checkHost = $2
CONF
  "$stunnel" "$dir/stunnel-$1.conf" >"$dir/stunnel-$1.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_listening "$port" "$pid" || fail "stunnel $1 did not listen: $(tail -5 "$dir/stunnel-$1.log")"
  printf -v "port_$1" '%s' "$port"
}
start_stunnel good proxy.test
start_stunnel wrongname other.test

# name | SOCKS port | expected
cases=(
  "through-stunnel $port_good ok"
  "stunnel-expecting-another-name $port_wrongname fail"
  "plain-socks-without-tls $proxy fail"
)
for c in "${cases[@]}"; do
  read -r name port expect <<<"$c"
  rm -f "$dir/got.bin"
  curl --fail --silent --show-error --max-time 60 --socks5-hostname "127.0.0.1:$port" \
    -o "$dir/got.bin" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err"
  rc=$?
  if [ "$expect" = ok ]; then
    if [ "$rc" -ne 0 ]; then
      fail "$name: curl failed ($rc): $(cat "$dir/curl.err") $(tail -5 "$dir/stunnel-good.log")"
    elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
      fail "$name: the download differs from the served file"
    fi
  elif [ "$rc" -eq 0 ]; then
    fail "$name: curl succeeded"
  fi
done

# The key log holds the secrets of the served handshakes, for the owner alone.
[ -s "$dir/keys.log" ] || fail "no key log was written"
grep -q '^CLIENT_TRAFFIC_SECRET_0 ' "$dir/keys.log" || fail "the key log has no traffic secret"
[ "$(stat -c %a "$dir/keys.log")" = 600 ] || fail "the key log is not owner-only"
# The private key never reaches quarl's log.
grep -q "PRIVATE KEY" "$dir/quarl.log" && fail "the private key was logged"

kill -TERM "$quarl_pid"
wait "$quarl_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "quarl ended with status $rc: $(tail -5 "$dir/quarl.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
