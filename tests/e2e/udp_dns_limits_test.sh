#!/usr/bin/env bash
# quarl with a SOCKS 5 inbound (UDP on), a UDP port-forward inbound to an echo server of our own, a
# port-forward inbound routed to the "dns" outbound, and one aimed at its own port, all on
# loopback: datagrams up to 65,507 bytes cross the SOCKS relay and the port-forward whole; a
# spoofed DNS reply whose source is the DNS port itself is dropped, not answered; 30,000 queries
# pipelined on one TCP connection and read slowly all come back whole while quarl's memory stays
# bounded; a connection to the self-aimed inbound is refused at once.
set -uo pipefail
quarl=$1
here=$(dirname "$0")
. "$here/lib.sh"

command -v python3 >/dev/null || skip "python3 is not installed"

socks=$(free_port)
forward=$(free_port)
echo_port=$(free_port)
dns=$(free_port)
self=$(free_port)
cat >"$dir/quarl.json" <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "defaultNicMonitor": true,
  "inboundManager": {"handlers": [
    {"tag": "socks-in", "address": "127.0.0.1", "port": $socks,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig",
                  "udpEnabled": true}},
    {"tag": "forward-in", "address": "127.0.0.1", "port": $forward,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $echo_port, "networks": ["UDP"]}},
    {"tag": "dns-in", "address": "127.0.0.1", "port": $dns,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "10.0.0.53", "port": 53, "networks": ["TCP", "UDP"]}},
    {"tag": "self-in", "address": "127.0.0.1", "port": $self,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $self, "networks": ["TCP"]}}
  ]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "dns": {
    "recordStrings": ["static.test. 300 IN A 127.0.0.1"],
    "dnsServers": [{"name": "nothing", "emptyDnsServer": {}}],
    "dnsHijack": {"dnsRules": [{"ruleName": "the rest", "dnsServerName": "nothing"}]}
  },
  "router": {"rules": [
    {"ruleName": "DNS to the DNS outbound", "inboundTags": ["dns-in"], "outboundTag": "dns"},
    {"ruleName": "everything else", "matchAll": true, "outboundTag": "direct"}
  ]}
}
CONF
"$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
for p in "$socks" "$dns" "$self"; do
  wait_listening "$p" "$quarl_pid" || { echo "FAIL: quarl did not listen: $(tail -20 "$dir/quarl.log")"; exit 1; }
done
wait_udp_bound "$forward" "$quarl_pid" || fail "the port-forward inbound has no UDP socket"

python3 "$here/udp_datagrams.py" "$socks" "$forward" "$echo_port" ||
  fail "large datagrams: $(tail -5 "$dir/quarl.log")"

if [ "$(id -u)" -eq 0 ]; then
  python3 "$here/dns_port_abuse.py" spoof "$dns" || fail "spoofed reply: $(tail -5 "$dir/quarl.log")"
  dropped=$(grep -c "DNS reply dropped" "$dir/quarl.log")
  [ "$dropped" -eq 1 ] || fail "the spoofed reply was seen $dropped times, not dropped once"
else
  echo "skipped the spoofed reply: a raw socket needs root"
fi

python3 "$here/dns_port_abuse.py" pipeline "$dns" "$quarl_pid" 30000 >"$dir/pipeline.out" 2>&1 ||
  fail "pipelined queries: $(cat "$dir/pipeline.out"); $(tail -5 "$dir/quarl.log")"
cat "$dir/pipeline.out"
# Unbounded, the core held every answer of the connection: over 70 MB for 30,000 queries.
read -r before highest < <(awk '/resident memory/ { gsub(",", ""); print $6, $10 }' "$dir/pipeline.out")
[ -n "$highest" ] && [ $((highest - before)) -lt 40000 ] ||
  fail "quarl grew from ${before:-?} kB to ${highest:-?} kB while the queries were read"

# The self-aimed inbound closes the connection at once, holding no descriptor more.
fds_before=$(ls "/proc/$quarl_pid/fd" | wc -l)
python3 - "$self" <<'PY' || fail "the self-aimed inbound did not close the connection"
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"hello")
try:
    sys.exit(0 if s.recv(16) == b"" else 1)
except ConnectionResetError:  # closed with our bytes unread
    sys.exit(0)
PY
grep -q "it is the inbound's own address" "$dir/quarl.log" || fail "no refusal of the self-aimed flow"
fds_after=$(ls "/proc/$quarl_pid/fd" | wc -l)
[ "$fds_after" -le "$fds_before" ] || fail "quarl holds $fds_after descriptors, $fds_before before"

kill -TERM "$quarl_pid"
wait "$quarl_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "quarl ended with status $rc: $(tail -5 "$dir/quarl.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all checks passed"
