# Sourced by end-to-end scripts after tests/e2e/lib.sh (which gives `dir`, `pids`, `skip`, `fail`
# and `start_peer`): builds the Go Hysteria 2 server and client and starts them on the loopback.
#
#   hysteria2_build                  both programs into $dir/hysteria2; sets `hysteria2_server`
#                                    and `hysteria2_client`; skips the test (77) without Go or
#                                    Debian's quic-go. Set HYSTERIA2_GOCACHE to keep Go's cache.
#   hysteria2_start_server NAME PASSWORD [FLAGS...]
#                                    the server on 127.0.0.1 with a certificate for "localhost"
#                                    ($hysteria2_cert, made once); sets `peer_port`, `peer_pid`;
#                                    its log is $dir/NAME.err
#   hysteria2_start_client NAME PASSWORD SERVER_PORT [FLAGS...]
#                                    the client against it (FLAGS: -socks ADDR, -tcp L=T, -udp L=T,
#                                    -obfs-password ...); sets `peer_port` (its first listener)
#                                    and `peer_pid`; "socks PORT" etc. are in $dir/NAME.out
#   hysteria2_udp_echo               a UDP echo on a free loopback port; sets `echo_port` and
#                                    `echo_pid`
#   hysteria2_udp_sizes PORT WHO LOG datagrams of 1,500, 4,000, 9,000 and 60,000 bytes to the local
#                                    UDP port PORT, each of which must come back whole (a failure
#                                    names WHO and shows the end of $dir/LOG)
#   hysteria2_wait_tcp_listening PORT PID
#                                    waits while PID lives until a socket listens on TCP port PORT,
#                                    read from the kernel's tables: a probe connection to a
#                                    port-forward would reach its target (iperf3 takes it for a
#                                    client and refuses the real one meanwhile)
#   hysteria2_socks_relay SOCKS TARGET
#                                    a local UDP port whose datagrams go to TARGET through a SOCKS
#                                    UDP association on port SOCKS; sets `relay_port`, `relay_pid`
hysteria2_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

hysteria2_build() {
  local out rc
  out=$("$hysteria2_here/build.sh" "$dir/hysteria2" 2>"$dir/hysteria2-build.log")
  rc=$?
  [ "$rc" = 77 ] && skip "$(cat "$dir/hysteria2-build.log")"
  [ "$rc" = 0 ] || { fail "the Hysteria 2 peers did not build: $(tail -5 "$dir/hysteria2-build.log")"; return 1; }
  hysteria2_server=$(sed -n 1p <<<"$out")
  hysteria2_client=$(sed -n 2p <<<"$out")
}

hysteria2_make_cert() {
  hysteria2_cert=$dir/hysteria2-cert.pem
  hysteria2_key=$dir/hysteria2-key.pem
  [ -s "$hysteria2_cert" ] && return 0
  command -v openssl >/dev/null || skip "openssl is not installed"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -keyout "$hysteria2_key" -out "$hysteria2_cert" -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost >"$dir/hysteria2-openssl.log" 2>&1 ||
    { fail "the certificate could not be made"; return 1; }
}

hysteria2_start_server() { # name, password, flags...
  local name=$1 password=$2
  shift 2
  hysteria2_make_cert || return 1
  printf '%s' "$password" >"$dir/$name.password"
  start_peer "$name" "$hysteria2_server" -cert "$hysteria2_cert" -key "$hysteria2_key" \
    -password-file "$dir/$name.password" "$@"
}

hysteria2_start_client() { # name, password, server port, flags...
  local name=$1 password=$2 port=$3
  shift 3
  hysteria2_make_cert || return 1
  printf '%s' "$password" >"$dir/$name.password"
  start_peer "$name" "$hysteria2_client" -server "127.0.0.1:$port" -ca "$hysteria2_cert" \
    -sni localhost -password-file "$dir/$name.password" "$@"
}

hysteria2_udp_echo() {
  echo_port=$(free_port)
  /usr/bin/python3 - "$echo_port" >"$dir/udp-echo-$echo_port.log" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
PY
  echo_pid=$!
  pids+=("$echo_pid")
  wait_udp_bound "$echo_port" "$echo_pid" || { fail "the UDP echo did not start"; return 1; }
}

hysteria2_udp_sizes() { # port, who, log
  /usr/bin/python3 - "$1" >"$dir/udp-sizes.log" 2>&1 <<'PY' ||
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
bad = []
for size in (1500, 4000, 9000, 60000):
    payload = os.urandom(size)
    for attempt in range(3):  # datagrams may be lost; a few tries, bounded
        s.sendto(payload, ("127.0.0.1", int(sys.argv[1])))
        try:
            got, _ = s.recvfrom(65535)
        except socket.timeout:
            continue
        break
    else:
        got = b""
    print(size, len(got), got == payload)
    if got != payload:
        bad.append(size)
sys.exit(1 if bad else 0)
PY
    { fail "udp ($2): $(cat "$dir/udp-sizes.log"); $(tail -5 "$dir/$3")"; return 1; }
  echo "udp ($2): $(tr '\n' ' ' <"$dir/udp-sizes.log")"
}

hysteria2_relay_ready() { [ -s "$1" ]; }
hysteria2_socks_relay() { # socks port, target
  local file=$dir/relay-$1-${2##*:}.port
  rm -f "$file"
  /usr/bin/python3 "$hysteria2_here/../../e2e/socks5_udp_relay.py" --proxy "127.0.0.1:$1" \
    --target "$2" --port-file "$file" --lifetime 120 >"$file.log" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  poll_while_alive hysteria2_relay_ready "$file" "$relay_pid" ||
    { fail "the SOCKS UDP association did not open: $(cat "$file.log")"; return 1; }
  relay_port=$(cat "$file")
}

hysteria2_tcp_listening() {
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk -v p="$(printf ':%04X' "$1")" '$1 != "sl" && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
      END { exit !found }'
}
hysteria2_wait_tcp_listening() { poll_while_alive hysteria2_tcp_listening "$1" "$2"; }
