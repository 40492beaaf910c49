#!/usr/bin/env bash
# The gRPC tunnel transport between two quarl processes, all on loopback:
# curl → A (SOCKS inbound, port-forward inbound) → SOCKS over gRPC → B (SOCKS inbound on gRPC) →
# nginx. Single and multi mode, in the clear and over TLS, and through nginx as a TLS-ending gRPC
# proxy (grpc_pass) in front of B. Each case downloads KIVO_E2E_BYTES (50 MB by default;
# KIVO_E2E_BYTES=1073741824 for 1 GB) and compares its sha256; the port-forward inbound carries a second
# download; iperf3 runs through the port-forward. Independent peers: a python3-grpcio client
# exchanges Hunk and MultiHunk messages with an echo target through a port-forward inbound of B on
# gRPC, at /tunnel/Tun and at both paths of "/api/data/up|down"; A's gRPC dialer exchanges data
# with a python3-grpcio echo server on every path form.
#
#   grpc_transport_test.sh QUARL [SOURCE_DIR]
set -uo pipefail
quarl=$1
src=${2:-$(cd "$(dirname "$0")/../.." && pwd)}
. "$(dirname "$0")/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"

make_big
make_ca ca
make_server_cert
web=$(free_port)
behind=$(free_port) # B's port behind nginx
front=$(free_port)  # nginx's TLS port in front of B
start_nginx "  server { listen 127.0.0.1:$web; root $dir; }
  server {
    listen 127.0.0.1:$front ssl http2;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    client_max_body_size 0;
    location / {
      grpc_pass grpc://127.0.0.1:$behind;
      grpc_read_timeout 300s;
      grpc_send_timeout 300s;
      client_body_timeout 300s;
    }
  }" "$web" "$front"

ca_b64=$(base64 -w0 <"$dir/ca.pem")

transport_json() { # service-name multi(0|1) tls(0|1) side(client|server)
  local name=$1 multi=$2 tls=$3 side=$4 settings sec=""
  settings="\"serviceName\": \"$name\""
  [ "$multi" = 1 ] && settings="$settings, \"multiMode\": true"
  if [ "$tls" = 1 ]; then
    if [ "$side" = client ]; then
      sec=', "tls": {"serverName": "proxy.test", "disableSystemRoot": true, "rootCas": ["'$ca_b64'"]}'
    else
      sec=', "tls": {"certificates": [{"certificateFilepath": "'$dir/server.pem'", "keyFilepath": "'$dir/server.key'"}]}'
    fi
  fi
  echo "{\"grpc\": {$settings}$sec}"
}

. "$(dirname "$0")/pair.sh"

# name | service name | multi | tls | through nginx
cases=(
  "grpc-clear tunnel 0 0 0"
  "grpc-clear-multi tunnel 1 0 0"
  "grpcs tunnel 0 1 0"
  "grpcs-multi tunnel 1 1 0"
  "grpcs-custom /api/data/up|down 0 1 0"
  "grpcs-custom-multi /api/data/up|down 1 1 0"
  "nginx-grpc tunnel 0 1 1"
  "nginx-grpc-multi tunnel 1 1 1"
)
for c in "${cases[@]}"; do
  read -r name svc multi tls nginx <<<"$c"
  if [ "$nginx" = 1 ]; then
    b=$behind
    server=$front
    b_transport=$(transport_json "$svc" "$multi" 0 server)
  else
    b=$(free_port)
    server=$b
    b_transport=$(transport_json "$svc" "$multi" "$tls" server)
  fi
  a_transport=$(transport_json "$svc" "$multi" "$tls" client)
  pair_case "$name" "$b" "$server" "$b_transport" "$a_transport"
done

# ---- two flows at once share one TCP connection from A to B ----
if command -v ss >/dev/null; then
  b=$(free_port)
  socks=$(free_port)
  fwd=$(free_port)
  if start_b "$b" "$(transport_json tunnel 0 1 server)" "$dir/b-ss.log" &&
    start_a "$socks" "$fwd" "$b" "$(transport_json tunnel 0 1 client)" "$dir/a-ss.log"; then
    # Slow downloads keep both flows open while the sockets are counted.
    curl --silent --max-time 20 --limit-rate 200k -o /dev/null --socks5-hostname "127.0.0.1:$socks" \
      "http://127.0.0.1:$web/big.bin" &
    c1=$!
    curl --silent --max-time 20 --limit-rate 200k -o /dev/null -H "Host: 127.0.0.1" \
      "http://127.0.0.1:$fwd/big.bin" &
    c2=$!
    pids+=("$c1" "$c2")
    flows_up() { [ "$(ss -Htn state established "( sport = :$web )" | wc -l)" -ge 2 ]; }
    if poll_while_alive flows_up x "$c2"; then
      n=$(ss -Htn state established "( dport = :$b )" | wc -l)
      [ "$n" = 1 ] && echo "ok: two flows over one TCP connection to B" ||
        fail "two flows use $n TCP connections to B: $(ss -Htn state established "( dport = :$b )")"
    else
      fail "the two slow downloads did not both reach nginx"
    fi
    kill "$c1" "$c2" 2>/dev/null
    wait "$c1" "$c2" 2>/dev/null
  else
    fail "the shared-connection case did not start"
  fi
  stop "${a_pid:-}"
  stop "${b_pid:-}"
