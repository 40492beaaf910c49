#!/usr/bin/env bash
# Our DNS-over-QUIC client (doq_query) against a DoQ server on Debian's quic-go
# (tests/peers/quic_doq, built here offline) in front of unbound, on loopback:
# - answers come back with the asker's message id, while the server saw id 0 on every query;
# - a repeated name is answered from the cache: unbound sees it once;
# - every query is a stream of one connection;
# - a reply announced as 9000 bytes fails with "failed to read response: " and the next query
#   still goes over the same connection;
# - closing the client ends the connection with DOQ_NO_ERROR (0).
#
#   doq_test.sh DOQ_QUERY
set -uo pipefail
doq_query=$1
. "$(dirname "$0")/lib.sh"

command -v openssl >/dev/null || skip "openssl is not installed"
gocode=/usr/share/gocode
command -v go >/dev/null || skip "golang-go is not installed"
[ -d "$gocode/src/github.com/lucas-clemente/quic-go" ] ||
  skip "golang-github-lucas-clemente-quic-go-dev is not installed"
unbound=$(command -v unbound || echo /usr/sbin/unbound)
[ -x "$unbound" ] || skip "unbound is not installed"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost >>"$dir/openssl.log" 2>&1 ||
  { fail "the certificate could not be made"; exit 1; }

mkdir -p "$dir/go/src"
cp -r "$(dirname "$0")/../peers/quic_doq" "$dir/go/src/"
GOPATH="$dir/go:$gocode" GO111MODULE=off GOCACHE="$dir/gocache" GOFLAGS= GOPROXY=off \
  go build -o "$dir/quic_doq" quic_doq >"$dir/go_build.log" 2>&1 ||
  { fail "the DoQ server did not build: $(tail -3 "$dir/go_build.log")"; exit 1; }

dns=$(free_port)
unbound_conf 127.0.0.0/8 "interface: 127.0.0.1@$dns" "log-queries: yes" >"$dir/unbound.conf"
"$unbound" -d -c "$dir/unbound.conf" >"$dir/unbound.out" 2>&1 &
unbound_pid=$!
pids+=("$unbound_pid")
wait_listening "$dns" "$unbound_pid" || skip "unbound did not start: $(cat "$dir/unbound.out")"

start_peer doq "$dir/quic_doq" 127.0.0.1:0 "$dir/cert.pem" "$dir/key.pem" "127.0.0.1:$dns" || exit 1

timeout 60 "$doq_query" 127.0.0.1 "$peer_port" "$dir/cert.pem" localhost \
  probe.kivo.test. probe.kivo.test. big.kivo.test. other.kivo.test. >"$dir/query.out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "doq_query failed ($rc): $(tail -3 "$dir/query.out")"
grep -qx "answer probe.kivo.test. id=1000 rcode=0 answers=1" "$dir/query.out" ||
  fail "no answer for probe.kivo.test with the asker's id: $(cat "$dir/query.out")"
grep -qx "answer probe.kivo.test. id=1001 rcode=0 answers=1" "$dir/query.out" ||
  fail "the repeated name got no answer with its own id: $(cat "$dir/query.out")"
grep -q "^error big.kivo.test.: failed to read response: " "$dir/query.out" ||
  fail "the 9000-byte reply did not fail as it should: $(cat "$dir/query.out")"
grep -qx "answer other.kivo.test. id=1003 rcode=3 answers=0" "$dir/query.out" ||
  fail "the query after the oversized reply failed: $(cat "$dir/query.out")"

# The close reaches the server before doq_query exits; its line may come a little later.
closed() { grep -q "^closed " "$1"; }
poll_while_alive closed "$dir/doq.out" "$peer_pid" || true
queries=$(grep -c "^query " "$dir/doq.out")
[ "$queries" = 3 ] || fail "the server saw $queries queries, not 3 (the repeat is the cache's)"
grep "^query " "$dir/doq.out" | grep -v " id=0$" | grep -q . &&
  fail "a query went out with an id other than 0: $(grep '^query' "$dir/doq.out")"
[ "$(grep '^query ' "$dir/doq.out" | awk '{print $2}' | sort -u | wc -l)" = 1 ] ||
  fail "the queries used more than one connection: $(grep '^query' "$dir/doq.out")"
[ "$(grep '^query ' "$dir/doq.out" | awk '{print $3}' | sort -u | wc -l)" = 3 ] ||
  fail "the queries did not each have a stream: $(grep '^query' "$dir/doq.out")"
grep -qx "closed conn=1 code=0" "$dir/doq.out" ||
  fail "the connection did not end with DOQ_NO_ERROR: $(grep '^closed' "$dir/doq.out")"
probe_seen=$(grep -c "probe.kivo.test. A IN" "$dir/unbound.out")
[ "$probe_seen" = 1 ] || fail "unbound saw probe.kivo.test $probe_seen times, not once"

[ "$failures" = 0 ] && echo "PASS: dns over quic"
exit "$failures"
