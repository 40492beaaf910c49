#!/usr/bin/env bash
# quarl as a local SOCKS proxy whose outbound is the VMess client, in front of the test VMess server
# (tests/peers/vmess_server.py) and nginx, all on loopback: a download (KIVO_E2E_BYTES, 50 MB by
# default) arrives whole for every security type, AES128_GCM, CHACHA20_POLY1305, NONE, ZERO and
# LEGACY with alter id 4 (the legacy header), and DNS queries through SOCKS UDP ASSOCIATE reach
# unbound over command 2; a switch-account command sends later connections to the announced
# server.
#
#   vmess_test.sh QUARL
set -uo pipefail
quarl=$1
here=$(dirname "$0")
peers=$(cd "$here/../peers" && pwd)
. "$here/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
/usr/bin/python3 -c "import cryptography" 2>/dev/null ||
  skip "python3-cryptography is not installed (scripts/setup installs it)"

uuid=b831381d-6324-4d53-ad4f-8cda48b30811

config() { # socks port, server port, security enum name, alter id
  socks_client_config INFO "$1" vmess '"udpEnabled": true' <<CONF
    "address": "127.0.0.1", "port": $2,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.vmess.VmessClientConfig",
                 "id": "$uuid", "security": "SecurityType_$3", "alterId": $4}
CONF
}

quarl_env=()
start_web
bytes=${KIVO_E2E_BYTES:-}
if [ -n "$bytes" ] && [ "$bytes" != $((50 * 1024 * 1024)) ]; then
  head -c "$bytes" /dev/urandom >"$dir/big.bin"
  want=$(sha256sum <"$dir/big.bin" | cut -d' ' -f1)
fi
start_dns

# security | alter id
cases=(
  "AES128_GCM 0"
  "CHACHA20_POLY1305 0"
  "NONE 0"
  "ZERO 0"
  "LEGACY 4"
)
for c in "${cases[@]}"; do
  read -r security alter <<<"$c"
  start_peer "vmess-$security" /usr/bin/python3 "$peers/vmess_server.py" --uuid "$uuid" \
    --alter-ids "$alter" || continue
  server_pid=$peer_pid
  socks=$(free_port)
  config "$socks" "$peer_port" "$security" "$alter" >"$dir/quarl.json"
  start_quarl "$socks" "quarl-$security.log" || { kill "$server_pid"; continue; }
  socks_fetch "$socks" "http://127.0.0.1:$web/big.bin"
  check_got "$c" "quarl-$security.log"
  form=aead
  [ "$alter" -ne 0 ] && form=legacy
  grep -q "$form request, security" "$dir/vmess-$security.err" ||
    fail "$c: the server saw no $form request: $(tail -3 "$dir/vmess-$security.err")"
  # UDP: command 2 to unbound, through SOCKS UDP ASSOCIATE.
  python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" --dns "127.0.0.1:$dns" \
    --name probe.kivo.test --want 192.0.2.55 2>"$dir/client.err" ||
    fail "$c: DNS over UDP: $(cat "$dir/client.err"); $(tail -5 "$dir/quarl-$security.log")"
  grep -q "command 2, 127.0.0.1:$dns" "$dir/vmess-$security.err" ||
    fail "$c: the server saw no UDP request to unbound"
  kill "$quarl_pid" "$server_pid" 2>/dev/null
  wait "$quarl_pid" "$server_pid" 2>/dev/null
  grep -q "$uuid" "$dir/quarl-$security.log" && fail "$c: the user id was logged"
done

# "d2ave.aead.disabled" forces the legacy header even on a node without alter ids, and start-up
# says so once with a WARN, however many VMess connections follow.
if start_peer vmess-noaead /usr/bin/python3 "$peers/vmess_server.py" --uuid "$uuid"; then
  server_pid=$peer_pid
  socks=$(free_port)
  config "$socks" "$peer_port" AES128_GCM 0 >"$dir/quarl.json"
  quarl_env=(d2ave.aead.disabled=true)
  if start_quarl "$socks" "quarl-noaead.log"; then
    for _ in 1 2; do
      curl --fail --silent --show-error --max-time 60 -r 0-1023 -o /dev/null \
        --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/big.bin" \
        2>>"$dir/curl.err" || fail "aead disabled: curl failed: $(cat "$dir/curl.err")"
    done
    kill "$quarl_pid" 2>/dev/null
    wait "$quarl_pid" 2>/dev/null
    [ "$(grep -c "legacy request, security" "$dir/vmess-noaead.err")" -eq 2 ] ||
      fail "aead disabled: the server did not see two legacy requests: \
$(tail -3 "$dir/vmess-noaead.err")"
    warns=$(grep -a "d2ave.aead.disabled" "$dir/quarl-noaead.log")
    if [ "$(grep -c . <<<"$warns")" -ne 1 ] || ! grep -q "WRN" <<<"$warns"; then
      fail "aead disabled: want one WARN naming the setting, got: $warns"
    fi
  fi
  quarl_env=()
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
fi

# A switch-account command: server A announces server B (on the same address, with another user
# and no alter id); the client adds B and later connections reach it, with the node's own
# security (never lowered), and B's user id never reaches the log.
uuid_b=11111111-2222-3333-4444-555555555555
if start_peer vmess-b /usr/bin/python3 "$peers/vmess_server.py" --uuid "$uuid_b"; then
  b_pid=$peer_pid
  b_port=$peer_port
  if start_peer vmess-a /usr/bin/python3 "$peers/vmess_server.py" --uuid "$uuid" \
    --switch-account ":$b_port:$uuid_b:0:5"; then
    a_pid=$peer_pid
    socks=$(free_port)
    config "$socks" "$peer_port" CHACHA20_POLY1305 0 >"$dir/quarl.json"
    if start_quarl "$socks" "quarl-switch.log"; then
      for _ in 1 2 3 4; do
        curl --fail --silent --show-error --max-time 60 -r 0-1023 -o /dev/null \
          --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/big.bin" \
          2>>"$dir/curl.err" || fail "switch-account: curl failed: $(cat "$dir/curl.err")"
      done
      grep -q "aead request, security 4," "$dir/vmess-b.err" ||
        fail "switch-account: server B saw no request with the node's security: \
$(cat "$dir/vmess-b.err"); $(tail -5 "$dir/quarl-switch.log")"
      kill "$quarl_pid" 2>/dev/null
      wait "$quarl_pid" 2>/dev/null
      grep -q "$b_port" "$dir/quarl-switch.log" ||
        fail "switch-account: the announced server was not logged"
      grep -q "$uuid_b" "$dir/quarl-switch.log" && fail "switch-account: the new user id was logged"
    fi
    kill "$a_pid" 2>/dev/null
    wait "$a_pid" 2>/dev/null
  fi
  kill "$b_pid" 2>/dev/null
  wait "$b_pid" 2>/dev/null
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
