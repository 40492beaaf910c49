#!/usr/bin/env bash
# The mKCP transport and the HTTP header camouflage between two quarl processes, all on loopback:
# curl → A (SOCKS inbound) → SOCKS over the transport → B (SOCKS inbound on the transport, direct
# outbound) → nginx. mKCP with every header kind, with and without a seed, with TLS over it, and
# through the lossy UDP relay (5% loss, 20 ms each way); each downloads KIVO_E2E_BYTES (50 MB by
# default) and compares its sha256. A wrong seed or header carries nothing and B logs
# "discarding empty payload"; a TLS dial that fails leaves no descriptor open in A. The HTTP
# camouflage of raw TCP in the clear and inside TLS; curl asking B for a wrong path gets the 404
# answer, a malformed request the 400 answer.
#
#   mkcp_transport_test.sh QUARL LOSSY_UDP_RELAY
set -uo pipefail
quarl=$1
relay=$2
. "$(dirname "$0")/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"

start_web
make_pki

# Bursts of a few hundred datagrams overflow the kernel's default receive buffer on loopback: the
# sockets of both ends get 4 MiB, as a user on a fast link would set.
socket_json='"socket": {"rxBufSize": 4194304, "txBufSize": 4194304}'

header_json() { # kind
  case $1 in
    none) ;;
    srtp) echo '"headerConfig": {"@type": "type.googleapis.com/kivo.transport.headers.srtp.Config"}' ;;
    utp) echo '"headerConfig": {"@type": "type.googleapis.com/kivo.transport.headers.utp.Config"}' ;;
    wechat) echo '"headerConfig": {"@type": "type.googleapis.com/kivo.transport.headers.wechat.VideoConfig"}' ;;
    wireguard) echo '"headerConfig": {"@type": "type.googleapis.com/kivo.transport.headers.wireguard.WireguardConfig"}' ;;
  esac
}

kcp_json() { # header seed tls(0|1|bad) side(client|server)
  local fields sec=""
  fields=$(header_json "$1")
  if [ -n "$2" ]; then
    fields="${fields:+$fields, }\"seed\": \"$2\""
  fi
  case $3 in
    1)
      if [ "$4" = client ]; then
        sec=', "tls": {"serverName": "proxy.test", "disableSystemRoot": true, "rootCas": ["'$ca_b64'"]}'
      else
        sec=', "tls": {"certificates": [{"certificateFilepath": "'$dir/server.pem'", "keyFilepath": "'$dir/server.key'"}]}'
      fi
      ;;
    bad)
      # A browser-imitating client completes its handshake in the dial; against a server without
      # TLS the dial fails.
      sec=', "tls": {"serverName": "proxy.test", "disableSystemRoot": true, "rootCas": ["'$ca_b64'"], "imitate": "chrome"}'
      ;;
  esac
  echo "{\"kcp\": {$fields}, $socket_json$sec}"
}

camouflage_json() { # tls(0|1) side
  local sec=""
  if [ "$1" = 1 ]; then
    if [ "$2" = client ]; then
      sec=', "tls": {"serverName": "proxy.test", "disableSystemRoot": true, "rootCas": ["'$ca_b64'"]}'
    else
      sec=', "tls": {"certificates": [{"certificateFilepath": "'$dir/server.pem'", "keyFilepath": "'$dir/server.key'"}]}'
    fi
  fi
  echo '{"tcp": {"headerSettings": {"@type": "type.googleapis.com/kivo.transport.headers.http.Config",
    "request": {"uri": ["/cdn/a.js", "/cdn/b.js"], "header": [{"name": "Host", "value": ["www.example.test"]}]},
    "response": {"header": [{"name": "Content-Type", "value": ["application/javascript"]}]}}}'"$sec}"
}

tcp_listening() {
  awk -v p="$(printf '0100007F:%04X' "$1")" '$2 == p && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp
}
wait_tcp_listening() { poll_while_alive tcp_listening "$1" "$2"; }

