#!/usr/bin/env bash
# quarl's DNS-over-HTTPS client behind a port-forward inbound and the "dns" outbound, asked by
# kdig: unbound's HTTPS service (HTTP/2, a test CA through SSL_CERT_FILE) over UDP and TCP; a
# repeat answered from the cache (unbound logs one query only); the same unbound behind nginx
# speaking HTTP/1.1 only; and a server whose certificate comes from another CA, refused with a TLS
# error before any query reaches it.
#
#   dns_doh_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

command -v kdig >/dev/null || skip "kdig is not installed (knot-dnsutils)"
unbound=$(command -v unbound || echo /usr/sbin/unbound)
[ -x "$unbound" ] || skip "unbound is not installed (scripts/setup installs it)"

# leaf NAME CA: $dir/NAME.key and $dir/NAME.pem for 127.0.0.1, signed by $dir/CA.pem.
leaf() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/$1.key" \
    -out "$dir/$1.csr" -subj /CN=127.0.0.1 >>"$dir/openssl.log" 2>&1
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$dir/$1.ext"
  openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$2.pem" -CAkey "$dir/$2.key" -CAcreateserial \
    -days 1 -extfile "$dir/$1.ext" -out "$dir/$1.pem" >>"$dir/openssl.log" 2>&1 ||
    fail "the certificate $1 could not be made"
}

# ---- the peers ----
make_ca ca
make_ca other-ca
leaf doh ca
leaf other other-ca

doh=$(free_port)
cat >"$dir/unbound.conf" <<CONF
server:
  interface: 127.0.0.1@$doh
  https-port: $doh
  tls-service-key: "$dir/doh.key"
  tls-service-pem: "$dir/doh.pem"
  do-ip6: no
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 1
  log-queries: yes
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "kivo.test." static
  local-data: "probe.kivo.test. 60 IN A 192.0.2.55"
  local-data: "tcp.kivo.test. 60 IN A 192.0.2.57"
  local-data: "h1.kivo.test. 60 IN A 192.0.2.58"
  local-data: "other.kivo.test. 60 IN A 192.0.2.59"
remote-control:
  control-enable: no
CONF
"$unbound" -d -c "$dir/unbound.conf" >"$dir/unbound.out" 2>&1 &
unbound_pid=$!
pids+=("$unbound_pid")
wait_listening "$doh" "$unbound_pid" || skip "unbound did not start: $(cat "$dir/unbound.out")"

