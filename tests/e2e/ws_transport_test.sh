#!/usr/bin/env bash
# The WebSocket and HTTP Upgrade transports between two quarl processes, all on loopback:
# curl → A (SOCKS inbound, port-forward inbound) → SOCKS over the transport → B (SOCKS inbound on
# the transport) → nginx. WebSocket in the clear and over TLS with early data off, in the path and
# in a header; HTTP Upgrade in the clear and over TLS with early data off and in a header; then
# both through nginx as a TLS-ending reverse proxy in front of B. Each case downloads
# KIVO_E2E_BYTES (50 MB by default) and compares its sha256; the port-forward inbound carries a
# second download. Independent peers: curl's raw Upgrade request gets B's 101 on any path; a
# python3-websockets client exchanges binary messages through a port-forward of B over WebSocket
# to an echo target; A's dialer talks to a python3-websockets echo server that sees the early data.
#
#   ws_transport_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"

make_big
make_ca ca
make_server_cert
web=$(free_port)
behind=$(free_port)  # B's port behind nginx
front=$(free_port)   # nginx's TLS port in front of B
start_nginx "  server { listen 127.0.0.1:$web; root $dir; }
  server {
    listen 127.0.0.1:$front ssl;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    location / {
      proxy_pass http://127.0.0.1:$behind;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \"upgrade\";
      proxy_set_header Host \$host;
      proxy_read_timeout 300s;
    }
  }" "$web" "$front"

ca_b64=$(base64 -w0 <"$dir/ca.pem")

transport_json() { # kind early(off|path|header|host) tls(0|1) side(client|server)
  local kind=$1 early=$2 tls=$3 side=$4 settings sec=""
  case $early in
    off) settings='"path": "/tun"' ;;
    path) settings='"path": "/tun", "maxEarlyData": 2048' ;;
    header) settings='"path": "/tun", "maxEarlyData": 2048, "earlyDataHeaderName": "Sec-WebSocket-Protocol"' ;;
    # A configured Host header, as a Clash node's ws-opts.headers.Host gives: nginx answers a
    # request with two Host headers with 400, so only one may go out.
    host) settings='"path": "/tun", "header": [{"key": "host", "value": "proxy.test"}]' ;;
  esac
  if [ "$tls" = 1 ]; then
    if [ "$side" = client ]; then
      sec=', "tls": {"serverName": "proxy.test", "disableSystemRoot": true, "rootCas": ["'$ca_b64'"]}'
    else
      sec=', "tls": {"certificates": [{"certificateFilepath": "'$dir/server.pem'", "keyFilepath": "'$dir/server.key'"}]}'
    fi
  fi
  if [ "$kind" = ws ]; then
    echo "{\"websocket\": {$settings}$sec}"
  else
    echo "{\"httpupgrade\": {\"config\": {$settings}}$sec}"
  fi
}

. "$(dirname "$0")/pair.sh"

# name | kind | early | tls | through nginx
cases=(
  "ws-clear ws off 0 0"
  "ws-clear-path ws path 0 0"
  "ws-clear-header ws header 0 0"
  "wss ws off 1 0"
  "wss-path ws path 1 0"
  "wss-header ws header 1 0"
  "hu-clear hu off 0 0"
  "hu-clear-header hu header 0 0"
  "hu-tls hu off 1 0"
  "hu-tls-header hu header 1 0"
  "nginx-ws ws header 1 1"
  "nginx-ws-path ws path 1 1"
  "nginx-ws-host ws host 1 1"
  "nginx-hu hu header 1 1"
)
for c in "${cases[@]}"; do
  read -r name kind early tls nginx <<<"$c"
  if [ "$nginx" = 1 ]; then
    b=$behind
    server=$front
    b_transport=$(transport_json "$kind" "$early" 0 server)
  else
    b=$(free_port)
    server=$b
    b_transport=$(transport_json "$kind" "$early" "$tls" server)
  fi
  a_transport=$(transport_json "$kind" "$early" "$tls" client)
  pair_case "$name" "$b" "$server" "$b_transport" "$a_transport"
done

# ---- iperf3 through the port-forward inbound of A, over each transport ----
if command -v iperf3 >/dev/null; then
  for c in "ws header 1" "hu off 0"; do
    read -r kind early tls <<<"$c"
    ip=$(free_port)
    iperf3 -s -B 127.0.0.1 -p "$ip" >"$dir/iperf-s.log" 2>&1 &
    ip_pid=$!
    pids+=("$ip_pid")
    wait_tcp_listening "$ip" "$ip_pid"
    b=$(free_port)
    start_b "$b" "$(transport_json "$kind" "$early" "$tls" server)" "$dir/b-iperf.log" ||
      fail "iperf3 $kind: B did not listen"
    socks=$(free_port)
    fwd=$(free_port)
    start_a "$socks" "$fwd" "$b" "$(transport_json "$kind" "$early" "$tls" client)" \
      "$dir/a-iperf.log" "$ip" || fail "iperf3 $kind: A did not listen"
    if out=$(timeout 60 iperf3 -c 127.0.0.1 -p "$fwd" -t 3 -f m 2>&1); then
      echo "ok: iperf3 over $kind: $(echo "$out" | grep receiver | awk '{print $7, $8}')"
    else
      fail "iperf3 over $kind: $(echo "$out" | tail -3)"
    fi
    stop "$a_pid"
    stop "$b_pid"
    kill "$ip_pid" 2>/dev/null
  done
