#!/usr/bin/env bash
# quarl as a local SOCKS proxy whose outbound is the VLESS client over TLS 1.3, in front of the test
# VLESS server (tests/peers/vless_server.py) and nginx, all on loopback:
# - without a flow, a plain HTTP download (KIVO_E2E_BYTES, 50 MB by default) arrives whole;
# - with "xtls-rprx-vision", an HTTPS download from nginx with TLS 1.3 arrives whole and the server
#   saw the command direct in both directions, with the copy loop and, with kernel copies on, with
#   the downlink spliced; with nginx limited to TLS 1.2 it arrives whole with no switch; each
#   download's session counters, in the debug log, match what moved;
# - an outer TLS 1.2 fails with "failed to use xtls-rprx-vision, found outer tls version 771";
# - a server-first peer gets its banner through with Vision (the header and a padding-only block
#   leave after the client's wait), and the latency is printed;
# - DNS queries through SOCKS UDP ASSOCIATE reach unbound over XUDP, whose first frame carries the
#   source's global id; to port 53 they take one VLESS UDP connection per target (command 2)
#   instead, when this test may run unbound on port 53;
# - with "xtls-rprx-vision-udp443" a UDP session to port 443 is refused before any connection to
#   the server.
#
#   vless_test.sh QUARL
set -uo pipefail
quarl=$1
here=$(dirname "$0")
peers=$(cd "$here/../peers" && pwd)
. "$here/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"
/usr/bin/python3 -c "import cryptography" 2>/dev/null ||
  skip "python3-cryptography is not installed (scripts/setup installs it)"

uuid=b831381d-6324-4d53-ad4f-8cda48b30811

config() { # socks port, server port, flow
  cat <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig",
                 "udpEnabled": true}
  }]},
  "outbound": {"handlers": [{"outbound": {
    "tag": "vless", "address": "127.0.0.1", "port": $2,
    "transport": {"tls": {
      "serverName": "proxy.test", "disableSystemRoot": true,
      "rootCas": ["$(base64 -w0 <"$dir/ca.pem")"]
    }},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.vless.VlessClientConfig",
                 "id": "$uuid", "flow": "$3"}
  }}]},
  "dispatcher": {"sessionStats": true},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "vless"}]}
}
CONF
}

make_ca ca
make_server_cert
bytes=${KIVO_E2E_BYTES:-$((50 * 1024 * 1024))}
head -c "$bytes" /dev/urandom >"$dir/big.bin"
chmod 644 "$dir/big.bin"
chmod 644 "$dir/server.key"
want=$(sha256sum <"$dir/big.bin" | cut -d' ' -f1)
web=$(free_port)
web13=$(free_port)
web12=$(free_port)
start_nginx "
  server { listen 127.0.0.1:$web; root $dir; }
  server { listen 127.0.0.1:$web13 ssl; ssl_certificate $dir/server.pem;
           ssl_certificate_key $dir/server.key; ssl_protocols TLSv1.3; root $dir; }
  server { listen 127.0.0.1:$web12 ssl; ssl_certificate $dir/server.pem;
           ssl_certificate_key $dir/server.key; ssl_protocols TLSv1.2; root $dir; }" \
  "$web" "$web13" "$web12"
start_dns

