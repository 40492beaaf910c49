#!/usr/bin/env bash
# quarl as a local SOCKS 5 proxy with UDP ASSOCIATE whose outbound is a Shadowsocks client, in front
# of shadowsocks-libev's ss-server with its UDP relay on (-u) and unbound, all on loopback: DNS
# queries of our own client (tests/e2e/socks5_udp_dns.py) are answered through the relay for each
# AEAD cipher, ss-server shows it relayed them, and the password never reaches the log.
set -uo pipefail
quarl=$1
here=$(dirname "$0")
. "$here/lib.sh"

command -v ss-server >/dev/null || skip "ss-server is not installed (scripts/setup installs shadowsocks-libev)"
command -v python3 >/dev/null || skip "python3 is not installed"

start_dns

config() {  # socks port, ss port, cipher enum name, password
  socks_client_config DEBUG "$1" ss '"udpEnabled": true' <<CONF
    "address": "127.0.0.1", "port": $2,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.shadowsocks.ShadowsocksClientConfig",
                 "cipherType": "$3", "password": "$4"}
CONF
}

# ss-server method | cipher enum | name | expected answer
cases=(
  "aes-128-gcm AES_128_GCM probe.kivo.test 192.0.2.55"
  "aes-256-gcm AES_256_GCM probe.kivo.test 192.0.2.55"
  "chacha20-ietf-poly1305 CHACHA20_POLY1305 probe.kivo.test 192.0.2.55"
  "aes-256-gcm AES_256_GCM absent.kivo.test NXDOMAIN"
)
for c in "${cases[@]}"; do
  read -r method cipher name want <<<"$c"
  ss=$(free_port)
  ss-server -u -v -s 127.0.0.1 -p "$ss" -k kivo-s3cret -m "$method" >"$dir/ss.log" 2>&1 &
  ss_pid=$!
  pids+=("$ss_pid")
  { wait_listening "$ss" "$ss_pid" && wait_udp_bound "$ss" "$ss_pid"; } ||
    { fail "$c: ss-server did not start: $(cat "$dir/ss.log")"; continue; }
  socks=$(free_port)
  config "$socks" "$ss" "$cipher" kivo-s3cret >"$dir/quarl.json"
  "$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
  if wait_listening "$socks" "$quarl_pid"; then
    python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" --dns "127.0.0.1:$dns" \
      --name "$name" --want "$want" 2>"$dir/client.err" ||
      fail "$c: $(cat "$dir/client.err"); $(tail -5 "$dir/quarl.log"); $(tail -5 "$dir/ss.log")"
  else
    fail "$c: quarl did not listen: $(tail -20 "$dir/quarl.log")"
  fi
  kill "$quarl_pid" "$ss_pid" 2>/dev/null
  wait "$quarl_pid" "$ss_pid" 2>/dev/null
  grep -q "kivo-s3cret" "$dir/quarl.log" && fail "$c: the password was logged"
  # ss-server (-v) names each relayed flow: the answer came through it, not by another way.
  grep -qF "[udp] cache miss: 127.0.0.1:$dns " "$dir/ss.log" ||
    fail "$c: ss-server relayed no datagram to unbound: $(tail -5 "$dir/ss.log")"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
