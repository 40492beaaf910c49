#!/usr/bin/env bash
# quarl's own upstream DNS clients behind a port-forward inbound and the "dns" outbound, asked by
# kdig: a plain server (unbound) over UDP and TCP, a TLS server (unbound's TLS port, a test CA
# through SSL_CERT_FILE), a second plain server (dnsmasq) picked by a DNS rule; a repeat answered
# from the cache once unbound is gone; a stream query renumbered upstream and answered with the
# asker's identifier.
#
#   dns_upstream_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

command -v kdig >/dev/null || skip "kdig is not installed (knot-dnsutils)"
unbound=$(command -v unbound || echo /usr/sbin/unbound)
[ -x "$unbound" ] || skip "unbound is not installed (scripts/setup installs it)"
dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
[ -x "$dnsmasq" ] || skip "dnsmasq is not installed (scripts/setup installs it)"

# ---- the peers ----
make_ca ca
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/dot.key" \
  -out "$dir/dot.csr" -subj /CN=127.0.0.1 >>"$dir/openssl.log" 2>&1
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$dir/dot.ext"
openssl x509 -req -in "$dir/dot.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -days 1 -extfile "$dir/dot.ext" -out "$dir/dot.pem" >>"$dir/openssl.log" 2>&1 ||
  fail "the DNS-over-TLS certificate could not be made"

plain=$(free_port)
dot=$(free_port)
while [ "$dot" = "$plain" ]; do dot=$(free_port); done
unbound_conf 127.0.0.0/8 "interface: 127.0.0.1@$plain" "interface: 127.0.0.1@$dot" \
  "tls-port: $dot" "tls-service-key: \"$dir/dot.key\"" "tls-service-pem: \"$dir/dot.pem\"" \
  'local-data: "tls.kivo.test. 60 IN A 192.0.2.56"' \
  'local-data: "tcp.kivo.test. 60 IN A 192.0.2.57"' >"$dir/unbound.conf"
"$unbound" -d -c "$dir/unbound.conf" >"$dir/unbound.out" 2>&1 &
unbound_pid=$!
pids+=("$unbound_pid")
wait_listening "$plain" "$unbound_pid" || skip "unbound did not start: $(cat "$dir/unbound.out")"
wait_listening "$dot" "$unbound_pid" || skip "unbound's TLS port did not open"
wait_udp_bound "$plain" "$unbound_pid" || skip "unbound's UDP port did not open"

masq=$(free_port)
"$dnsmasq" --keep-in-foreground --no-resolv --no-hosts --no-daemon --bind-interfaces \
  --listen-address=127.0.0.1 --port="$masq" --address=/masq.test/192.0.2.77 \
  --pid-file="$dir/dnsmasq.pid" --user="$(id -un)" >"$dir/dnsmasq.out" 2>&1 &
masq_pid=$!
pids+=("$masq_pid")
wait_udp_bound "$masq" "$masq_pid" || skip "dnsmasq did not start: $(cat "$dir/dnsmasq.out")"

# ---- quarl ----
dns=$(free_port)
dns_forward_config "$dir/quarl.json" "$dns" <<JSON
    "dnsServers": [
      {"name": "unbound", "plainDnsServer": {"addresses": ["127.0.0.1:$plain"]}},
      {"name": "unbound-tls", "tlsDnsServer": {"addresses": ["127.0.0.1:$dot"]}},
      {"name": "dnsmasq", "plainDnsServer": {"addresses": ["127.0.0.1:$masq"]}}
    ],
    "dnsHijack": {
      "dnsRules": [
        {"ruleName": "over TLS", "dnsServerName": "unbound-tls",
         "domains": [{"type": "Full", "value": "tls.kivo.test"}]},
        {"ruleName": "dnsmasq", "dnsServerName": "dnsmasq",
         "domains": [{"type": "RootDomain", "value": "masq.test"}]},
        {"ruleName": "the rest", "dnsServerName": "unbound"}
      ]
    }
JSON
SSL_CERT_FILE="$dir/ca.pem" "$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
wait_listening "$dns" "$quarl_pid" || { echo "quarl did not start: $(tail -20 "$dir/quarl.log")"; exit 1; }
wait_udp_bound "$dns" "$quarl_pid" || { echo "no UDP DNS port: $(tail -20 "$dir/quarl.log")"; exit 1; }

# ask NAME TYPE [kdig options...]: prints the answer records, one "ttl type data" per line.
ask() {
  local name=$1 type=$2
  shift 2
  kdig @127.0.0.1 -p "$dns" +time=5 +retry=1 +noall +answer "$@" "$name" "$type" |
    awk '$1 !~ /^;/ && NF >= 5 { print $4, $5 }'
}

got=$(ask probe.kivo.test. A +notcp)
[ "$got" = "A 192.0.2.55" ] || fail "plain over UDP: '$got', want 'A 192.0.2.55'"
got=$(ask tcp.kivo.test. A +tcp)
[ "$got" = "A 192.0.2.57" ] || fail "plain over TCP: '$got', want 'A 192.0.2.57'"
got=$(ask tls.kivo.test. A +notcp)
[ "$got" = "A 192.0.2.56" ] || fail "over TLS: '$got', want 'A 192.0.2.56'"
got=$(ask www.masq.test. A +notcp)
[ "$got" = "A 192.0.2.77" ] || fail "dnsmasq over UDP: '$got', want 'A 192.0.2.77'"

# The stream query went upstream under an identifier of the client's own (the first is 1); kdig
# refuses a reply whose identifier is not its own, so an answer means it came back renumbered.
full=$(kdig @127.0.0.1 -p "$dns" +time=5 +retry=1 +tcp tcp2.kivo.test. A 2>&1)
grep -q "status: NXDOMAIN" <<<"$full" || fail "stream query: no NXDOMAIN reply: $full"
grep -q "new id assigned" "$dir/quarl.log" || fail "no stream query was renumbered"
grep -q '"new_id": *1\b\|new_id=1\b' "$dir/quarl.log" ||
  fail "the first stream identifier was not 1: $(grep 'new id assigned' "$dir/quarl.log" | head -2)"

# With unbound gone, the names asked before still come from the caches.
kill "$unbound_pid"
wait "$unbound_pid" 2>/dev/null
for t in +notcp +tcp; do
  got=$(ask probe.kivo.test. A "$t")
  [ "$got" = "A 192.0.2.55" ] || fail "repeat from the cache ($t): '$got'"
done
got=$(ask tls.kivo.test. A +tcp)
[ "$got" = "A 192.0.2.56" ] || fail "repeat over TLS from the cache: '$got'"
grep -q "cache hit" "$dir/quarl.log" || fail "no cache hit logged"

kill -TERM "$quarl_pid"
wait "$quarl_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "quarl ended with status $rc: $(tail -5 "$dir/quarl.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  grep -v "^$" "$dir/quarl.log" | grep -iE "fail|error|warn|ERR|WRN" | head -20
  grep -v "^$" "$dir/quarl.log" | tail -20
  exit 1
fi
echo "all upstream DNS cases passed"