start_b() { # port transport-json log udp(0|1)
  cat >"$dir/b.json" <<CONF
{
  "log": {"logLevel": "WARN", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "socks-t", "address": "127.0.0.1", "port": $1, "transport": $2,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}
  ]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]}
}
CONF
  "$quarl" run --config "$dir/b.json" >"$3" 2>&1 &
  b_pid=$!
  pids+=("$b_pid")
  if [ "$4" = 1 ]; then wait_udp_bound "$1" "$b_pid"; else wait_tcp_listening "$1" "$b_pid"; fi
}

start_a() { # socks-port server-port transport-json log
  cat >"$dir/a.json" <<CONF
{
  "log": {"logLevel": "WARN", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "socks-in", "address": "127.0.0.1", "port": $1,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}
  ]},
  "outbound": {"handlers": [{"outbound": {
    "tag": "over", "address": "127.0.0.1", "port": $2, "transport": $3,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"}
  }}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "over"}]}
}
CONF
  "$quarl" run --config "$dir/a.json" >"$4" 2>&1 &
  a_pid=$!
  pids+=("$a_pid")
  wait_tcp_listening "$1" "$a_pid"
}

stop() { # pid
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

check_download() { # name socks-port
  local name=$1 rc start end size
  rm -f "$dir/got.bin"
  start=$(date +%s.%N)
  curl --fail --silent --show-error --max-time 600 -o "$dir/got.bin" \
    --socks5-hostname "127.0.0.1:$2" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err"
  rc=$?
  end=$(date +%s.%N)
  if [ "$rc" -ne 0 ]; then
    fail "$name: curl failed ($rc): $(cat "$dir/curl.err")"
    return 1
  fi
  if [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
    fail "$name: the download differs from the served file"
    return 1
  fi
  size=$(stat -c %s "$dir/got.bin")
  echo "ok: $name, $size bytes in $(awk -v s="$start" -v e="$end" 'BEGIN{printf "%.2f", e-s}') s"
}

# ---- downloads over mKCP ----
# name | header | seed | tls | through the relay
cases=(
  "plain none '' 0 0"
  "srtp srtp '' 0 0"
  "utp utp '' 0 0"
  "wechat wechat '' 0 0"
  "wireguard wireguard '' 0 0"
  "seed none 'a long seed' 0 0"
  "srtp-seed srtp 'a long seed' 0 0"
  "wechat-seed wechat s 0 0"
  "tls none '' 1 0"
  "tls-seed-wireguard wireguard k 1 0"
  "lossy-5pct-20ms none '' 0 1"
)
for c in "${cases[@]}"; do
  eval "set -- $c"
  name=$1 header=$2 seed=$3 tls=$4 lossy=$5
  b=$(free_port)
  if ! start_b "$b" "$(kcp_json "$header" "$seed" "$tls" server)" "$dir/b-$name.log" 1; then
    fail "$name: B did not listen: $(tail -5 "$dir/b-$name.log")"
    continue
  fi
  server=$b
  if [ "$lossy" = 1 ]; then
    "$relay" --target "$b" --seed 56 --loss 5 --delay 20 --jitter 2 --reorder 1 --duplicate 1 \
      --seconds 600 >"$dir/relay.out" 2>"$dir/relay.err" &
    relay_pid=$!
    pids+=("$relay_pid")
    poll_while_alive has_listening "$dir/relay.out" "$relay_pid" || fail "$name: the relay did not start"
    server=$(awk '/^listening/ {print $2}' "$dir/relay.out")
  fi
  socks=$(free_port)
  if ! start_a "$socks" "$server" "$(kcp_json "$header" "$seed" "$tls" client)" "$dir/a-$name.log"; then
    fail "$name: A did not listen: $(tail -5 "$dir/a-$name.log")"
    stop "$b_pid"
    continue
  fi
  check_download "mkcp $name" "$socks" ||
    echo "A: $(tail -5 "$dir/a-$name.log"); B: $(tail -5 "$dir/b-$name.log")"
  stop "$a_pid"
  stop "$b_pid"
  if [ "$lossy" = 1 ]; then
    kill "$relay_pid" 2>/dev/null
    wait "$relay_pid" 2>/dev/null
    echo "   relay: $(cat "$dir/relay.err")"
  fi
done

# ---- a wrong seed or header carries nothing ----
for c in "seed-mismatch none 'server seed' none 'client seed'" "header-mismatch srtp '' wechat ''"; do
  eval "set -- $c"
  name=$1
  b=$(free_port)
  start_b "$b" "$(kcp_json "$2" "$3" 0 server)" "$dir/b-$name.log" 1 || fail "$name: B did not listen"
  socks=$(free_port)
  start_a "$socks" "$b" "$(kcp_json "$4" "$5" 0 client)" "$dir/a-$name.log" || fail "$name: A did not listen"
  if curl --silent --max-time 5 -o /dev/null --socks5-hostname "127.0.0.1:$socks" \
    "http://127.0.0.1:$web/big.bin"; then
    fail "$name: the download went through"
  fi
  grep -q "discarding empty payload" "$dir/b-$name.log" ||
    fail "$name: B did not log the discarded datagrams: $(tail -3 "$dir/b-$name.log")"
  echo "ok: $name carries nothing and B logs: $(grep -m1 "discarding empty payload" "$dir/b-$name.log")"
  stop "$a_pid"
  stop "$b_pid"
done

# ---- a TLS dial that fails leaves no descriptor open ----
b=$(free_port)
start_b "$b" "$(kcp_json none '' 0 server)" "$dir/b-badtls.log" 1 || fail "bad tls: B did not listen"
socks=$(free_port)
start_a "$socks" "$b" "$(kcp_json none '' bad client)" "$dir/a-badtls.log" || fail "bad tls: A did not listen"
curl --silent --max-time 10 -o /dev/null --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/" 2>/dev/null
before=$(ls /proc/"$a_pid"/fd | wc -l)
for i in 1 2 3 4 5; do
  curl --silent --max-time 10 -o /dev/null --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/" 2>/dev/null &&
    fail "bad tls: a download went through"
done
after=$(ls /proc/"$a_pid"/fd | wc -l)
# curl's own connection to A may still be closing: allow none of the five dials' sockets.
if [ "$after" -gt "$before" ]; then
  fail "bad tls: A holds $after descriptors after five failed dials, $before before"
else
  echo "ok: five failed TLS dials over mKCP leave A at $after descriptors ($before before)"
fi
stop "$a_pid"
stop "$b_pid"

# ---- the HTTP camouflage over raw TCP, in the clear and inside TLS ----
for tls in 0 1; do
  name="camouflage-tls$tls"
  b=$(free_port)
  start_b "$b" "$(camouflage_json "$tls" server)" "$dir/b-$name.log" 0 || { fail "$name: B did not listen"; continue; }
  socks=$(free_port)
  start_a "$socks" "$b" "$(camouflage_json "$tls" client)" "$dir/a-$name.log" || fail "$name: A did not listen"
  check_download "$name" "$socks" || echo "A: $(tail -5 "$dir/a-$name.log"); B: $(tail -5 "$dir/b-$name.log")"
  stop "$a_pid"
  if [ "$tls" = 0 ]; then
    status=$(curl --silent --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$b/wrong/path")
    [ "$status" = 404 ] || fail "camouflage: a wrong path got \"$status\", not 404"
    echo "ok: curl asking for a wrong path gets $status"
    answer=$(printf 'G@T\001 / HTTP/1.1\r\nHost: x\r\n\r\n' | timeout 5 python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(sys.stdin.buffer.read())
d = b""
while True:
    r = s.recv(4096)
    if not r: break
    d += r
print(d.split(b"\r\n")[0].decode())' "$b")
    [ "$answer" = "HTTP/1.1 400 Bad Request" ] || fail "camouflage: a malformed request got \"$answer\""
    echo "ok: a malformed request gets \"$answer\""
    status=$(curl --silent --max-time 5 -o /dev/null -w '%{http_code}' -X 'G@T' "http://127.0.0.1:$b/cdn/a.js")
    [ "$status" = 400 ] || fail "camouflage: curl's malformed method got \"$status\", not 400"
  fi
  stop "$b_pid"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
