#!/usr/bin/env bash
# Server-first exchanges (the target speaks first, as SMTP, FTP or MySQL do) through quarl as a
# local SOCKS proxy, all on loopback: the SOCKS client sends nothing after its CONNECT request, the
# target sends a banner at once and then KIVO_E2E_BYTES random bytes (4 MiB unless set), and all of
# it must arrive whole. The client's first-payload wait ends empty-handed, so each outbound has to
# send its request header alone for its server to open the target at all. One case per outbound,
# each against its server: Trojan to Debian's trojan and to the test Trojan server with and
# without Vision, VLESS with and without Vision and VMess to their test servers, Shadowsocks to
# shadowsocks-libev's ss-server, and, when it is given, Trojan and VLESS to the C++ test server of
# tests/peers/fast.
#
#   server_first_test.sh QUARL [FAST_SERVER]
set -uo pipefail
quarl=$1
fast=${2:-}
here=$(dirname "$0")
peers=$(cd "$here/../peers" && pwd)
. "$here/lib.sh"

command -v openssl >/dev/null || skip "openssl is not installed"
[ -x /usr/bin/python3 ] || skip "python3 is not installed"
/usr/bin/python3 -c "import cryptography" 2>/dev/null ||
  skip "python3-cryptography is not installed (scripts/setup installs it)"
trojan=$(command -v trojan || echo /usr/bin/trojan)
[ -x "$trojan" ] || skip "trojan is not installed (scripts/setup installs it)"
command -v ss-server >/dev/null ||
  skip "ss-server is not installed (scripts/setup installs shadowsocks-libev)"

bytes=${KIVO_E2E_BYTES:-$((4 * 1024 * 1024))}
password=kivo-f1rst-s3cret
uuid=b831381d-6324-4d53-ad4f-8cda48b30811
make_pki
chmod 644 "$dir/server.key"
tls='"transport": {"tls": {"serverName": "proxy.test", "disableSystemRoot": true,
                            "rootCas": ["'$ca_b64'"]}},'

# Debian's trojan: the target comes from each request; a stream that is not Trojan would go to
# remote_addr, a port nothing listens on.
start_debian_trojan() { # name
  local port
  port=$(free_port)
  trojan_server_config "$port" "$(free_port)" "$password" >"$dir/$1.json"
  "$trojan" -c "$dir/$1.json" -l "$dir/$1.log" >"$dir/$1.out" 2>&1 &
  peer_pid=$!
  pids+=("$peer_pid")
  peer_port=$port
  wait_listening "$port" "$peer_pid" ||
    { fail "$1: trojan did not start: $(cat "$dir/$1.out" "$dir/$1.log" 2>/dev/null)"; return 1; }
}

start_ss_server() { # name
  local port
  port=$(free_port)
  ss-server -s 127.0.0.1 -p "$port" -k "$password" -m aes-128-gcm >"$dir/$1.log" 2>&1 &
  peer_pid=$!
  pids+=("$peer_pid")
  peer_port=$port
  wait_listening "$port" "$peer_pid" || { fail "$1: ss-server did not start: $(cat "$dir/$1.log")"; return 1; }
}

# The outbound's fields after its address and port, for each protocol.
outbound() { # protocol, option
  case $1 in
  trojan) echo "$tls \"protocol\": {\"@type\": \"type.googleapis.com/kivo.proxy.trojan.TrojanClientConfig\",
                 \"password\": \"$password\", \"vision\": $2}" ;;
  vless) echo "$tls \"protocol\": {\"@type\": \"type.googleapis.com/kivo.proxy.vless.VlessClientConfig\",
                 \"id\": \"$uuid\", \"flow\": \"$2\"}" ;;
  vmess) echo "\"protocol\": {\"@type\": \"type.googleapis.com/kivo.proxy.vmess.VmessClientConfig\",
                 \"id\": \"$uuid\", \"security\": \"SecurityType_$2\"}" ;;
  shadowsocks) echo "\"protocol\": {\"@type\": \"type.googleapis.com/kivo.proxy.shadowsocks.ShadowsocksClientConfig\",
                 \"cipherType\": \"$2\", \"password\": \"$password\"}" ;;
  esac
}

# name | protocol | option | server
cases=(
  "trojan-debian trojan false debian-trojan"
  "trojan-test trojan false trojan_server"
  "trojan-vision trojan true trojan_server"
  "vless vless - vless_server"
  "vless-vision vless xtls-rprx-vision vless_server"
  "vmess vmess AES128_GCM vmess_server"
  "shadowsocks shadowsocks AES_128_GCM ss-server"
)
[ -n "$fast" ] && cases+=(
  "trojan-fast trojan false fast_server"
  "vless-fast vless - fast_server"
)
for c in "${cases[@]}"; do
  read -r name protocol option server <<<"$c"
  [ "$option" = - ] && option=""
  case $server in
  debian-trojan) start_debian_trojan "$name" ;;
  ss-server) start_ss_server "$name" ;;
  trojan_server) start_peer "$name" /usr/bin/python3 "$peers/trojan_server.py" \
    --password "$password" --cert "$dir/server.pem" --key "$dir/server.key" ;;
  vless_server) start_peer "$name" /usr/bin/python3 "$peers/vless_server.py" --uuid "$uuid" \
    --cert "$dir/server.pem" --key "$dir/server.key" ;;
  vmess_server) start_peer "$name" /usr/bin/python3 "$peers/vmess_server.py" --uuid "$uuid" ;;
  fast_server) start_peer "$name" "$fast" --protocol "$protocol" --password "$password" \
    --uuid "$uuid" --cert "$dir/server.pem" --key "$dir/server.key" ;;
  esac || continue
  server_pid=$peer_pid
  socks=$(free_port)
  socks_client_config DEBUG "$socks" "$protocol" >"$dir/quarl.json" <<CONF
    "address": "127.0.0.1", "port": $peer_port,
    $(outbound "$protocol" "$option")
CONF
  if start_quarl "$socks" "quarl-$name.log"; then
    if got=$(python3 "$here/banner_through_socks.py" --proxy "127.0.0.1:$socks" --bytes "$bytes" \
      2>"$dir/client.err"); then
      echo "$name: $got"
    else
      fail "$name: $(cat "$dir/client.err"); $(tail -5 "$dir/quarl-$name.log")"
    fi
    kill "$quarl_pid" 2>/dev/null
    wait "$quarl_pid" 2>/dev/null
    grep -q "$password" "$dir/quarl-$name.log" && fail "$name: the password was logged"
  fi
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
