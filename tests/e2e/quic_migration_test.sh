#!/usr/bin/env bash
# A client behind a NAT that rebinds, in two network namespaces this test creates (client and
# server joined by a veth pair): nftables in the client's namespace rewrites the client's source
# port as a NAT would (stateless, both ways), and mid-download the rule is replaced by one with
# another port. Our server (h3_peer) must follow at once:
# - the 256 MiB download completes on its one connection;
# - the server moved once, and until the new port answered its challenge it sent there at most
#   three times what it had received from there (its own report, and tcpdump shows traffic to the
#   new port and none to the old one after it);
# - a genuine client datagram replayed once from a spoofed source port moves nothing.
#
#   quic_migration_test.sh H3_PEER
set -uo pipefail
h3_peer=$1
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] || skip "network namespaces need root"
for t in ip nft tcpdump openssl python3; do command -v "$t" >/dev/null || skip "$t is not installed"; done

id=$$
cns=kq_mc$id
sns=kq_ms$id
net=10.201.$((id % 200 + 20))
ns_cleanup() {
  ip netns del "$cns" 2>/dev/null
  ip netns del "$sns" 2>/dev/null
}
trap 'cleanup; ns_cleanup' EXIT
ip netns add "$cns" || skip "cannot create network namespaces"
ip netns add "$sns" || skip "cannot create network namespaces"
ip link add "vc$id" type veth peer name "vs$id" || skip "cannot create a veth pair"
ip link set "vc$id" netns "$cns"
ip link set "vs$id" netns "$sns"
ip -n "$cns" addr add "$net.1/24" dev "vc$id"
ip -n "$sns" addr add "$net.2/24" dev "vs$id"
for ns in "$cns" "$sns"; do ip -n "$ns" link set lo up; done
ip -n "$cns" link set "vc$id" up
ip -n "$sns" link set "vs$id" up

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost >>"$dir/openssl.log" 2>&1 ||
  { fail "the certificate could not be made"; exit 1; }
mkdir -p "$dir/www"

start_peer server ip netns exec "$sns" "$h3_peer" serve "$net.2" 0 "$dir/cert.pem" "$dir/key.pem" \
  --dir "$dir/www" --report-paths 1 || exit 1
port=$peer_port

# The server's side of the wire, headers only.
ip netns exec "$sns" tcpdump -i "vs$id" -n -s 64 -U -w "$dir/server.pcap" udp port "$port" \
  >"$dir/tcpdump.out" 2>"$dir/tcpdump.err" &
cap_pid=$!
pids+=("$cap_pid")
capturing() { grep -q "listening on" "$1"; }
poll_while_alive capturing "$dir/tcpdump.err" "$cap_pid" || skip "tcpdump cannot capture: $(cat "$dir/tcpdump.err")"

# The NAT: the client's port 39000 shows as $1 to the server, and the answers find their way back.
nat_to() {
  nft -f - <<NFT
table inet kq_nat
delete table inet kq_nat
table inet kq_nat {
  chain out {
    type filter hook output priority -300;
    ip daddr $net.2 udp sport 39000 udp dport $port notrack udp sport set $1
  }
  chain in {
    type filter hook prerouting priority -300;
    ip saddr $net.2 udp sport $port udp dport $1 notrack udp dport set 39000
  }
}
NFT
}
ip netns exec "$cns" bash -c "$(declare -f nat_to); net=$net; port=$port; nat_to 40000" \
  >"$dir/nft.log" 2>&1 || skip "nftables cannot rewrite ports here: $(cat "$dir/nft.log")"

ip netns exec "$cns" timeout 60 "$h3_peer" get "$net.2" "$port" /gen/268435456 --sni localhost \
  --ca "$dir/cert.pem" --out /dev/null --bind "$net.1" --local-port 39000 --keep-alive-ms 100 \
  >"$dir/client.out" 2>"$dir/client.err" &
client_pid=$!
pids+=("$client_pid")

