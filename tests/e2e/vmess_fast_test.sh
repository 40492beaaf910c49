#!/usr/bin/env bash
# quarl as a local SOCKS proxy whose outbound is the VMess client, in front of the fast C++ test
# VMess server (tests/peers/vmess_fast) and nginx, all on loopback: a download (KIVO_E2E_BYTES,
# 50 MB by default) arrives whole with AES128_GCM and CHACHA20_POLY1305, the client's default body
# options (chunk masking and global padding) and the sealed header.
#
#   vmess_fast_test.sh QUARL VMESS_FAST_SERVER
set -uo pipefail
quarl=$1
server=$2
here=$(dirname "$0")
. "$here/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"

uuid=b831381d-6324-4d53-ad4f-8cda48b30811

config() { # socks port, server port, security enum name
  socks_client_config INFO "$1" vmess <<CONF
    "address": "127.0.0.1", "port": $2,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.vmess.VmessClientConfig",
                 "id": "$uuid", "security": "SecurityType_$3"}
CONF
}

quarl_env=()
start_web

# security | its number in the request header
cases=(
  "AES128_GCM 3"
  "CHACHA20_POLY1305 4"
)
for c in "${cases[@]}"; do
  read -r security number <<<"$c"
  start_peer "vmess-$security" "$server" --uuid "$uuid" || continue
  server_pid=$peer_pid
  socks=$(free_port)
  config "$socks" "$peer_port" "$security" >"$dir/quarl.json"
  start_quarl "$socks" "quarl-$security.log" || { kill "$server_pid"; continue; }
  socks_fetch "$socks" "http://127.0.0.1:$web/big.bin"
  check_got "$c" "quarl-$security.log"
  grep -q "aead request, security $number, option 0x0d, command 1, 127.0.0.1:$web" \
    "$dir/vmess-$security.err" ||
    fail "$c: the server saw no such request: $(tail -3 "$dir/vmess-$security.err")"
  grep -q "refused" "$dir/vmess-$security.err" &&
    fail "$c: the server refused a connection: $(grep -m3 refused "$dir/vmess-$security.err")"
  kill "$quarl_pid" "$server_pid" 2>/dev/null
  wait "$quarl_pid" "$server_pid" 2>/dev/null
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
