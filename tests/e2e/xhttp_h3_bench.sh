#!/usr/bin/env bash
# Benchmark (printed, never asserted): a download through quarl A's XHTTP client and caddy to
# quarl B's XHTTP server (behind caddy over HTTP/2 with prior knowledge), once with A over HTTP/2
# with TLS in stream-up and once with A over HTTP/3 (TLS offering only "h3"). Over HTTP/3 the mode
# is packet-up: caddy 2.6.2 forwards a streamed HTTP/3 upload with no body (see
# xhttp_frontends_test.sh); the download, the bulk of the run, is the same streamed GET in both
# modes. With quic-go's HTTP/3 front end (tests/peers/h3_front) built, stream-up over HTTP/3 as
# well. Per case: seconds, MiB/s, and the CPU seconds per MiB of A and of B.
#
#   xhttp_h3_bench.sh QUARL [MIB] [RUNS]
set -uo pipefail
quarl=$1
mib=${2:-256}
runs=${3:-1}
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/pair.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v caddy >/dev/null || skip "caddy is not installed"

KIVO_E2E_BYTES=$((mib * 1024 * 1024)) start_web
make_pki
b=$(free_port)
start_caddy_front "$b" && wait_udp_bound "$cf" "$caddy_pid" ||
  skip "caddy did not start: $(tail -5 "$dir/caddy.log")"

front=(caddy "$cf")
gocode=/usr/share/gocode
h3front=""
if command -v go >/dev/null && [ -d "$gocode/src/github.com/lucas-clemente/quic-go/http3" ]; then
  mkdir -p "$dir/go/src"
  cp -r "$(dirname "$0")/../peers/h3_front" "$dir/go/src/"
  GOPATH="$dir/go:$gocode" GO111MODULE=off GOCACHE="$dir/gocache" GOFLAGS= GOPROXY=off \
    go build -o "$dir/h3_front" h3_front >"$dir/go_build.log" 2>&1 &&
    start_peer h3front "$dir/h3_front" 127.0.0.1:0 "$dir/server.pem" "$dir/server.key" \
      "127.0.0.1:$b" && h3front=$peer_port h3front_pid=$peer_pid
fi

xh_json() { # mode alpn-json-or-empty
  local alpn=""
  [ -n "$2" ] && alpn=", \"nextProtocol\": $2"
  echo "{\"splithttp\": {\"host\": \"proxy.test\", \"path\": \"/xh\", \"mode\": \"$1\"}, \"tls\": {\"serverName\": \"proxy.test\", \"disableSystemRoot\": true, \"rootCas\": [\"$ca_b64\"]$alpn}}"
}
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

one() { # name front-port front-pid a-transport
  local socks fwd start end a0 b0 a1 b1 f0 f1
  start_b "$b" '{"splithttp": {"path": "/xh"}}' "$dir/b-$1.log" || { echo "$1: B did not listen"; return; }
  socks=$(free_port)
  fwd=$(free_port)
  start_a "$socks" "$fwd" "$2" "$4" "$dir/a-$1.log" || { echo "$1: A did not listen"; stop "$b_pid"; return; }
  a0=$(cpu_of "$a_pid")
  b0=$(cpu_of "$b_pid")
  f0=$(cpu_of "$3")
  start=$(date +%s.%N)
  got=$(curl --fail --silent --max-time 600 -o - -H "Host: 127.0.0.1" "http://127.0.0.1:$fwd/big.bin" |
    sha256sum | cut -d' ' -f1)
  end=$(date +%s.%N)
  a1=$(cpu_of "$a_pid")
  b1=$(cpu_of "$b_pid")
  f1=$(cpu_of "$3")
  stop "$a_pid"
  stop "$b_pid"
  if [ "$got" != "$want" ]; then
    echo "$1: the download differs from the served file: $(tail -3 "$dir/a-$1.log")"
    return
  fi
  awk -v n="$1" -v s="$start" -v e="$end" -v m="$mib" -v a0="$a0" -v a1="$a1" \
    -v b0="$b0" -v b1="$b1" -v f0="$f0" -v f1="$f1" 'BEGIN {
      t = e - s
      printf "%s: %.2f s, %.0f MiB/s; CPU per MiB: A %.1f ms, front end %.1f ms, B %.1f ms\n",
        n, t, m / t, (a1 - a0) * 1000 / m, (f1 - f0) * 1000 / m, (b1 - b0) * 1000 / m
    }'
  eval "secs_${1//-/_}=$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')"
}

for r in $(seq "$runs"); do
  one caddy-h2-stream-up "$cf" "$caddy_pid" "$(xh_json stream-up '')"
  one caddy-h3-packet-up "$cf" "$caddy_pid" "$(xh_json packet-up '["h3"]')"
  [ -n "$h3front" ] && one quic-go-h3-stream-up "$h3front" "$h3front_pid" "$(xh_json stream-up '["h3"]')"
  awk -v h2="${secs_caddy_h2_stream_up:-0}" -v h3="${secs_caddy_h3_packet_up:-0}" \
    'BEGIN { if (h2 > 0 && h3 > 0) printf "run %d: HTTP/3 through caddy at %.2f of HTTP/2\n", '"$r"', h2 / h3 }'
done
exit 0
