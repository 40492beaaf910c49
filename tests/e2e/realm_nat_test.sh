#!/usr/bin/env bash
# Two hosts, each behind a NAT of its own (nftables masquerade), in network namespaces this test
# creates: client LAN - NAT A - "internet" - NAT B - server LAN. In the "internet" the rendezvous
# double (tests/peers/realm_rendezvous.py) and a STUN server (coturn --stun-only when installed,
# else tests/peers/stun_reflector.py). The server quarl (a Hysteria 2 inbound in realm mode) behind
# NAT B, the client quarl (SOCKS in, a Hysteria 2 realm outbound) behind NAT A: curl through the
# client moves REALM_NAT_BYTES (100 MB) byte for byte over the punched path, with and without
# Salamander.
#
#   realm_nat_test.sh QUARL
set -uo pipefail
quarl=$1
here=$(dirname "$0")
. "$here/lib.sh"

[ "$(id -u)" = 0 ] || skip "network namespaces need root"
if [ -n "${KIVO_EMULATED:-}" ] && [ "${KIVO_EMULATED}" != 0 ]; then skip "not under the emulator"; fi
for t in ip nft curl python3 openssl; do command -v "$t" >/dev/null || skip "$t is not installed"; done

id=$$
pub=kq_rp$id; na=kq_rna$id; nb=kq_rnb$id; ha=kq_rha$id; hb=kq_rhb$id
ns_cleanup() { for n in "$pub" "$na" "$nb" "$ha" "$hb"; do ip netns del "$n" 2>/dev/null; done; }
trap 'cleanup; ns_cleanup' EXIT
for n in "$pub" "$na" "$nb" "$ha" "$hb"; do
  ip netns add "$n" || skip "cannot create network namespaces"
  ip -n "$n" link set lo up
done
# link NS1 NS2 IF1 IF2 ADDR1 ADDR2 (/24)
link() {
  ip link add "$3" type veth peer name "$4" || skip "cannot create a veth pair"
  ip link set "$3" netns "$1"
  ip link set "$4" netns "$2"
  ip -n "$1" addr add "$5/24" dev "$3"
  ip -n "$2" addr add "$6/24" dev "$4"
  ip -n "$1" link set "$3" up
  ip -n "$2" link set "$4" up
}
o=$((id % 200 + 20))
link "$pub" "$na" "rpa$id" "rap$id" "10.$o.1.1" "10.$o.1.2"
link "$pub" "$nb" "rpb$id" "rbp$id" "10.$o.2.1" "10.$o.2.2"
link "$na" "$ha" "ral$id" "rha$id" "192.168.$o.1" "192.168.$o.2"
link "$nb" "$hb" "rbl$id" "rhb$id" "172.16.$o.1" "172.16.$o.2"
ip netns exec "$pub" sysctl -qw net.ipv4.ip_forward=1
for n in "$na" "$nb"; do ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1; done
ip -n "$na" route add default via "10.$o.1.1"
ip -n "$nb" route add default via "10.$o.2.1"
ip -n "$ha" route add default via "192.168.$o.1"
ip -n "$hb" route add default via "172.16.$o.1"
# Each NAT masquerades its LAN and lets nothing from the internet in but answers. An unsolicited
# datagram (the peer's punch before ours went out) is dropped at the input hook, so that its
# connection entry is never confirmed: left in place, it would hold the port and the masquerade
# would give our own punch another one.
nat() { # ns, wan if, lan if
  ip netns exec "$1" nft -f - <<NFT
table ip kq_nat {
  chain post { type nat hook postrouting priority srcnat; oifname "$2" masquerade; }
  chain forward { type filter hook forward priority filter; policy drop;
    ct state established,related accept; iifname "$3" oifname "$2" accept; }
  chain input { type filter hook input priority filter; policy drop;
    ct state established,related accept; iifname { "lo", "$3" } accept; }
}
NFT
}
nat "$na" "rap$id" "ral$id" || skip "nftables NAT is not available"
nat "$nb" "rbp$id" "rbl$id" || skip "nftables NAT is not available"

public=10.$o.1.1
stun_port=3478
if command -v turnserver >/dev/null; then
  ip netns exec "$pub" turnserver --stun-only -L "$public" -p "$stun_port" --no-cli \
    --log-file stdout >"$dir/stun.log" 2>&1 &
else
  ip netns exec "$pub" python3 "$here/../peers/stun_reflector.py" "$public" "$stun_port" \
    >"$dir/stun.log" 2>&1 &
fi
pids+=("$!")
ip netns exec "$pub" python3 "$here/../peers/realm_rendezvous.py" --listen "$public:8080" \
  --token lab-token >"$dir/double.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -q '^listening ' "$dir/double.log" && break; sleep 0.1; done
