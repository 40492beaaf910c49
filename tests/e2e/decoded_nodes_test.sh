#!/usr/bin/env bash
# Nodes as the importer reads them carry traffic: a Shadowsocks link and a SOCKS 5 link of the
# share-link corpus, decoded and put into quarl's configuration, take curl through quarl to
# shadowsocks-libev's ss-server and to microsocks, and on to nginx, all on loopback. The links'
# secrets never reach quarl's log.
set -uo pipefail
quarl=$1
decode_node=$2
corpus=$3
. "$(dirname "$0")/lib.sh"

command -v ss-server >/dev/null || skip "ss-server is not installed (scripts/setup installs shadowsocks-libev)"
command -v microsocks >/dev/null || skip "microsocks is not installed (scripts/setup installs it)"
command -v curl >/dev/null || skip "curl is not installed"

start_web

config() {  # socks port, outbound handler JSON
  cat <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}
  }]},
  "outbound": {"handlers": [{"outbound": $2}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "node"}]}
}
CONF
}

through() {  # name, peer port, peer pid, secret
  local name=$1 peer=$2 peer_pid=$3 secret=$4 node socks quarl_pid rc
  wait_listening "$peer" "$peer_pid" || { fail "$name: the peer did not start: $(cat "$dir/peer.log")"; return; }
  node=$("$decode_node" "$corpus" "$name" "$peer") || { fail "$name: not decoded"; return; }
  socks=$(free_port)
  config "$socks" "$node" >"$dir/quarl.json"
  "$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
  if wait_listening "$socks" "$quarl_pid"; then
    rm -f "$dir/got.bin"
    curl --fail --silent --show-error --max-time 120 -o "$dir/got.bin" \
      --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err"
    rc=$?
    if [ "$rc" -ne 0 ]; then
      fail "$name: curl failed ($rc): $(cat "$dir/curl.err"); $(tail -5 "$dir/quarl.log")"
    elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
      fail "$name: the download differs from the served file"
    fi
  else
    fail "$name: quarl did not listen: $(tail -20 "$dir/quarl.log")"
  fi
  kill "$quarl_pid" 2>/dev/null
  wait "$quarl_pid" 2>/dev/null
  grep -q -- "$secret" "$dir/quarl.log" && fail "$name: the secret was logged"
}

# "SS clear": aes-256-gcm with the password p@ssw0rd, written in the clear in the link.
ss=$(free_port)
ss-server -s 127.0.0.1 -p "$ss" -k 'p@ssw0rd' -m aes-256-gcm >"$dir/peer.log" 2>&1 &
ss_pid=$!
pids+=("$ss_pid")
through "SS clear" "$ss" "$ss_pid" 'p@ssw0rd'
# "SIP002 plugin": chacha20-ietf-poly1305 in SIP002's Base64 user information.
ss2=$(free_port)
ss-server -s 127.0.0.1 -p "$ss2" -k 's3cret' -m chacha20-ietf-poly1305 >"$dir/peer.log" 2>&1 &
ss2_pid=$!
pids+=("$ss2_pid")
through "SIP002 plugin" "$ss2" "$ss2_pid" 's3cret'

# "SOCKS5 open": a SOCKS 5 node without user information. (microsocks with a password reads the
# greeting with one receive and drops the password request that the SOCKS client sends in the same
# write, so an authenticated node would wait for ever; that pairing is left out here.)
ms=$(free_port)
microsocks -i 127.0.0.1 -p "$ms" >"$dir/peer.log" 2>&1 &
ms_pid=$!
pids+=("$ms_pid")
through "SOCKS5 open" "$ms" "$ms_pid" 'no-secret-in-this-link'

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all 3 decoded nodes carried the download"