# Mid-download: 3000 packets seen (the server's are segmented: one record carries several).
grown() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -gt $((3000 * 80)) ]; }
poll_while_alive grown "$dir/server.pcap" "$client_pid" || fail "the download did not get going"

# One genuine client datagram, captured whole, replayed from a spoofed source port.
ip netns exec "$cns" timeout 10 tcpdump -i "vc$id" -n -s 0 -c 1 -w "$dir/one.pcap" \
  "udp and dst port $port" >/dev/null 2>&1
ip netns exec "$cns" python3 - "$dir/one.pcap" "$net.2" "$port" <<'PY' >"$dir/replay.log" 2>&1
import socket, struct, sys
data = open(sys.argv[1], "rb").read()
rec = data[24:]
incl = struct.unpack("<I", rec[8:12])[0]
frame = rec[16:16 + incl]
ip = frame[14:]
ihl = (ip[0] & 0x0F) * 4
payload = ip[ihl + 8:]
udp = struct.pack("!HHHH", 45000, int(sys.argv[3]), 8 + len(payload), 0) + payload
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
s.sendto(udp, (sys.argv[2], 0))
print("replayed", len(payload))
PY
grep -q "^replayed" "$dir/replay.log" || fail "the replay did not go out: $(cat "$dir/replay.log")"

# The NAT forgets the mapping and picks another port. What the server still sends to the old one
# is lost; the client's keep-alive (as a client behind a NAT runs) or its next ACK shows the new
# port.
ip netns exec "$cns" bash -c "$(declare -f nat_to); net=$net; port=$port; nat_to 40001" \
  >>"$dir/nft.log" 2>&1 || fail "the NAT rule could not be replaced: $(cat "$dir/nft.log")"

wait "$client_pid"
rc=$?
[ "$rc" = 0 ] || fail "the download failed ($rc): $(tail -3 "$dir/client.err")"
grep -q "^status 200 bytes 268435456 " "$dir/client.out" ||
  fail "the download did not complete: $(cat "$dir/client.out")"
kill -INT "$cap_pid" 2>/dev/null
wait "$cap_pid" 2>/dev/null
# The report comes every 100 ms.
reported() { grep -q "^path validated" "$1"; }
poll_while_alive reported "$dir/server.out" "$peer_pid" || true

[ "$(grep -c '^connection from' "$dir/server.out")" = 1 ] ||
  fail "the client needed more than one connection: $(grep '^connection' "$dir/server.out")"
moves=$(grep -c '^path moved' "$dir/server.out")
[ "$moves" = 1 ] || fail "the server moved $moves times (the spoofed replay must move nothing)"
line=$(grep '^path validated' "$dir/server.out" | tail -1)
sent=$(sed -n 's/.*sent=\([0-9]*\).*/\1/p' <<<"$line")
received=$(sed -n 's/.*received=\([0-9]*\).*/\1/p' <<<"$line")
[ -n "$sent" ] || fail "the new port never answered the server's challenge"
[ -n "$sent" ] && [ "$sent" -le $((3 * received)) ] ||
  fail "the server sent $sent bytes to the unproven port after receiving $received"

tcpdump -r "$dir/server.pcap" -n 2>/dev/null | awk -v src="$net.2.$port" '$3 == src { print $5 }' |
  sed 's/:$//' >"$dir/destinations"
first_new=$(grep -n "^$net.1.40001$" "$dir/destinations" | head -1 | cut -d: -f1)
[ -n "$first_new" ] || fail "tcpdump saw nothing sent to the new port"
if [ -n "$first_new" ]; then
  old_after=$(tail -n +"$first_new" "$dir/destinations" | grep -c "^$net.1.40000$")
  [ "$old_after" = 0 ] || fail "$old_after packets still went to the old port after the move"
fi
grep -q "$net.1.45000" "$dir/destinations" && fail "the server answered the spoofed port"

echo "server: $(grep '^path' "$dir/server.out" | tr '\n' ' ')"
[ "$failures" = 0 ] && echo "PASS: quic migration"
exit "$failures"
