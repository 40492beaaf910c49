#!/usr/bin/env bash
# quarl's Trojan client over TLS in front of Debian's trojan server, all on loopback: curl →
# quarl's SOCKS inbound → Trojan over TLS → trojan → nginx downloads a file whose checksum
# matches (KIVO_E2E_BYTES bytes, 200 MB unless set); DNS queries through the SOCKS UDP association
# reach unbound as Trojan UDP packets (command 03) and come back answered, from a client of our own
# and from kdig (through a relay that holds the association); a wrong password gets
# nothing from the proxy (trojan hands such a stream to its fallback, here nginx, which refuses
# it). The password never reaches quarl's log.
#
#   trojan_test.sh QUARL
set -uo pipefail
quarl=$1
here=$(dirname "$0")
. "$here/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"
command -v kdig >/dev/null || skip "kdig is not installed (knot-dnsutils)"
trojan=$(command -v trojan || echo /usr/bin/trojan)
[ -x "$trojan" ] || skip "trojan is not installed (scripts/setup installs it)"

export KIVO_E2E_BYTES=${KIVO_E2E_BYTES:-$((200 * 1024 * 1024))}
start_web
bytes=$KIVO_E2E_BYTES
if [ "$bytes" -ne $((50 * 1024 * 1024)) ]; then
  head -c "$bytes" /dev/urandom >"$dir/big.bin"
  want=$(sha256sum <"$dir/big.bin" | cut -d' ' -f1)
fi
start_dns
make_ca ca
make_server_cert

password=kivo-tr0jan-s3cret
server=$(free_port)
trojan_server_config "$server" "$web" "$password" >"$dir/trojan.json"
"$trojan" -c "$dir/trojan.json" -l "$dir/trojan.log" >"$dir/trojan.out" 2>&1 &
trojan_pid=$!
pids+=("$trojan_pid")
wait_listening "$server" "$trojan_pid" ||
  skip "trojan did not start: $(cat "$dir/trojan.out" "$dir/trojan.log" 2>/dev/null)"

config() { # socks port, password
  socks_client_config DEBUG "$1" trojan '"udpEnabled": true' <<CONF
    "address": "127.0.0.1", "port": $server,
    "transport": {"tls": {
      "serverName": "proxy.test", "disableSystemRoot": true,
      "rootCas": ["$(base64 -w0 <"$dir/ca.pem")"]
    }},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.trojan.TrojanClientConfig",
                 "password": "$2"}
CONF
}

# Starts quarl with the password $2 under the name $1; sets `socks` and `quarl_pid`.
start_quarl() {
  socks=$(free_port)
  config "$socks" "$2" >"$dir/quarl-$1.json"
  "$quarl" run --config "$dir/quarl-$1.json" >"$dir/quarl-$1.log" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
  wait_listening "$socks" "$quarl_pid"
}
stop_quarl() { # name
  kill -TERM "$quarl_pid"
  wait "$quarl_pid"
  local status=$?
  [ "$status" -eq 0 ] || fail "$1: quarl ended with status $status: $(tail -5 "$dir/quarl-$1.log")"
  grep -q "$password" "$dir/quarl-$1.log" && fail "$1: the password was logged"
}

# ---- the right password: a download and DNS over UDP ----
if start_quarl right "$password"; then
  start=$(date +%s.%N)
  curl --fail --silent --show-error --max-time 600 --socks5-hostname "127.0.0.1:$socks" \
    -o "$dir/got.bin" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err"
  rc=$?
  end=$(date +%s.%N)
  if [ "$rc" -ne 0 ]; then
    fail "download: curl failed ($rc): $(cat "$dir/curl.err"); $(tail -5 "$dir/quarl-right.log")"
  elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
    fail "download: the file differs from the served one"
  else
    awk -v b="$bytes" -v s="$start" -v e="$end" \
      'BEGIN { printf "download: %d bytes in %.2f s (%.1f MB/s)\n", b, e - s, b / (e - s) / 1e6 }'
  fi
  for c in "probe.kivo.test 192.0.2.55" "absent.kivo.test NXDOMAIN"; do
    read -r name answer <<<"$c"
    python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" --dns "127.0.0.1:$dns" \
      --name "$name" --want "$answer" 2>"$dir/client.err" ||
      fail "udp $name: $(cat "$dir/client.err"); $(tail -5 "$dir/quarl-right.log")"
  done
  # kdig knows no SOCKS: the relay holds the association and gives it a UDP port of its own.
  rm -f "$dir/relay.port"
  python3 "$here/socks5_udp_relay.py" --proxy "127.0.0.1:$socks" --target "127.0.0.1:$dns" \
    --port-file "$dir/relay.port" 2>"$dir/relay.err" &
  relay_pid=$!
  pids+=("$relay_pid")
  # Waits for the relay's port file, as long as the relay lives.
  for _ in $(seq 1 1000); do
    [ -s "$dir/relay.port" ] && break
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.01
  done
  if [ -s "$dir/relay.port" ]; then
    got=$(kdig @127.0.0.1 -p "$(cat "$dir/relay.port")" +notcp +time=5 +retry=1 +short \
      probe.kivo.test A 2>&1)
    [ "$got" = 192.0.2.55 ] || fail "kdig through the association: got \"$got\""
    echo "kdig through the SOCKS UDP association: $got"
  else
    fail "the UDP relay did not start: $(cat "$dir/relay.err")"
  fi
  kill "$relay_pid" 2>/dev/null
  stop_quarl right
else
  fail "quarl did not listen: $(tail -20 "$dir/quarl-right.log")"
fi
# trojan names what it carried: the download and the UDP association, so nothing went around it.
grep -q "requested connection to 127.0.0.1:$web" "$dir/trojan.log" ||
  fail "trojan logged no connection to nginx: $(tail -5 "$dir/trojan.log")"
grep -q "requested UDP associate to 127.0.0.1:$dns" "$dir/trojan.log" ||
  fail "trojan logged no UDP association to unbound: $(tail -5 "$dir/trojan.log")"

# ---- a wrong password: trojan does not carry the flow ----
if start_quarl wrong "not-the-password"; then
  curl --fail --silent --max-time 60 --socks5-hostname "127.0.0.1:$socks" \
    -o "$dir/wrong.bin" "http://127.0.0.1:$web/big.bin" 2>/dev/null &&
    fail "wrong password: the download succeeded"
  stop_quarl wrong
else
  fail "quarl did not listen: $(tail -20 "$dir/quarl-wrong.log")"
fi
grep -q "not trojan request" "$dir/trojan.log" ||
  fail "wrong password: trojan did not refuse it: $(tail -5 "$dir/trojan.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
