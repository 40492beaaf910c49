#!/usr/bin/env bash
# quarl as a local SOCKS proxy whose outbound is a Shadowsocks client, in front of shadowsocks-libev's
# ss-server and nginx, all on loopback: a 50 MB download arrives whole for each AEAD cipher, and the
# password never reaches the log. (A wrong password is met by a server that stays silent, so it is
# not a case here: nothing but a clock would end it.)
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

command -v ss-server >/dev/null || skip "ss-server is not installed (scripts/setup installs shadowsocks-libev)"
command -v curl >/dev/null || skip "curl is not installed"

start_web

config() {  # socks port, ss port, cipher enum name, password
  socks_client_config INFO "$1" ss <<CONF
    "address": "127.0.0.1", "port": $2,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.shadowsocks.ShadowsocksClientConfig",
                 "cipherType": "$3", "password": "$4"}
CONF
}

# ss-server method | cipher enum | password quarl uses | expected
cases=(
  "aes-128-gcm AES_128_GCM kivo-s3cret ok"
  "aes-256-gcm AES_256_GCM kivo-s3cret ok"
  "chacha20-ietf-poly1305 CHACHA20_POLY1305 kivo-s3cret ok"
)
for c in "${cases[@]}"; do
  read -r method cipher password expect <<<"$c"
  ss=$(free_port)
  ss-server -s 127.0.0.1 -p "$ss" -k kivo-s3cret -m "$method" >"$dir/ss.log" 2>&1 &
  ss_pid=$!
  pids+=("$ss_pid")
  wait_listening "$ss" "$ss_pid" || { fail "$c: ss-server did not start: $(cat "$dir/ss.log")"; continue; }
  socks=$(free_port)
  config "$socks" "$ss" "$cipher" "$password" >"$dir/quarl.json"
  "$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
  if wait_listening "$socks" "$quarl_pid"; then
    rm -f "$dir/got.bin"
    curl --fail --silent --show-error --max-time 120 -o "$dir/got.bin" \
      --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err"
    rc=$?
    if [ "$expect" = ok ]; then
      if [ "$rc" -ne 0 ]; then
        fail "$c: curl failed ($rc): $(cat "$dir/curl.err"); $(tail -5 "$dir/quarl.log")"
      elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
        fail "$c: the download differs from the served file"
      fi
    fi
  else
    fail "$c: quarl did not listen: $(tail -20 "$dir/quarl.log")"
  fi
  kill "$quarl_pid" "$ss_pid" 2>/dev/null
  wait "$quarl_pid" "$ss_pid" 2>/dev/null
  grep -q "kivo-s3cret" "$dir/quarl.log" && fail "$c: the password was logged"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