# name | flow | outer TLS maximum | URL | expected: ok, direct (ok and switched), splice (direct
# with kernel copies on, and the downlink spliced), or a log text (spaces written as "_")
outer12=failed_to_use_xtls-rprx-vision,_found_outer_tls_version_771
cases=(
  "plain - 1.3 http://127.0.0.1:$web/big.bin ok"
  "vision-tls13 xtls-rprx-vision 1.3 https://127.0.0.1:$web13/big.bin direct"
  "vision-tls13-splice xtls-rprx-vision 1.3 https://127.0.0.1:$web13/big.bin splice"
  "vision-tls12-target xtls-rprx-vision 1.3 https://127.0.0.1:$web12/big.bin ok"
  "vision-outer-tls12 xtls-rprx-vision 1.2 http://127.0.0.1:$web/big.bin $outer12"
)
switches_reported() { grep -q "'reader_direct'" "$1"; }
for c in "${cases[@]}"; do
  read -r name flow tls_max url expect <<<"$c"
  [ "$flow" = - ] && flow=""
  start_peer "vless-$name" /usr/bin/python3 "$peers/vless_server.py" --uuid "$uuid" \
    --cert "$dir/server.pem" --key "$dir/server.key" --tls-max "$tls_max" || continue
  server_pid=$peer_pid
  socks=$(free_port)
  config "$socks" "$peer_port" "$flow" >"$dir/quarl.json"
  # Kernel copies only for the splice case, so the others keep the copy loop.
  splice=0
  [ "$expect" = splice ] && splice=1
  KIVO_ENABLE_SPLICE=$splice start_quarl "$socks" "quarl-$name.log" || { kill "$server_pid"; continue; }
  socks_fetch "$socks" "$url" --insecure
  kill "$quarl_pid" 2>/dev/null
  wait "$quarl_pid" 2>/dev/null
  case $expect in
  ok | direct | splice)
    check_got "$name" "quarl-$name.log"
    # The server reports a connection's switches when the connection ends, just after quarl went.
    if [ -n "$flow" ]; then
      poll_while_alive switches_reported "$dir/vless-$name.err" "$server_pid" ||
        fail "$name: the server reported no switches"
    fi
    if [ "$expect" != ok ]; then
      grep -q "'reader_direct': True, 'writer_direct': True" "$dir/vless-$name.err" ||
        fail "$name: no direct switch: $(cat "$dir/vless-$name.err")"
    elif [ -n "$flow" ]; then
      grep -q "'reader_direct': True\|'writer_direct': True" "$dir/vless-$name.err" &&
        fail "$name: a direct switch without inner TLS 1.3"
    fi
    # The session counted the request up and the whole response down, by buffers or by splice;
    # TLS records and Vision padding add at most a few percent.
    ends=$(grep -a "flow session end" "$dir/quarl-$name.log")
    up=$(sed -n 's/.* up=\([0-9]*\).*/\1/p' <<<"$ends")
    down=$(sed -n 's/.* down=\([0-9]*\).*/\1/p' <<<"$ends")
    if [ "$(wc -l <<<"$ends")" -ne 1 ] || [ -z "$up" ] || [ -z "$down" ] || [ "$up" -eq 0 ] ||
      [ "$down" -lt "$bytes" ] || [ "$down" -gt $((bytes + bytes / 20 + 65536)) ]; then
      fail "$name: session counters do not match the transfer of $bytes bytes: $ends"
    fi
    if [ "$expect" = splice ]; then
      grep -q "CopyRawConn splice" "$dir/quarl-$name.log" ||
        fail "$name: the downlink was not spliced: $(tail -5 "$dir/quarl-$name.log")"
    elif grep -q "CopyRawConn splice" "$dir/quarl-$name.log"; then
      fail "$name: spliced with kernel copies off"
    fi
    ;;
  *)
    [ "$rc" -eq 0 ] && fail "$name: curl succeeded"
    grep -q "${expect//_/ }" "$dir/quarl-$name.log" ||
      fail "$name: quarl's log lacks \"${expect//_/ }\": $(tail -5 "$dir/quarl-$name.log")"
    ;;
  esac
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
done

# A server-first peer with Vision: the client cannot wait for data to send the header with; it
# sends the header and a padding-only block after its wait, and the banner comes back.
start_peer "vless-banner" /usr/bin/python3 "$peers/vless_server.py" --uuid "$uuid" \
  --cert "$dir/server.pem" --key "$dir/server.key" && {
  server_pid=$peer_pid
  socks=$(free_port)
  config "$socks" "$peer_port" xtls-rprx-vision >"$dir/quarl.json"
  if start_quarl "$socks" "quarl-banner.log"; then
    python3 "$here/banner_through_socks.py" --proxy "127.0.0.1:$socks" 2>"$dir/client.err" ||
      fail "server-first: $(cat "$dir/client.err"); $(tail -5 "$dir/quarl-banner.log")"
    grep -q "Insert padding with empty content to camouflage VLESS header" \
      "$dir/quarl-banner.log" || fail "server-first: no padding-only block was logged"
    kill "$quarl_pid" 2>/dev/null
    wait "$quarl_pid" 2>/dev/null
  fi
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
}