fi

# ---- iperf3 through the port-forward inbound of A ----
if command -v iperf3 >/dev/null; then
  for c in "0 1" "1 1" "0 0"; do
    read -r multi tls <<<"$c"
    ip=$(free_port)
    iperf3 -s -B 127.0.0.1 -p "$ip" >"$dir/iperf-s.log" 2>&1 &
    ip_pid=$!
    pids+=("$ip_pid")
    wait_tcp_listening "$ip" "$ip_pid"
    b=$(free_port)
    start_b "$b" "$(transport_json tunnel "$multi" "$tls" server)" "$dir/b-iperf.log" ||
      fail "iperf3 multi=$multi tls=$tls: B did not listen"
    socks=$(free_port)
    fwd=$(free_port)
    start_a "$socks" "$fwd" "$b" "$(transport_json tunnel "$multi" "$tls" client)" \
      "$dir/a-iperf.log" "$ip" || fail "iperf3 multi=$multi tls=$tls: A did not listen"
    if out=$(timeout 60 iperf3 -c 127.0.0.1 -p "$fwd" -t 3 -f m 2>&1); then
      echo "ok: iperf3 over gRPC multi=$multi tls=$tls: $(echo "$out" | grep receiver | awk '{print $7, $8}')"
    else
      fail "iperf3 over gRPC multi=$multi tls=$tls: $(echo "$out" | tail -3)"
    fi
    stop "$a_pid"
    stop "$b_pid"
    kill "$ip_pid" 2>/dev/null
  done
else
  echo "iperf3 is not installed: its case is left out (scripts/setup installs it)"
fi

# ---- python3-grpcio as the independent peer ----
py=/usr/bin/python3
proto=$src/protos/kivo/transport/protocols/grpc/encoding/stream.proto
if "$py" -c "import grpc, grpc_tools" 2>/dev/null && [ -f "$proto" ]; then
  "$py" -m grpc_tools.protoc -I "$src/protos" --python_out="$dir" "$proto" >"$dir/protoc.log" 2>&1 ||
    fail "protoc for python: $(cat "$dir/protoc.log")"
  export PYTHONPATH=$dir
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

  # B: a port-forward inbound on gRPC to the echo target, for each service name.
  for svc in "tunnel" "/api/data/up|down"; do
    b=$(free_port)
    cat >"$dir/bf.json" <<CONF
{
  "log": {"logLevel": "WARN", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "fwd-grpc", "address": "127.0.0.1", "port": $b, "transport": {"grpc": {"serviceName": "$svc"}},
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $echo_port, "networks": ["TCP"]}}]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]}
}
CONF
    "$quarl" run --config "$dir/bf.json" >"$dir/bf.log" 2>&1 &
    bf_pid=$!
    pids+=("$bf_pid")
    if [ "$svc" = tunnel ]; then
      paths="/tunnel/Tun:hunk /tunnel/TunMulti:multi"
    else
      paths="/api/data/up:hunk /api/data/down:multi"
    fi
    if wait_tcp_listening "$b" "$bf_pid"; then
      for pk in $paths; do
        out=$(timeout 30 "$py" - "$b" "${pk%%:*}" "${pk##*:}" 2>&1 <<'PY'
import os, sys, grpc
from kivo.transport.protocols.grpc.encoding import stream_pb2 as pb
port, path, kind = sys.argv[1], sys.argv[2], sys.argv[3]
chunks = [os.urandom(n) for n in (1, 100, 5000, 70000, 0, 3)]
sent = b"".join(chunks)
with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
    if kind == "hunk":
        call = ch.stream_stream(path, request_serializer=pb.Hunk.SerializeToString,
                                response_deserializer=pb.Hunk.FromString)
        reqs = (pb.Hunk(data=c) for c in chunks)
    else:
        call = ch.stream_stream(path, request_serializer=pb.MultiHunk.SerializeToString,
                                response_deserializer=pb.MultiHunk.FromString)
        reqs = iter([pb.MultiHunk(data=chunks[:3]), pb.MultiHunk(data=[b"", chunks[3]]),
                     pb.MultiHunk(data=chunks[4:])])
    got = b""
    for r in call(reqs, metadata=[("x-real-ip", "203.0.113.7")]):
        got += r.data if kind == "hunk" else b"".join(r.data)
    assert got == sent, f"echo differs: {len(got)} of {len(sent)}"
    print("echo ok", len(got))
PY
)
        [[ "$out" == "echo ok"* ]] || fail "python3-grpcio client at ${pk%%:*}: $out; $(tail -5 "$dir/bf.log")"
        [[ "$out" == "echo ok"* ]] && echo "ok: python3-grpcio client at ${pk%%:*} ($out)"
      done
      # A path of no service gets UNIMPLEMENTED, not a broken connection.
      out=$(timeout 30 "$py" - "$b" 2>&1 <<'PY'
import sys, grpc
with grpc.insecure_channel(f"127.0.0.1:{sys.argv[1]}") as ch:
    call = ch.stream_stream("/other/Tun")
    try:
        for _ in call(iter([b""])): pass
        print("no error")
    except grpc.RpcError as e:
        print(e.code().name)
PY
)
      [ "$out" = "UNIMPLEMENTED" ] || fail "python3-grpcio client on a wrong path: $out"
    else
      fail "B with the gRPC port-forward did not listen: $(tail -5 "$dir/bf.log")"
    fi
    stop "$bf_pid"
  done

  # A's gRPC dialer against a python3-grpcio echo server, on every path form.
  gs_port=$(free_port)
  "$py" - "$gs_port" "$dir/seen.txt" >"$dir/grpcserver.log" 2>&1 <<'PY' &
