#!/usr/bin/env bash
# QUIC datagrams between our QUIC and a quic-go echo program (tests/peers/quic_go_datagram, on
# Debian's quic-go with EnableDatagrams, built here offline), on loopback:
# - our client → the quic-go echo: every size from 1 to the largest our client can send comes
#   back intact, and one byte more is refused with an error naming that largest size (1200-byte
#   packets to a peer that takes frames of 1220: 1172), while our client moves to new keys every
#   200 packets and quic-go follows;
# - the quic-go client → our echo server (announcing 1200, sending packets of up to 1452): every
#   size quic-go allows comes back, and quic-go refuses the first one beyond our 1200-byte frame
#   (1197 bytes of payload, 1198 refused);
# - figures, printed and never checked: echoed datagrams per second our↔our beside
#   quic-go↔quic-go, and (given H3_PEER) a 300 MB HTTP/3 download from our server with and
#   without UDP segmentation offload.
#
#   quic_datagram_test.sh QUIC_PEER [H3_PEER]
set -uo pipefail
peer=$1
h3_peer=${2:-}
. "$(dirname "$0")/lib.sh"

command -v openssl >/dev/null || skip "openssl is not installed"
gocode=/usr/share/gocode
command -v go >/dev/null || skip "golang-go is not installed"
[ -d "$gocode/src/github.com/lucas-clemente/quic-go" ] ||
  skip "golang-github-lucas-clemente-quic-go-dev is not installed"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost >>"$dir/openssl.log" 2>&1 ||
  { fail "the certificate could not be made"; exit 1; }

mkdir -p "$dir/go/src"
cp -r "$(dirname "$0")/../peers/quic_go_datagram" "$dir/go/src/"
GOPATH="$dir/go:$gocode" GO111MODULE=off GOCACHE="$dir/gocache" GOFLAGS= GOPROXY=off \
  go build -o "$dir/quic_go_datagram" quic_go_datagram >"$dir/go_build.log" 2>&1 ||
  { fail "the quic-go peer did not build: $(tail -3 "$dir/go_build.log")"; exit 1; }
go_peer=$dir/quic_go_datagram

# ---- our client → the quic-go echo ----
start_peer goecho "$go_peer" server 127.0.0.1:0 "$dir/cert.pem" "$dir/key.pem" || exit 1
go_port=$peer_port
timeout 120 "$peer" client 127.0.0.1 "$go_port" --sni localhost --ca "$dir/cert.pem" \
  --alpn dgram-echo --datagrams 65536 --datagram-sweep 1 --key-update-packets 200 \
  >"$dir/ours.out" 2>"$dir/ours.err"
rc=$?
[ "$rc" = 0 ] || fail "our client's sweep failed ($rc): $(tail -3 "$dir/ours.err")"
grep -qx "echoed 1..1172" "$dir/ours.out" ||
  fail "our client: not every size up to 1172 came back: $(cat "$dir/ours.out")"
grep -qx "too large max_payload=1172" "$dir/ours.out" ||
  fail "our client: 1173 bytes were not refused as too large for 1172: $(cat "$dir/ours.out")"
grep -q "failed" "$dir/goecho.err" && fail "the quic-go echo failed: $(head -3 "$dir/goecho.err")"
# Our client moved to new keys every 200 packets on the way, and quic-go followed each time.
updates=$(awk -F= '/^key updates sent=/{print $2}' "$dir/ours.out")
[ "${updates:-0}" -ge 3 ] || fail "our client updated its keys ${updates:-0} times, not 3 or more"

# ---- the quic-go client → our echo server ----
start_peer oursecho "$peer" server 127.0.0.1 0 "$dir/cert.pem" "$dir/key.pem" --alpn dgram-echo \
  --datagrams 1200 --max-udp 1452 --echo-datagrams 1 || exit 1
ours_port=$peer_port
timeout 120 "$go_peer" client "127.0.0.1:$ours_port" localhost "$dir/cert.pem" \
  >"$dir/go.out" 2>"$dir/go.err"
rc=$?
[ "$rc" = 0 ] || fail "the quic-go sweep failed ($rc): $(tail -3 "$dir/go.err")"
grep -qx "echoed 1..1197" "$dir/go.out" ||
  fail "quic-go: not every size up to 1197 came back: $(cat "$dir/go.out")"
grep -q "^refused 1198: message too large" "$dir/go.out" ||
  fail "quic-go did not stop at our frame limit: $(cat "$dir/go.out")"
grep -q "failed" "$dir/oursecho.err" && fail "our echo failed: $(head -3 "$dir/oursecho.err")"

# ---- figures ----
timeout 30 "$peer" client 127.0.0.1 "$ours_port" --sni localhost --ca "$dir/cert.pem" \
  --alpn dgram-echo --datagrams 65536 --datagram-flood 1 >"$dir/flood_ours.out" 2>&1
timeout 30 "$go_peer" flood "127.0.0.1:$go_port" localhost "$dir/cert.pem" 1000 1 \
  >"$dir/flood_go.out" 2>&1
ours=$(awk '/^sent /{print $6}' "$dir/flood_ours.out")
theirs=$(awk '/^sent /{print $6}' "$dir/flood_go.out")
echo "BENCH datagrams of 1000 bytes echoed per second: ours↔ours ${ours:-?}," \
  "quic-go↔quic-go ${theirs:-?}, ratio $(awk -v a="${ours:-0}" -v b="${theirs:-0}" \
  'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')"

if [ -n "$h3_peer" ]; then
  mkdir -p "$dir/www"
  for mode in gso plain; do
    flag=()
    [ "$mode" = plain ] && flag=(--no-gso 1)
    start_peer "h3_$mode" "$h3_peer" serve 127.0.0.1 0 "$dir/cert.pem" "$dir/key.pem" \
      --dir "$dir/www" "${flag[@]}" || continue
    timeout 120 "$h3_peer" get 127.0.0.1 "$peer_port" /gen/300000000 --sni localhost \
      --ca "$dir/cert.pem" --out /dev/null >"$dir/bulk_$mode.out" 2>&1
    kill "$peer_pid" 2>/dev/null
  done
  with=$(awk '/^status 200/{print $6}' "$dir/bulk_gso.out" 2>/dev/null)
  without=$(awk '/^status 200/{print $6}' "$dir/bulk_plain.out" 2>/dev/null)
  echo "BENCH 300 MB over HTTP/3 from our server: with GSO ${with:-?} s, without ${without:-?} s"
fi

[ "$failures" = 0 ] && echo "PASS: quic datagrams"
exit "$failures"