# UDP through XUDP (unbound's port is neither 53 nor 443), with and without Vision.
for flow in "" xtls-rprx-vision; do
  start_peer "vless-udp$flow" /usr/bin/python3 "$peers/vless_server.py" --uuid "$uuid" \
    --cert "$dir/server.pem" --key "$dir/server.key" || continue
  server_pid=$peer_pid
  socks=$(free_port)
  config "$socks" "$peer_port" "$flow" >"$dir/quarl.json"
  start_quarl "$socks" "quarl-udp$flow.log" || { kill "$server_pid"; continue; }
  python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" --dns "127.0.0.1:$dns" \
    --name probe.kivo.test --want 192.0.2.55 2>"$dir/client.err" ||
    fail "udp '$flow': $(cat "$dir/client.err"); $(tail -5 "$dir/quarl-udp$flow.log")"
  kill "$quarl_pid" 2>/dev/null
  wait "$quarl_pid" 2>/dev/null
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  grep -q "'command': 3.*'global_ids': \['[0-9a-f]\{16\}'\]" "$dir/vless-udp$flow.err" ||
    fail "udp '$flow': the server read no XUDP global id: $(cat "$dir/vless-udp$flow.err")"
done

# Whether a TCP connection to port $1 is open or opening. Closed ones are not counted: the probe
# that waited for the server's port leaves its own in TIME_WAIT or CLOSE_WAIT; the server's own
# record says whether quarl ever reached it.
tcp_connected() {
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk -v p="$(printf ':%04X' "$1")" '$1 != "sl" && ($4 == "01" || $4 == "02") &&
      (substr($2, length($2) - 4) == p || substr($3, length($3) - 4) == p) { found = 1 }
      END { exit !found }'
}
has_record() { grep -q "'command': $cmd\b" "$1"; }

# "xtls-rprx-vision-udp443": a UDP session to port 443 (QUIC) is refused before the server is
# dialled.
start_peer "vless-quic" /usr/bin/python3 "$peers/vless_server.py" --uuid "$uuid" \
  --cert "$dir/server.pem" --key "$dir/server.key" && {
  server_pid=$peer_pid
  server_port=$peer_port
  socks=$(free_port)
  config "$socks" "$peer_port" xtls-rprx-vision-udp443 >"$dir/quarl.json"
  if start_quarl "$socks" "quarl-quic.log"; then
    python3 - "$here" "127.0.0.1:$socks" "$dir/quarl-quic.log" 2>"$dir/client.err" <<'PY' ||
import socket, sys, time
sys.path.insert(0, sys.argv[1])
import socks5_udp_dns as s

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
control, relay = s.associate(s.host_port(sys.argv[2]), sock.getsockname())
sock.sendto(b"\x00\x00\x00" + s.socks_address("127.0.0.1", 443) + b"\xc0quic-initial", relay)
# The refusal is logged when the session's first datagram reaches the outbound.
deadline = time.monotonic() + s.ANSWER_WAIT
while "XTLS rejected QUIC traffic" not in open(sys.argv[3], errors="replace").read():
    if time.monotonic() > deadline:
        sys.exit("quarl did not log \"XTLS rejected QUIC traffic\"")
    time.sleep(0.05)
control.close()
PY
      fail "udp443: $(cat "$dir/client.err"); $(tail -5 "$dir/quarl-quic.log")"
    tcp_connected "$server_port" && fail "udp443: quarl connected to the server for port 443"
    kill "$quarl_pid" 2>/dev/null
    wait "$quarl_pid" 2>/dev/null
  fi
  grep -q "vless_server:" "$dir/vless-quic.err" &&
    fail "udp443: the server saw a connection: $(cat "$dir/vless-quic.err")"
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
}

# DNS to port 53 without a flow takes one VLESS UDP connection per target (command 2), not XUDP.
# unbound must then hold port 53 itself.
if [ "$(id -u)" -ne 0 ] && [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)" -gt 53 ]; then
  echo "SKIP udp-port53: binding port 53 needs root"
elif udp_bound 53 || in_use 53; then
  echo "SKIP udp-port53: port 53 is in use on this machine"
