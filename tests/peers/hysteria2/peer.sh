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