grep -q '^listening ' "$dir/double.log" || { echo "FAIL: the double did not start"; exit 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
KIVO_E2E_BYTES=${REALM_NAT_BYTES:-100000000} make_big
ip netns exec "$hb" python3 -m http.server --bind 127.0.0.1 8000 --directory "$dir" \
  >"$dir/web.log" 2>&1 &
pids+=("$!")
# Listening before the first round asks it for the file: on a loaded machine the server quarl
# would otherwise reach a port nobody has opened yet, and reset the client's stream.
for _ in $(seq 200); do ip netns exec "$hb" bash -c ': </dev/tcp/127.0.0.1/8000' 2>/dev/null && break; sleep 0.1; done
ip netns exec "$hb" bash -c ': </dev/tcp/127.0.0.1/8000' 2>/dev/null ||
  { echo "FAIL: the web server did not start: $(cat "$dir/web.log")"; exit 1; }

password=realm-lab-secret
round() { # name, obfs fields ("" or a Salamander setting)
  local realm="realm+http://lab-token@$public:8080/lab$1?stun=$public:$stun_port"
  cat >"$dir/b-$1.json" <<CONF
{"log": {"logLevel": "DEBUG", "consoleWriter": true},
 "inboundManager": {"handlers": [{"tag": "realm-in",
   "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ServerConfig",
     "users": [{"id": "me", "secret": "$password"}],
     "tlsConfig": {"certificates": [{"certificateFilepath": "$dir/cert.pem",
                                     "keyFilepath": "$dir/key.pem"}]},
     "realm": {"realmAddr": "$realm", "ipMode": "v4"}${2:+, $2}}}]},
 "outbound": {"handlers": [{"outbound": {"tag": "direct",
   "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
 "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "direct"}]}}
CONF
  cat >"$dir/a-$1.json" <<CONF
{"log": {"logLevel": "DEBUG", "consoleWriter": true},
 "inboundManager": {"handlers": [{"tag": "socks", "address": "127.0.0.1", "port": 1080,
   "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}]},
 "outbound": {"handlers": [{"outbound": {"tag": "realm-out",
   "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ClientConfig",
     "tlsConfig": {"serverName": "localhost", "rootCas": ["$(base64 -w0 <"$dir/cert.pem")"]},
     "auth": "$password", "realm": {"realmAddr": "$realm"}${2:+, $2}}}}]},
 "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "realm-out"}]}}
CONF
  ip netns exec "$hb" "$quarl" run --config "$dir/b-$1.json" >"$dir/b-$1.log" 2>&1 &
  local b=$!
  pids+=("$b")
  for _ in $(seq 200); do grep -q 'realm registered' "$dir/b-$1.log" && break; sleep 0.1; done
  grep -q 'realm registered' "$dir/b-$1.log" ||
    { fail "$1: the server did not register: $(grep -i 'realm\|error' "$dir/b-$1.log" | tail -8)"; return; }
  ip netns exec "$ha" "$quarl" run --config "$dir/a-$1.json" >"$dir/a-$1.log" 2>&1 &
  local a=$!
  pids+=("$a")
  for _ in $(seq 100); do ip netns exec "$ha" bash -c ': </dev/tcp/127.0.0.1/1080' 2>/dev/null && break; sleep 0.1; done
  local start=$(date +%s.%N)
  ip netns exec "$ha" curl -sS --max-time 240 --socks5-hostname 127.0.0.1:1080 \
    -o "$dir/got-$1.bin" "http://127.0.0.1:8000/big.bin" 2>"$dir/curl-$1.err"
  local end=$(date +%s.%N)
  local got=$(sha256sum <"$dir/got-$1.bin" 2>/dev/null | cut -d' ' -f1)
  if [ "$got" = "$want" ]; then
    echo "ok $1: $(stat -c %s "$dir/got-$1.bin") bytes in $(awk "BEGIN { printf \"%.2f\", $end - $start }") s"
  else
    fail "$1: the download differs ($(cat "$dir/curl-$1.err"); $(grep -i 'realm\|error' "$dir/a-$1.log" | tail -5))"
  fi
  # The punched peer is NAT B's public side: the one way there is the hole the punch made.
  grep -q "realm client handing socket to QUIC.*peer=10\.$o\.2\.2:" "$dir/a-$1.log" ||
    fail "$1: no punched peer at NAT B: $(grep 'handing socket' "$dir/a-$1.log")"
  rm -f "$dir/got-$1.bin"
  kill "$a" "$b" 2>/dev/null; wait "$a" "$b" 2>/dev/null
}
round plain ""
round salamander '"obfs": {"salamander": {"password": "lab-obfs"}}'
[ "$failures" = 0 ] || exit 1
echo "PASS"