else
  sed "s/@$dns\$/@53/" "$dir/unbound.conf" >"$dir/unbound53.conf"
  "$(command -v unbound || echo /usr/sbin/unbound)" -d -c "$dir/unbound53.conf" \
    >"$dir/unbound53.out" 2>&1 &
  unbound53_pid=$!
  pids+=("$unbound53_pid")
  if ! wait_udp_bound 53 "$unbound53_pid"; then
    echo "SKIP udp-port53: unbound could not bind port 53: $(cat "$dir/unbound53.out")"
  elif start_peer "vless-udp53" /usr/bin/python3 "$peers/vless_server.py" --uuid "$uuid" \
    --cert "$dir/server.pem" --key "$dir/server.key"; then
    server_pid=$peer_pid
    socks=$(free_port)
    config "$socks" "$peer_port" "" >"$dir/quarl.json"
    if start_quarl "$socks" "quarl-udp53.log"; then
      python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" --dns "127.0.0.1:53" \
        --name probe.kivo.test --want 192.0.2.55 2>"$dir/client.err" ||
        fail "udp port 53: $(cat "$dir/client.err"); $(tail -5 "$dir/quarl-udp53.log")"
      # The association is closed: the connection ends and the server writes its record.
      cmd=2
      poll_while_alive has_record "$dir/vless-udp53.err" "$server_pid" ||
        fail "udp port 53: the server read no command 2: $(cat "$dir/vless-udp53.err")"
      grep -q "'command': 3" "$dir/vless-udp53.err" &&
        fail "udp port 53: XUDP was used: $(cat "$dir/vless-udp53.err")"
      kill "$quarl_pid" 2>/dev/null
      wait "$quarl_pid" 2>/dev/null
    fi
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  kill "$unbound53_pid" 2>/dev/null
  wait "$unbound53_pid" 2>/dev/null
fi

test_file() { [ -e "$1" ]; }
# SIGTERM while a Mux.Cool connection is open, two flows relaying on it and a third one ended:
# the close ends the connection's own flow with the instance's sessions, before the loops stop,
# and the status is 0. A helper holds the flows (an echo server and the SOCKS clients); it writes
# "ready" once they are in place.
if start_peer "vless-mux" /usr/bin/python3 "$peers/vless_server.py" --uuid "$uuid" \
  --cert "$dir/server.pem" --key "$dir/server.key"; then
  server_pid=$peer_pid
  socks=$(free_port)
  config "$socks" "$peer_port" "" |
    sed 's/"tag": "vless",/"tag": "vless", "enableMux": true, "muxConfig": {"maxConcurrency": 8},/' \
      >"$dir/quarl.json"
  if start_quarl "$socks" "quarl-mux.log"; then
    cat >"$dir/mux_flows.py" <<'PY'
import socket, struct, sys, threading
proxy, ready = int(sys.argv[1]), sys.argv[2]
echo = socket.socket(); echo.bind(("127.0.0.1", 0)); echo.listen(8)
def serve():
    while True:
        c, _ = echo.accept()
        threading.Thread(target=lambda c=c: [c.sendall(b) for b in iter(lambda: c.recv(4096), b"")],
                         daemon=True).start()
threading.Thread(target=serve, daemon=True).start()
def flow():
    s = socket.create_connection(("127.0.0.1", proxy), timeout=20)
    s.sendall(b"\x05\x01\x00"); assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", echo.getsockname()[1]))
    assert s.recv(10)[:2] == b"\x05\x00"
    s.sendall(b"ping"); assert s.recv(4) == b"ping"
    return s
flows = [flow() for _ in range(3)]
flows.pop().close()
open(ready, "w").write("ready")
for s in flows: s.settimeout(60); s.recv(1)
PY
    /usr/bin/python3 "$dir/mux_flows.py" "$socks" "$dir/mux-ready" >"$dir/mux-flows.out" 2>&1 &
    helper=$!
    pids+=("$helper")
    poll_while_alive test_file "$dir/mux-ready" "$helper" ||
      fail "mux: flows not in place: $(cat "$dir/mux-flows.out"; tail -5 "$dir/quarl-mux.log")"
    kill -TERM "$quarl_pid"
    wait "$quarl_pid"
    st=$?
    [ "$st" -eq 0 ] || fail "mux: SIGTERM with a mux connection open: status $st: $(tail -c 3000 "$dir/quarl-mux.log")"
    grep -q "AddressSanitizer" "$dir/quarl-mux.log" && fail "mux: $(tail -c 3000 "$dir/quarl-mux.log")"
    # The connection ended with the instance: the server wrote its record, a Mux.Cool one.
    cmd=3
    poll_while_alive has_record "$dir/vless-mux.err" "$server_pid" ||
      fail "mux: the server saw no Mux.Cool connection end: $(cat "$dir/vless-mux.err")"
    wait "$helper" 2>/dev/null
  fi
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
