#!/usr/bin/env bash
# Benchmark (printed, never asserted): dnsperf through quarl's port-forward DNS inbound and the
# "dns" outbound, once with a DNS-over-QUIC upstream (the quic-go DoQ peer of tests/peers in front
# of unbound) and once with a DNS-over-HTTPS upstream (unbound's own HTTPS service), the same
# unbound behind both. Every name is a new one under a static zone, answered NXDOMAIN, which no
# cache keeps, so every query reaches the upstream.
#
#   dns_doq_bench.sh QUARL [SECONDS]
set -uo pipefail
quarl=$1
seconds=${2:-10}
. "$(dirname "$0")/lib.sh"

command -v dnsperf >/dev/null || skip "dnsperf is not installed"
gocode=/usr/share/gocode
command -v go >/dev/null || skip "golang-go is not installed"
unbound=$(command -v unbound || echo /usr/sbin/unbound)
[ -x "$unbound" ] || skip "unbound is not installed"

make_ca ca
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/srv.key" \
  -out "$dir/srv.csr" -subj /CN=127.0.0.1 >>"$dir/openssl.log" 2>&1
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$dir/srv.ext"
openssl x509 -req -in "$dir/srv.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -days 1 -extfile "$dir/srv.ext" -out "$dir/srv.pem" >>"$dir/openssl.log" 2>&1 || exit 1

mkdir -p "$dir/go/src"
cp -r "$(dirname "$0")/../peers/quic_doq" "$dir/go/src/"
GOPATH="$dir/go:$gocode" GO111MODULE=off GOCACHE="$dir/gocache" GOFLAGS= GOPROXY=off \
  go build -o "$dir/quic_doq" quic_doq >"$dir/go_build.log" 2>&1 || exit 1

plain=$(free_port)
https=$(free_port)
unbound_conf 127.0.0.0/8 "interface: 127.0.0.1@$plain" "interface: 127.0.0.1@$https" \
  "https-port: $https" "tls-service-key: \"$dir/srv.key\"" "tls-service-pem: \"$dir/srv.pem\"" \
  "num-threads: 2" "msg-cache-size: 0" "rrset-cache-size: 0" >"$dir/unbound.conf"
"$unbound" -d -c "$dir/unbound.conf" >"$dir/unbound.out" 2>&1 &
pids+=("$!")
wait_listening "$https" "$!" || skip "unbound did not start: $(cat "$dir/unbound.out")"
# The DoQ peer quietly: its per-query lines go to a file nobody reads.
start_peer doq "$dir/quic_doq" 127.0.0.1:0 "$dir/srv.pem" "$dir/srv.key" "127.0.0.1:$plain" || exit 1

for i in $(seq 1 200000); do echo "q$i.kivo.test A"; done >"$dir/queries.txt"

run() { # name server-json
  local dns
  dns=$(free_port)
  cat >"$dir/$1.json" <<JSON
{
  "log": {"logLevel": "ERROR", "consoleWriter": true},
  "defaultNicMonitor": true,
  "inboundManager": {"handlers": [{"tag": "dns-in", "address": "127.0.0.1", "port": $dns,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                 "address": "10.0.0.53", "port": 53, "networks": ["UDP"]}}]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "dns": {"dnsServers": [$2],
          "dnsHijack": {"dnsRules": [{"ruleName": "all", "dnsServerName": "up"}]}},
  "router": {"rules": [
    {"ruleName": "dns", "inboundTags": ["dns-in"], "outboundTag": "dns"},
    {"ruleName": "rest", "matchAll": true, "outboundTag": "direct"}]}
}
JSON
  SSL_CERT_FILE="$dir/ca.pem" "$quarl" run --config "$dir/$1.json" >"$dir/$1.log" 2>&1 &
  local qpid=$!
  pids+=("$qpid")
  wait_udp_bound "$dns" "$qpid" || { echo "$1: quarl did not start: $(tail -5 "$dir/$1.log")"; return; }
  # -v reports each answer's latency ("> RCODE NAME TYPE SECONDS"), which the median is taken of.
  dnsperf -s 127.0.0.1 -p "$dns" -d "$dir/queries.txt" -l "$seconds" -c 4 -q 64 -t 5 -v \
    >"$dir/$1.perf" 2>&1
  local qps lat med cpu peer_cpu
  # CPU seconds quarl and the DoQ peer spent, to tell quarl's cost from the peer's.
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$qpid/stat")
  peer_cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$peer_pid/stat")
  qps=$(awk '/Queries per second/ { print $4 }' "$dir/$1.perf")
  lat=$(awk '/Average Latency/ { print $4 }' "$dir/$1.perf")
  med=$(awk '/^> / && $2 != "T" { print $NF }' "$dir/$1.perf" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.6f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  lost=$(awk '/Queries lost/ { print $3 }' "$dir/$1.perf")
  done_n=$(awk '/Queries completed/ { print $3 }' "$dir/$1.perf")
  # Per answered query, which a loaded machine changes less than queries per second.
  per=$(awk -v c="$cpu" -v n="${done_n:-0}" 'BEGIN { if (n > 0) printf "%.0f", c * 1e6 / n; else print "-" }')
  echo "$1: $qps queries/s, average latency $lat s, median ${med:-?} s, lost $lost; quarl CPU ${cpu} s (${per} us a query), DoQ peer CPU so far ${peer_cpu} s"
  kill -TERM "$qpid"
  wait "$qpid" 2>/dev/null
  eval "${1}_qps=$qps ${1}_lat=$lat ${1}_med=${med:-0}"
}

run doq "{\"name\": \"up\", \"quicDnsServer\": {\"address\": \"127.0.0.1:$peer_port\"}}"
run doh "{\"name\": \"up\", \"dohDnsServer\": {\"url\": \"https://127.0.0.1:$https/dns-query\"}}"
awk -v a="${doq_qps:-0}" -v b="${doh_qps:-0}" -v la="${doq_lat:-0}" -v lb="${doh_lat:-0}" \
  -v ma="${doq_med:-0}" -v mb="${doh_med:-0}" 'BEGIN {
    if (b > 0 && lb > 0) printf "DoQ/DoH: queries per second %.2f, average latency %.2f", a / b, la / lb
    if (b > 0 && lb > 0 && mb > 0) printf ", median latency %.2f", ma / mb
    if (b > 0 && lb > 0) printf "\n" }'