# nginx in front of unbound's HTTPS service: one server speaking HTTP/1.1 only (its gRPC proxy
# is what speaks HTTP/2 to unbound), one whose certificate comes from another CA.
h1=$(free_port)
other=$(free_port)
while [ "$other" = "$h1" ] || [ "$other" = "$doh" ]; do other=$(free_port); done
start_nginx "
  log_format proto '\$server_protocol \$status';
  server {
    listen 127.0.0.1:$h1 ssl;
    ssl_certificate $dir/doh.pem;
    ssl_certificate_key $dir/doh.key;
    access_log $dir/h1.access proto;
    location /dns-query { grpc_pass grpcs://127.0.0.1:$doh; }
  }
  server {
    listen 127.0.0.1:$other ssl http2;
    ssl_certificate $dir/other.pem;
    ssl_certificate_key $dir/other.key;
    location /dns-query { grpc_pass grpcs://127.0.0.1:$doh; }
  }" "$h1" "$other"

# ---- quarl ----
dns=$(free_port)
dns_forward_config "$dir/quarl.json" "$dns" <<JSON
    "dnsServers": [
      {"name": "doh", "dohDnsServer": {"url": "https://127.0.0.1:$doh/dns-query"}},
      {"name": "doh-h1", "dohDnsServer": {"url": "https://127.0.0.1:$h1/dns-query"}},
      {"name": "doh-other", "dohDnsServer": {"url": "https://127.0.0.1:$other/dns-query"}}
    ],
    "dnsHijack": {
      "dnsRules": [
        {"ruleName": "over HTTP/1.1", "dnsServerName": "doh-h1",
         "domains": [{"type": "Full", "value": "h1.kivo.test"}]},
        {"ruleName": "another CA", "dnsServerName": "doh-other",
         "domains": [{"type": "Full", "value": "other.kivo.test"}]},
        {"ruleName": "the rest", "dnsServerName": "doh"}
      ]
    }
JSON
SSL_CERT_FILE="$dir/ca.pem" "$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
wait_listening "$dns" "$quarl_pid" || { echo "quarl did not start: $(tail -20 "$dir/quarl.log")"; exit 1; }
wait_udp_bound "$dns" "$quarl_pid" || { echo "no UDP DNS port: $(tail -20 "$dir/quarl.log")"; exit 1; }

# ask NAME TYPE [kdig options...]: prints the answer records, one "type data" per line.
ask() {
  local name=$1 type=$2
  shift 2
  kdig @127.0.0.1 -p "$dns" +time=5 +retry=1 +noall +answer "$@" "$name" "$type" |
    awk '$1 !~ /^;/ && NF >= 5 { print $4, $5 }'
}
# asked NAME: how many queries for NAME unbound has logged.
asked() { grep -c " $1 A IN" "$dir/unbound.out"; }

got=$(ask probe.kivo.test. A +notcp)
[ "$got" = "A 192.0.2.55" ] || fail "over UDP: '$got', want 'A 192.0.2.55'"
got=$(ask tcp.kivo.test. A +tcp)
[ "$got" = "A 192.0.2.57" ] || fail "over TCP: '$got', want 'A 192.0.2.57'"
[ "$(asked probe.kivo.test.)" = 1 ] || fail "unbound was asked $(asked probe.kivo.test.) times"

# The repeats come from the cache: unbound sees no second request.
for t in +notcp +tcp; do
  got=$(ask probe.kivo.test. A "$t")
  [ "$got" = "A 192.0.2.55" ] || fail "repeat ($t): '$got'"
done
[ "$(asked probe.kivo.test.)" = 1 ] ||
  fail "the repeats reached unbound: $(asked probe.kivo.test.) queries logged"
grep -q "doh cache hit" "$dir/quarl.log" || fail "no cache hit logged"
grep -q "doh dial" "$dir/quarl.log" || fail "no dial logged"

# HTTP/1.1 only, through nginx.
got=$(ask h1.kivo.test. A +notcp)
[ "$got" = "A 192.0.2.58" ] || fail "over HTTP/1.1: '$got', want 'A 192.0.2.58'"
# nginx writes its access line once the request has ended, which can be after kdig has the answer.
h1_logged() { grep -q "^HTTP/1.1 200" "$1" 2>/dev/null; }
poll_while_alive h1_logged "$dir/h1.access" "$nginx_pid" ||
  fail "nginx logged no HTTP/1.1 request: $(cat "$dir/h1.access" 2>/dev/null)"

# Another CA: the handshake fails, and the query never reaches unbound.
got=$(ask other.kivo.test. A +notcp +time=2 +retry=0)
[ -z "$got" ] || fail "a server of another CA answered: '$got'"
[ "$(asked other.kivo.test.)" = 0 ] || fail "the query for a server of another CA reached unbound"
grep -qF 'Post \"https://127.0.0.1:'"$other"'/dns-query\": tls: failed to verify certificate' \
  "$dir/quarl.log" ||
  fail "no TLS verification error logged: $(grep -i "tls\\|$other" "$dir/quarl.log" | tail -3)"
grep -q "doh dial sid=[0-9]* addr=127.0.0.1:$other" "$dir/quarl.log" ||
  fail "the dial carries no session identifier: $(grep "doh dial" "$dir/quarl.log" | head -2)"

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
echo "all DNS-over-HTTPS cases passed"
