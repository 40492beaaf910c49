#!/usr/bin/env bash
# quarl's DNS outbound behind a port-forward inbound, asked by kdig over UDP and TCP: fake
# addresses with TTL 5 that stay the same for a name, a static record with its own TTL, a query
# type that the fake rule excludes falling through to the next rule; then a SOCKS download from a
# fake address that only reaches the web server because the dispatcher turns the address back into
# its name, which the router lets through.
#
#   dns_fake_ip_test.sh QUARL EXAMPLE_CONFIG
set -uo pipefail
quarl=$1
example=$2
. "$(dirname "$0")/lib.sh"

command -v kdig >/dev/null || skip "kdig is not installed (knot-dnsutils)"
command -v curl >/dev/null || skip "curl is not installed"

start_web

dns=$(free_port)
socks=$(free_port)
sed -e "s/\"port\": 5353/\"port\": $dns/" -e "s/\"port\": 1080/\"port\": $socks/" "$example" \
  >"$dir/dns.json"
"$quarl" run --config "$dir/dns.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
wait_listening "$socks" "$quarl_pid" || { echo "quarl did not start: $(tail -20 "$dir/quarl.log")"; exit 1; }
wait_listening "$dns" "$quarl_pid" || { echo "no DNS port: $(tail -20 "$dir/quarl.log")"; exit 1; }

# ask NAME TYPE [kdig options...]: prints the answer records, one "ttl type data" per line.
ask() {
  local name=$1 type=$2
  shift 2
  kdig @127.0.0.1 -p "$dns" +time=5 +retry=1 +noall +answer "$@" "$name" "$type" |
    awk '$1 !~ /^;/ && NF >= 5 { print $2, $4, $5 }'
}
status() {
  kdig @127.0.0.1 -p "$dns" +time=5 +retry=1 "$@" | sed -n 's/.*status: \([A-Z]*\).*/\1/p' | head -1
}
in_fake_range() { [[ $1 =~ ^198\.(18|19)\.[0-9]+\.[0-9]+$ ]]; }

# ---- fake addresses over UDP and TCP ----
first=$(ask localhost. A +notcp)
read -r ttl type fake_ip <<<"$first"
[ "$type" = A ] || fail "localhost A over UDP: no A record: '$first'"
[ "$ttl" = 5 ] || fail "localhost A over UDP: TTL $ttl, want 5"
in_fake_range "$fake_ip" || fail "localhost A over UDP: $fake_ip is not in 198.18.0.0/15"
again=$(ask localhost. A +notcp)
[ "$again" = "$first" ] || fail "localhost A asked again: '$again', first '$first'"
over_tcp=$(ask localhost. A +tcp)
[ "$over_tcp" = "$first" ] || fail "localhost A over TCP: '$over_tcp', over UDP '$first'"
other=$(ask example.test. A +tcp)
read -r _ _ other_ip <<<"$other"
in_fake_range "$other_ip" || fail "example.test A: '$other' is no fake address"
[ "$other_ip" != "$fake_ip" ] || fail "two names got the same fake address $fake_ip"

# ---- a static record answers before any rule, with its own TTL ----
static=$(ask static.test. A +notcp)
[ "$static" = "300 A 127.0.0.1" ] || fail "static.test A: '$static', want '300 A 127.0.0.1'"

# ---- types the fake rule excludes fall through to the empty server ----
for t in AAAA TXT; do
  for transport in +notcp +tcp; do
    got=$(ask example.test. "$t" "$transport")
    [ -z "$got" ] || fail "example.test $t ($transport): answer '$got', want none"
    st=$(status example.test. "$t" "$transport")
    [ "$st" = NOERROR ] || fail "example.test $t ($transport): status '$st', want NOERROR"
  done
done

# ---- the fake address leads back to its name ----
# Only "localhost" may pass the router; the client names nothing but the fake address.
download() {
  rm -f "$dir/got.bin"
  curl --fail --silent --show-error --max-time 60 --socks5 "127.0.0.1:$socks" -o "$dir/got.bin" \
    "http://$1:$web/big.bin" 2>"$dir/curl.err"
}
if download "$fake_ip"; then
  [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" = "$want" ] ||
    fail "download from $fake_ip differs from the served file"
else
  fail "download from the fake address of localhost failed: $(cat "$dir/curl.err")"
fi
download "$other_ip" && fail "the fake address of example.test passed the router"
download 198.19.255.254 && fail "an address the pool never gave out passed the router"

kill -TERM "$quarl_pid"
wait "$quarl_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "quarl ended with status $rc: $(tail -5 "$dir/quarl.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  tail -30 "$dir/quarl.log"
  exit 1
fi
echo "all DNS cases passed"