import sys, threading, grpc
from concurrent import futures
from kivo.transport.protocols.grpc.encoding import stream_pb2 as pb
seen = sys.argv[2]
lock = threading.Lock()
# A path that both kinds share is served as TunMulti, the second method registered under it; a
# Hunk reads as a MultiHunk of one item.
MULTI = {"/tunnel/TunMulti", "/api/data/down", "/api/data/stream", "/my_svc/TunMulti"}
class Echo(grpc.GenericRpcHandler):
    def service(self, details):
        path = details.method
        multi = path in MULTI
        msg = pb.MultiHunk if multi else pb.Hunk
        def echo(reqs, ctx):
            with lock, open(seen, "a") as f:
                f.write(path + "\n")
            for r in reqs:
                yield r
        return grpc.stream_stream_rpc_method_handler(
            echo, request_deserializer=msg.FromString, response_serializer=msg.SerializeToString)
server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), handlers=[Echo()])
server.add_insecure_port(f"127.0.0.1:{sys.argv[1]}")
server.start()
server.wait_for_termination()
PY
  pids+=($!)
  wait_tcp_listening "$gs_port" "${pids[-1]}"
  # name | service name | multi | the path the server must see
  forms=(
    "tunnel 0 /tunnel/Tun"
    "tunnel 1 /tunnel/TunMulti"
    "/api/data/up|down 0 /api/data/up"
    "/api/data/up|down 1 /api/data/down"
    "/api/data/stream 0 /api/data/stream"
    "/api/data/stream 1 /api/data/stream"
    "/solo 0 //solo"
    "my?svc 0 /my%3Fsvc/Tun"
    "my_svc 1 /my_svc/TunMulti"
  )
  for f in "${forms[@]}"; do
    read -r svc multi want_path <<<"$f"
    fwd=$(free_port)
    mm=false
    [ "$multi" = 1 ] && mm=true
    cat >"$dir/a2.json" <<CONF
{
  "log": {"logLevel": "WARN", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "fwd-in", "address": "127.0.0.1", "port": $fwd,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $gs_port, "networks": ["TCP"]}}]},
  "outbound": {"handlers": [{"outbound": {"tag": "grpc",
    "transport": {"grpc": {"serviceName": "$svc", "multiMode": $mm}},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "grpc"}]}
}
CONF
    "$quarl" run --config "$dir/a2.json" >"$dir/a2.log" 2>&1 &
    a2_pid=$!
    pids+=("$a2_pid")
    : >"$dir/seen.txt"
    if wait_tcp_listening "$fwd" "$a2_pid"; then
      got=$(timeout 20 "$py" -c '
import os, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
data = os.urandom(200000)
s.sendall(data)
d = b""
while len(d) < len(data):
    r = s.recv(65536)
    if not r: break
    d += r
print("same" if d == data else f"differs ({len(d)} bytes)")' "$fwd" 2>&1)
      [ "$got" = "same" ] || fail "A's dialer ($svc multi=$multi) to grpcio: $got; $(tail -5 "$dir/a2.log")"
      grep -qx -- "$want_path" "$dir/seen.txt" ||
        fail "A's dialer ($svc multi=$multi): grpcio saw \"$(tr '\n' ' ' <"$dir/seen.txt")\", not $want_path"
      [ "$got" = "same" ] && echo "ok: A's dialer to grpcio at $want_path"
    else
      fail "A with the gRPC outbound did not listen: $(tail -5 "$dir/a2.log")"
    fi
    stop "$a2_pid"
  done
else
  echo "python3-grpcio or python3-grpc-tools is not installed: its cases are left out"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