else
  echo "iperf3 is not installed: its case is left out (scripts/setup installs it)"
fi

# ---- curl's raw Upgrade request gets the HTTP Upgrade listener's 101 on any path ----
b=$(free_port)
if start_b "$b" "$(transport_json hu off 0 server)" "$dir/b-curl.log"; then
  reply=$(curl --silent --max-time 5 --http1.1 -i -H "Connection: Upgrade" -H "Upgrade: websocket" \
    "http://127.0.0.1:$b/some/other/path" 2>/dev/null | head -1 | tr -d '\r')
  [ "$reply" = "HTTP/1.1 101 Switching Protocols" ] || fail "curl upgrade: got \"$reply\""
  stop "$b_pid"
fi

# ---- python3-websockets as the independent peer ----
py=/usr/bin/python3
if "$py" -c "import websockets" 2>/dev/null; then
  # An echo target for B's port-forward.
  echo_port=$(free_port)
  "$py" - "$echo_port" >"$dir/echo.log" 2>&1 <<'PY' &
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
def serve(c):
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
  pids+=($!)
  wait_tcp_listening "$echo_port" "${pids[-1]}"
  b=$(free_port)
  cat >"$dir/bf.json" <<CONF
{
  "log": {"logLevel": "WARN", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "fwd-ws", "address": "127.0.0.1", "port": $b, "transport": {"websocket": {"path": "/echo"}},
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $echo_port, "networks": ["TCP"]}}]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]}
}
CONF
  "$quarl" run --config "$dir/bf.json" >"$dir/bf.log" 2>&1 &
  bf_pid=$!
  pids+=("$bf_pid")
  if wait_tcp_listening "$b" "$bf_pid"; then
    out=$(timeout 30 "$py" - "$b" 2>&1 <<'PY'
import asyncio, os, sys, websockets
async def main():
    async with websockets.connect(f"ws://127.0.0.1:{sys.argv[1]}/echo") as ws:
        sent = b""
        got = b""
        for n in (1, 100, 5000, 70000):
            m = os.urandom(n)
            sent += m
            await ws.send(m)
        while len(got) < len(sent):
            r = await ws.recv()
            assert isinstance(r, bytes), "a text message came back"
            got += r
        assert got == sent, "echo differs"
        print("echo ok", len(got))
asyncio.run(main())
PY
)
    [[ "$out" == "echo ok"* ]] || fail "python3-websockets client: $out; $(tail -5 "$dir/bf.log")"
  else
    fail "B with the port-forward did not listen: $(tail -5 "$dir/bf.log")"
  fi
  stop "$bf_pid"

  # A's dialer against a python3-websockets echo server that records the early data.
  ws_port=$(free_port)
  "$py" - "$ws_port" "$dir/seen.txt" >"$dir/wsserver.log" 2>&1 <<'PY' &
import asyncio, sys, websockets
async def handler(ws):
    try:
        hdr = ws.request.headers.get("X-Early", "")
    except AttributeError:
        hdr = ws.request_headers.get("X-Early", "")
    first = True
    async for m in ws:
        if first:
            with open(sys.argv[2], "w") as f:
                f.write(f"{hdr} {type(m).__name__} {len(m)}\n")
            first = False
        await ws.send(m)
async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), compression=None):
        await asyncio.Future()
asyncio.run(main())
PY
  pids+=($!)
  wait_tcp_listening "$ws_port" "${pids[-1]}"
  # A: a port-forward inbound whose flows go out over WebSocket to the echo server.
  fwd=$(free_port)
  cat >"$dir/a2.json" <<CONF
{
  "log": {"logLevel": "WARN", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "fwd-in", "address": "127.0.0.1", "port": $fwd,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $ws_port, "networks": ["TCP"]}}]},
  "outbound": {"handlers": [{"outbound": {"tag": "ws",
    "transport": {"websocket": {"path": "/", "maxEarlyData": 8, "earlyDataHeaderName": "X-Early"}},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "ws"}]}
}
CONF
  "$quarl" run --config "$dir/a2.json" >"$dir/a2.log" 2>&1 &
  a2_pid=$!
  pids+=("$a2_pid")
  if wait_tcp_listening "$fwd" "$a2_pid"; then
    got=$(printf 'hello websocket' | timeout 10 "$py" -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(sys.stdin.buffer.read())
d = b""
while len(d) < 7:
    r = s.recv(100)
    if not r: break
    d += r
print(d.decode())' "$fwd" 2>&1)
    # The server does not read the early data in the header: only the message comes back.
    [ "$got" = "bsocket" ] || fail "A to the websockets server: got \"$got\"; $(tail -5 "$dir/a2.log")"
    # The first 8 bytes in the header (base64url of "hello we"), the other 7 as a binary message.
    [ "$(cat "$dir/seen.txt" 2>/dev/null)" = "aGVsbG8gd2U bytes 7" ] ||
      fail "the websockets server saw: $(cat "$dir/seen.txt" 2>/dev/null) $(tail -3 "$dir/wsserver.log")"
  else
    fail "A with the WebSocket outbound did not listen: $(tail -5 "$dir/a2.log")"
  fi
  stop "$a2_pid"
else
  echo "python3-websockets is not installed: its cases are left out (scripts/setup installs it)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
