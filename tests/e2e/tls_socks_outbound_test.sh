#!/usr/bin/env bash
# quarl's SOCKS outbound over TLS, built from the configuration file: curl → quarl's SOCKS inbound
# → SOCKS over TLS → stunnel4 → dante → nginx, all on loopback. A 50 MB download arrives whole when
# the outbound trusts the server's root and names it; a wrong server name and an untrusted root
# get nothing, with the verification error in quarl's log (logged at the debug level, where the
# flow ends). The outbound's key log, a path only a configuration the user wrote may name, is
# written with owner-only permissions.
#
#   tls_socks_outbound_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"
stunnel=$(command -v stunnel4 || echo /usr/bin/stunnel4)
[ -x "$stunnel" ] || skip "stunnel4 is not installed (scripts/setup installs it)"
danted=$(command -v danted || echo /usr/sbin/danted)
[ -x "$danted" ] || skip "danted is not installed (scripts/setup installs dante-server)"

start_web

# ---- certificates: the server's CA with a certificate for proxy.test, and an unrelated CA ----
make_ca ca
make_ca other-ca
make_server_cert

# ---- dante on loopback, stunnel4 in front of it ----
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

tls=$(free_port)
cat >"$dir/stunnel.conf" <<CONF
foreground = yes
pid =
debug = 5
[socks]
accept = 127.0.0.1:$tls
connect = 127.0.0.1:$dante
cert = $dir/server.pem
key = $dir/server.key
CONF
"$stunnel" "$dir/stunnel.conf" >"$dir/stunnel.log" 2>&1 &
stunnel_pid=$!
pids+=("$stunnel_pid")
wait_listening "$tls" "$stunnel_pid" || { fail "stunnel did not listen: $(tail -5 "$dir/stunnel.log")"; exit 1; }

# ---- quarl: SOCKS inbound, SOCKS-over-TLS outbound ----
config() { # socks port, server name, root CA file, key log file
  socks_client_config DEBUG "$1" socks-tls <<CONF
    "address": "127.0.0.1", "port": $tls,
    "transport": {"tls": {
      "serverName": "$2", "disableSystemRoot": true,
      "rootCas": ["$(base64 -w0 <"$3")"],
      "masterKeyLog": "$4"
    }},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"}
CONF
}

# name | server name | root CA | expected: ok, or the text quarl's log must hold
cases=(
  "trusted proxy.test ca ok"
  "wrong-server-name other.test ca hostname_mismatch"
  "untrusted-root proxy.test other-ca unable_to_get_local_issuer_certificate"
)
for c in "${cases[@]}"; do
  read -r name server_name root expect <<<"$c"
  socks=$(free_port)
  keylog="$dir/keys-$name.log"
  config "$socks" "$server_name" "$dir/$root.pem" "$keylog" >"$dir/quarl.json"
  "$quarl" run --config "$dir/quarl.json" >"$dir/quarl-$name.log" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
  if ! wait_listening "$socks" "$quarl_pid"; then
    fail "$name: quarl did not listen: $(tail -20 "$dir/quarl-$name.log")"
    continue
  fi
  rm -f "$dir/got.bin"
  curl --fail --silent --show-error --max-time 120 --socks5-hostname "127.0.0.1:$socks" \
    -o "$dir/got.bin" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err"
  rc=$?
  # quarl's log is complete once it has ended.
  kill -TERM "$quarl_pid"
  wait "$quarl_pid"
  status=$?
  [ "$status" -eq 0 ] || fail "$name: quarl ended with status $status: $(tail -5 "$dir/quarl-$name.log")"
  if [ "$expect" = ok ]; then
    if [ "$rc" -ne 0 ]; then
      fail "$name: curl failed ($rc): $(cat "$dir/curl.err"); $(tail -5 "$dir/quarl-$name.log")"
    elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
      fail "$name: the download differs from the served file"
    fi
    # The configuration's own outbound may name a key log: it holds the handshake's secrets,
    # for the owner alone.
    grep -q '^CLIENT_TRAFFIC_SECRET_0 ' "$keylog" 2>/dev/null || fail "$name: no key log was written"
    [ "$(stat -c %a "$keylog" 2>/dev/null)" = 600 ] || fail "$name: the key log is not owner-only"
  else
    [ "$rc" -eq 0 ] && fail "$name: curl succeeded"
    grep -q "tls: failed to verify certificate: ${expect//_/ }" "$dir/quarl-$name.log" ||
      fail "$name: quarl's log lacks \"${expect//_/ }\": $(tail -5 "$dir/quarl-$name.log")"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
