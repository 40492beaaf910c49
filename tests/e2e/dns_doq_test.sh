#!/usr/bin/env bash
# quarl's DNS-over-QUIC client behind a port-forward inbound and the "dns" outbound, asked by
# kdig: a DoQ server on Debian's quic-go (tests/peers/quic_doq) in front of unbound, its
# certificate for the IP address it is dialled at, signed by a test CA that quarl trusts through
# SSL_CERT_FILE.
# - answers over UDP and TCP, each with kdig's own message id, while the server saw id 0;
# - a repeat is answered from the cache: unbound logs the name once;
# - the queries are streams of one connection;
# - a reply announced as 9000 bytes fails its query with "failed to read response: " and the next
#   query still goes over the same connection;
# - quarl's end closes the connection with DOQ_NO_ERROR (0).
#
#   dns_doq_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

command -v kdig >/dev/null || skip "kdig is not installed (knot-dnsutils)"
command -v openssl >/dev/null || skip "openssl is not installed"
gocode=/usr/share/gocode
command -v go >/dev/null || skip "golang-go is not installed"
[ -d "$gocode/src/github.com/lucas-clemente/quic-go" ] ||
  skip "golang-github-lucas-clemente-quic-go-dev is not installed"
unbound=$(command -v unbound || echo /usr/sbin/unbound)
[ -x "$unbound" ] || skip "unbound is not installed (scripts/setup installs it)"

# The server's certificate names only its IP address: no name is sent for an IP destination,
# and the address is what is verified.
make_ca ca
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/doq.key" \
  -out "$dir/doq.csr" -subj /CN=127.0.0.1 >>"$dir/openssl.log" 2>&1
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$dir/doq.ext"
openssl x509 -req -in "$dir/doq.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -days 1 -extfile "$dir/doq.ext" -out "$dir/doq.pem" >>"$dir/openssl.log" 2>&1 ||
  { fail "the certificate could not be made"; exit 1; }

mkdir -p "$dir/go/src"
cp -r "$(dirname "$0")/../peers/quic_doq" "$dir/go/src/"
GOPATH="$dir/go:$gocode" GO111MODULE=off GOCACHE="$dir/gocache" GOFLAGS= GOPROXY=off \
  go build -o "$dir/quic_doq" quic_doq >"$dir/go_build.log" 2>&1 ||
  { fail "the DoQ server did not build: $(tail -3 "$dir/go_build.log")"; exit 1; }

upstream=$(free_port)
unbound_conf 127.0.0.0/8 "interface: 127.0.0.1@$upstream" "log-queries: yes" \
  'local-data: "tcp.kivo.test. 60 IN A 192.0.2.57"' >"$dir/unbound.conf"
"$unbound" -d -c "$dir/unbound.conf" >"$dir/unbound.out" 2>&1 &
unbound_pid=$!
pids+=("$unbound_pid")
wait_listening "$upstream" "$unbound_pid" || skip "unbound did not start: $(cat "$dir/unbound.out")"

start_peer doq "$dir/quic_doq" 127.0.0.1:0 "$dir/doq.pem" "$dir/doq.key" "127.0.0.1:$upstream" ||
  exit 1

dns=$(free_port)
dns_forward_config "$dir/quarl.json" "$dns" <<JSON
    "dnsServers": [
      {"name": "doq", "quicDnsServer": {"address": "127.0.0.1:$peer_port"}}
    ],
    "dnsHijack": {
      "dnsRules": [{"ruleName": "everything", "dnsServerName": "doq"}]
    }
JSON
SSL_CERT_FILE="$dir/ca.pem" "$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
wait_listening "$dns" "$quarl_pid" || { echo "quarl did not start: $(tail -20 "$dir/quarl.log")"; exit 1; }
wait_udp_bound "$dns" "$quarl_pid" || { echo "no UDP DNS port: $(tail -20 "$dir/quarl.log")"; exit 1; }

# ask NAME TYPE [kdig options...]: prints the answer records, one "type data" per line. kdig
# drops a reply whose id is not its query's.
ask() {
  local name=$1 type=$2
  shift 2
  kdig @127.0.0.1 -p "$dns" +time=5 +retry=1 +noall +answer "$@" "$name" "$type" |
    awk '$1 !~ /^;/ && NF >= 5 { print $4, $5 }'
}
asked() { grep -c " $1 A IN" "$dir/unbound.out"; }

got=$(ask probe.kivo.test. A +notcp)
[ "$got" = "A 192.0.2.55" ] || fail "over UDP: '$got', want 'A 192.0.2.55'"
got=$(ask tcp.kivo.test. A +tcp)
[ "$got" = "A 192.0.2.57" ] || fail "over TCP: '$got', want 'A 192.0.2.57'"
for t in +notcp +tcp; do
  got=$(ask probe.kivo.test. A "$t")
  [ "$got" = "A 192.0.2.55" ] || fail "repeat ($t): '$got'"
done
[ "$(asked probe.kivo.test.)" = 1 ] ||
  fail "the repeats reached unbound: $(asked probe.kivo.test.) queries logged"
grep -q "dns quic cache hit" "$dir/quarl.log" || fail "no cache hit logged"

# The oversized reply fails its query only.
ask big.kivo.test. A +notcp +time=3 +retry=0 >/dev/null
big_failed() { grep -q "failed to read response: " "$1"; }
poll_while_alive big_failed "$dir/quarl.log" "$quarl_pid" ||
  fail "the 9000-byte reply did not fail as it should: $(grep -i "big.kivo" "$dir/quarl.log" | tail -3)"
status=$(kdig @127.0.0.1 -p "$dns" +time=5 +retry=1 +notcp other2.kivo.test. A | grep -o 'status: [A-Z]*')
[ "$status" = "status: NXDOMAIN" ] || fail "the query after the oversized reply: '$status'"

kill -TERM "$quarl_pid"
wait "$quarl_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "quarl ended with status $rc: $(tail -5 "$dir/quarl.log")"

closed() { grep -q "^closed " "$1"; }
poll_while_alive closed "$dir/doq.out" "$peer_pid" || true
queries=$(grep -c "^query " "$dir/doq.out")
# probe, tcp, big and other2: the repeats were the cache's.
[ "$queries" = 4 ] || fail "the server saw $queries queries, not 4: $(grep '^query' "$dir/doq.out")"
grep "^query " "$dir/doq.out" | grep -v " id=0$" | grep -q . &&
  fail "a query went out with an id other than 0: $(grep '^query' "$dir/doq.out")"
[ "$(grep '^query ' "$dir/doq.out" | awk '{print $2}' | sort -u | wc -l)" = 1 ] ||
  fail "the queries used more than one connection: $(grep '^query' "$dir/doq.out")"
[ "$(grep '^query ' "$dir/doq.out" | awk '{print $3}' | sort -u | wc -l)" = "$queries" ] ||
  fail "the queries did not each have a stream: $(grep '^query' "$dir/doq.out")"
grep -qx "closed conn=1 code=0" "$dir/doq.out" ||
  fail "the connection did not end with DOQ_NO_ERROR: $(grep '^closed' "$dir/doq.out")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  grep -v "^$" "$dir/quarl.log" | grep -iE "fail|error|warn|ERR|WRN" | head -20
  exit 1
fi
echo "all DNS-over-QUIC cases passed"
