#!/usr/bin/env bash
# Two hosts, each behind a NAT of its own (nftables masquerade), in network namespaces this test
# creates: client LAN - NAT A - "internet" - NAT B - server LAN. In the "internet" the rendezvous
# double (tests/peers/realm_rendezvous.py) and a STUN server (coturn --stun-only when installed,
# else tests/peers/stun_reflector.py). The server quarl (a Hysteria 2 inbound in realm mode) behind
# NAT B, the client quarl (SOCKS in, a Hysteria 2 realm outbound) behind NAT A: curl through the
# client moves REALM_NAT_BYTES (100 MB) byte for byte over the punched path, with and without
# Salamander. The server's control service then streams its realm status: registered, its realm
# id, NAT B's address among its own, one punched peer.
#
# NAT B runs miniupnpd (NAT-PMP): with port mapping on, the server logs "realm port mapping added"
# and registers the mapped address. A third client LAN sits behind NAT C, a user-space NAT that
# gives every destination the next port (tests/peers/seq_nat.py): its client asks two STUN servers,
# and the server reaches it only at a port above both, which it must guess.
#
# Last, file transfer between two API servers (quarl.so under api_host), the receiver behind NAT B
# with a realm inbound, the sender behind NAT A with its share URL (tests/e2e/realm_nat_files.py).
#
#   realm_nat_test.sh QUARL [API_HOST QUARL_SO]
set -uo pipefail
quarl=$1
api_host=${2:-}
quarl_so=${3:-}
here=$(dirname "$0")
src=$(cd "$here/../.." && pwd)
. "$here/lib.sh"

[ "$(id -u)" = 0 ] || skip "network namespaces need root"
if [ -n "${KIVO_EMULATED:-}" ] && [ "${KIVO_EMULATED}" != 0 ]; then skip "not under the emulator"; fi
for t in ip nft curl python3 openssl; do command -v "$t" >/dev/null || skip "$t is not installed"; done
[ -c /dev/net/tun ] || skip "no /dev/net/tun for the user-space NAT"

id=$$
pub=kq_rp$id; na=kq_rna$id; nb=kq_rnb$id; nc=kq_rnc$id; ha=kq_rha$id; hb=kq_rhb$id; hc=kq_rhc$id
ns_cleanup() { for n in "$pub" "$na" "$nb" "$nc" "$ha" "$hb" "$hc"; do ip netns del "$n" 2>/dev/null; done; }
trap 'cleanup; ns_cleanup' EXIT
for n in "$pub" "$na" "$nb" "$nc" "$ha" "$hb" "$hc"; do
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
link "$pub" "$nc" "rpc$id" "rcp$id" "10.$o.3.1" "10.$o.3.2"
link "$na" "$ha" "ral$id" "rha$id" "192.168.$o.1" "192.168.$o.2"
link "$nb" "$hb" "rbl$id" "rhb$id" "172.16.$o.1" "172.16.$o.2"
link "$nc" "$hc" "rcl$id" "rhc$id" "10.$o.4.1" "10.$o.4.2"
# The second address of the discovery server that miniupnpd's NAT check asks (see below).
ip -n "$pub" addr add "10.$o.2.9/24" dev "rpb$id"
ip netns exec "$pub" sysctl -qw net.ipv4.ip_forward=1
for n in "$na" "$nb" "$nc"; do ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1; done
ip -n "$na" route add default via "10.$o.1.1"
ip -n "$nb" route add default via "10.$o.2.1"
ip -n "$nc" route add default via "10.$o.3.1"
ip -n "$ha" route add default via "192.168.$o.1"
ip -n "$hb" route add default via "172.16.$o.1"
ip -n "$hc" route add default via "10.$o.4.1"
# Each NAT masquerades its LAN and lets nothing from the internet in but answers. An unsolicited
# datagram (the peer's punch before ours went out) is dropped at the input hook, so that its
# connection entry is never confirmed: left in place, it would hold the port and the masquerade
# would give our own punch another one. NAT B also forwards what miniupnpd maps (its own table
# below), and takes the answers of its NAT check from the discovery server's other address and port.
nat() { # ns, wan if, lan if
  ip netns exec "$1" nft -f - <<NFT
table ip kq_nat {
  chain post { type nat hook postrouting priority srcnat; oifname "$2" masquerade; }
  chain forward { type filter hook forward priority filter; policy drop;
    ct state established,related accept; ct status dnat accept; iifname "$3" oifname "$2" accept; }
  chain input { type filter hook input priority filter; policy drop;
    ct state established,related accept; iifname { "lo", "$3" } accept;
    ip saddr { 10.$o.2.1, 10.$o.2.9 } udp sport { 3480, 3481 } accept; }
}
NFT
}
nat "$na" "rap$id" "ral$id" || skip "nftables NAT is not available"
nat "$nb" "rbp$id" "rbl$id" || skip "nftables NAT is not available"
# NAT C: TCP (the rendezvous) masqueraded by the kernel; UDP from its LAN routed into the TUN
# device of the user-space NAT, whose sockets on the public address the kernel's own connection
# tracking lets answers reach, and nothing else.
ip netns exec "$nc" nft -f - <<NFT || skip "nftables NAT is not available"
table ip kq_nat {
  chain post { type nat hook postrouting priority srcnat; oifname "rcp$id" meta l4proto tcp masquerade; }
  chain forward { type filter hook forward priority filter; policy drop;
    ct state established,related accept; iifname "rcl$id" oifname "rcp$id" meta l4proto tcp accept;
    iifname "rcl$id" oifname "kqtun$id" accept; iifname "kqtun$id" oifname "rcl$id" accept; }
  chain input { type filter hook input priority filter; policy drop;
    ct state established,related accept; iifname { "lo", "rcl$id" } accept; }
}
NFT
ip netns exec "$nc" python3 "$src/tests/peers/seq_nat.py" "kqtun$id" "10.$o.3.2" 20000 \
  >"$dir/seqnat.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -q '^ready' "$dir/seqnat.log" && break; sleep 0.1; done
grep -q '^ready' "$dir/seqnat.log" || { echo "FAIL: the user-space NAT did not start: $(cat "$dir/seqnat.log")"; exit 1; }
ip -n "$nc" link set "kqtun$id" up
# The answers it writes come from outside addresses through the TUN device: no reverse-path check.
for c in all default "kqtun$id"; do ip netns exec "$nc" sysctl -qw "net.ipv4.conf.$c.rp_filter=0"; done
ip -n "$nc" rule add iif "rcl$id" ipproto udp lookup 100 priority 100
ip -n "$nc" route add default dev "kqtun$id" table 100

public=10.$o.1.1
stun_port=3478
stun2_port=3490
if command -v turnserver >/dev/null; then
  ip netns exec "$pub" turnserver --stun-only -L "$public" -p "$stun_port" --no-cli \
    --log-file stdout >"$dir/stun.log" 2>&1 &
else
  ip netns exec "$pub" python3 "$src/tests/peers/stun_reflector.py" "$public" "$stun_port" \
    >"$dir/stun.log" 2>&1 &
fi
pids+=("$!")
# The second STUN server of the client behind NAT C.
ip netns exec "$pub" python3 "$src/tests/peers/stun_reflector.py" "$public" "$stun2_port" \
  >"$dir/stun2.log" 2>&1 &
pids+=("$!")
# miniupnpd first checks, by NAT behaviour discovery, that nothing upstream filters what it would
# forward: without that (or a public address of its own) it maps nothing.
ip netns exec "$pub" python3 "$src/tests/peers/stun_reflector.py" "10.$o.2.1" 3480 "10.$o.2.9" \
  >"$dir/stun-nat-check.log" 2>&1 &
pids+=("$!")
ip netns exec "$pub" python3 "$src/tests/peers/realm_rendezvous.py" --listen "$public:8080" \
  --token lab-token >"$dir/double.log" 2>&1 &
pids+=("$!")
for l in double stun2 stun-nat-check; do
  for _ in $(seq 100); do grep -q '^listening ' "$dir/$l.log" && break; sleep 0.1; done
  grep -q '^listening ' "$dir/$l.log" || { echo "FAIL: $l did not start: $(cat "$dir/$l.log")"; exit 1; }
done

# miniupnpd on NAT B over NAT-PMP, its rules in a table of its own. (Not UPnP: miniupnpc takes a
# gateway whose external address is private, as NAT B's is here, for one not connected.)
miniupnpd=$(command -v miniupnpd || echo /usr/sbin/miniupnpd)
start_miniupnpd() {
  cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=rbp$id
listening_ip=rbl$id
enable_natpmp=yes
enable_upnp=no
ext_perform_stun=yes
ext_stun_host=10.$o.2.1
ext_stun_port=3480
secure_mode=yes
system_uptime=yes
lease_file=$dir/miniupnpd.leases
upnp_table_name=kq_upnp
upnp_nat_table_name=kq_upnp
uuid=5e1d7c3a-2b4f-4e6a-8c9d-0a1b2c3d4e5f
allow 1024-65535 172.16.$o.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  ip netns exec "$nb" "$miniupnpd" -f "$dir/miniupnpd.conf" -d -P "$dir/miniupnpd.pid" \
    >"$dir/miniupnpd.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do grep -q 'Listening for NAT-PMP' "$dir/miniupnpd.log" && break; sleep 0.1; done
  grep -q 'Port forwarding is now enabled' "$dir/miniupnpd.log" ||
    fail "miniupnpd maps nothing: $(grep -v table_cb "$dir/miniupnpd.log" | tail -5)"
}
if [ -x "$miniupnpd" ]; then
  ip netns exec "$nb" nft -f - <<NFT
table inet kq_upnp {
  chain forward { type filter hook forward priority filter; policy accept; jump miniupnpd; }
  chain miniupnpd {
  }
  chain prerouting { type nat hook prerouting priority dstnat; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority srcnat; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT
  start_miniupnpd
else
  echo "note: miniupnpd is not installed (scripts/setup installs it): the mapping rounds are skipped"
fi

# The control service's client: stubs generated here from protos/kivo/grpcservice.
status_check=""
if grpc_stubs "$src" "$dir/py"; then
  status_check=1
else
  echo "note: no control-service stubs ($(tail -1 "$dir/py.log" 2>/dev/null)): the realm status is not read"
fi
# realm_status SOCKET: the first realm status sample as "active realm_id peers addr addr ..."
realm_status() {
  PYTHONPATH="$dir/py" /usr/bin/python3 - "$1" <<'PY'
import sys, grpc
from kivo.grpcservice import grpcservice_pb2 as pb, grpcservice_pb2_grpc as rpc
ch = grpc.insecure_channel("unix:" + sys.argv[1])
grpc.channel_ready_future(ch).result(timeout=20)
for st in rpc.GrpcServiceStub(ch).GetRealmStatusStream(pb.GetRealmStatusStreamRequest(interval=1), timeout=20):
    print(int(st.active), st.realm_id, st.peers, *st.public_addresses)
    break
PY
}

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
# round NAME OBFS-FIELDS [CLIENT-NAMESPACE [SERVER-REALM-FIELDS [EXTRA-STUN]]]
round() {
  local client_ns=${3:-$ha}
  local realm="realm+http://lab-token@$public:8080/lab$1?stun=$public:$stun_port"
  local client_realm="$realm${5:+&stun=$5}"
  local sock="$dir/grpc-$1.sock"
  cat >"$dir/b-$1.json" <<CONF
{"log": {"logLevel": "DEBUG", "consoleWriter": true},
 "inboundManager": {"handlers": [{"tag": "realmServer",
   "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ServerConfig",
     "users": [{"id": "me", "secret": "$password"}],
     "tlsConfig": {"certificates": [{"certificateFilepath": "$dir/cert.pem",
                                     "keyFilepath": "$dir/key.pem"}]},
     "realm": {"realmAddr": "$realm", "ipMode": "v4"${4:+, $4}}${2:+, $2}}}]},
 "outbound": {"handlers": [{"outbound": {"tag": "direct",
   "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
 "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "direct"}]},
 "grpc": {"address": "$sock"}, "grpcService": {}}
CONF
  cat >"$dir/a-$1.json" <<CONF
{"log": {"logLevel": "DEBUG", "consoleWriter": true},
 "inboundManager": {"handlers": [{"tag": "socks", "address": "127.0.0.1", "port": 1080,
   "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}]},
 "outbound": {"handlers": [{"outbound": {"tag": "realm-out",
   "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ClientConfig",
     "tlsConfig": {"serverName": "localhost", "rootCas": ["$(base64 -w0 <"$dir/cert.pem")"]},
     "auth": "$password", "realm": {"realmAddr": "$client_realm"}${2:+, $2}}}}]},
 "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "realm-out"}]}}
CONF
  ip netns exec "$hb" "$quarl" run --config "$dir/b-$1.json" >"$dir/b-$1.log" 2>&1 &
  local b=$!
  pids+=("$b")
  for _ in $(seq 200); do grep -q 'realm registered' "$dir/b-$1.log" && break; sleep 0.1; done
  grep -q 'realm registered' "$dir/b-$1.log" ||
    { fail "$1: the server did not register: $(grep -i 'realm\|error' "$dir/b-$1.log" | tail -8)"; return; }
  ip netns exec "$client_ns" "$quarl" run --config "$dir/a-$1.json" >"$dir/a-$1.log" 2>&1 &
  local a=$!
  pids+=("$a")
  for _ in $(seq 100); do ip netns exec "$client_ns" bash -c ': </dev/tcp/127.0.0.1/1080' 2>/dev/null && break; sleep 0.1; done
  local start=$(date +%s.%N)
  ip netns exec "$client_ns" curl -sS --max-time 240 --socks5-hostname 127.0.0.1:1080 \
    -o "$dir/got-$1.bin" "http://127.0.0.1:8000/big.bin" 2>"$dir/curl-$1.err"
  local end=$(date +%s.%N)
  local got=$(sha256sum <"$dir/got-$1.bin" 2>/dev/null | cut -d' ' -f1)
  if [ "$got" = "$want" ]; then
    round_secs=$(awk "BEGIN { printf \"%.2f\", $end - $start }")
    echo "ok $1: $(stat -c %s "$dir/got-$1.bin") bytes in $round_secs s"
  else
    fail "$1: the download differs ($(cat "$dir/curl-$1.err"); $(grep -i 'realm\|error' "$dir/a-$1.log" | tail -5))"
  fi
  # The punched peer is NAT B's public side: the one way there is the hole the punch made.
  grep -q "realm client handing socket to QUIC.*peer=10\.$o\.2\.2:" "$dir/a-$1.log" ||
    fail "$1: no punched peer at NAT B: $(grep 'handing socket' "$dir/a-$1.log")"
  if [ -n "$status_check" ]; then
    # While the client's connection lives: registered, this round's realm, NAT B among its
    # addresses, and the one peer punched through.
    local st
    st=$(realm_status "$sock" 2>"$dir/status-$1.err")
    echo "realm status $1: $st"
    read -r -a f <<<"$st"
    [ "${f[0]:-}" = 1 ] && [ "${f[1]:-}" = "lab$1" ] && [ "${f[2]:-}" = 1 ] &&
      [[ " ${f[*]:3} " == *" 10.$o.2.2:"* ]] ||
      fail "$1: realm status \"$st\" is not active lab$1 with one peer at NAT B ($(tail -2 "$dir/status-$1.err"))"
  fi
  if [ -n "${REALM_NAT_SCP:-}" ]; then
    local hz=$(getconf CLK_TCK)
    echo "figure: processor seconds of the round: client $(awk -v hz="$hz" '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$a/stat"), server $(awk -v hz="$hz" '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$b/stat")"
  fi
  rm -f "$dir/got-$1.bin"
  kill "$a" "$b" 2>/dev/null; wait "$a" "$b" 2>/dev/null
}

# scp (OpenSSH) of the same file from the client's host to the server's, routed without the punch:
# NAT A masquerades, NAT B forwards a port to the server's sshd. Seconds in `scp_secs`.
scp_round() {
  scp_secs=""
  [ -x /usr/sbin/sshd ] && command -v scp >/dev/null || { echo "note: no OpenSSH for the scp figure"; return; }
  ssh-keygen -q -t ed25519 -N "" -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N "" -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  # sshd's keyword for its file-transfer server is written in two.
  printf 'Port 22\nListenAddress 172.16.%s.2\nHostKey %s\nAuthorizedKeysFile %s\nPermitRootLogin yes\nStrictModes no\nUsePAM no\nPidFile none\n%s sftp /usr/lib/openssh/sftp-server\n' \
    "$o" "$dir/host_key" "$dir/authorized_keys" "Sub""system" >"$dir/sshd_config"
  ip netns exec "$nb" nft add table ip kq_fwd
  ip netns exec "$nb" nft add chain ip kq_fwd pre '{ type nat hook prerouting priority dstnat; }'
  ip netns exec "$nb" nft add rule ip kq_fwd pre iifname "rbp$id" tcp dport 2222 dnat to "172.16.$o.2:22"
  ip netns exec "$hb" /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
  local s=$!
  pids+=("$s")
  for _ in $(seq 100); do ip netns exec "$hb" bash -c ": </dev/tcp/172.16.$o.2/22" 2>/dev/null && break; sleep 0.1; done
  local start=$(date +%s.%N)
  ip netns exec "$ha" scp -q -i "$dir/user_key" -P 2222 -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o BatchMode=yes "$dir/big.bin" "root@10.$o.2.2:$dir/scp.bin" \
    2>"$dir/scp.err"
  local rc=$? end=$(date +%s.%N)
  if [ $rc = 0 ] && [ "$(sha256sum <"$dir/scp.bin" | cut -d' ' -f1)" = "$want" ]; then
    scp_secs=$(awk "BEGIN { printf \"%.2f\", $end - $start }")
  else
    echo "note: scp failed: $(tail -3 "$dir/scp.err"); sshd: $(tail -3 "$dir/sshd.log")"
  fi
  rm -f "$dir/scp.bin"
  kill "$s" 2>/dev/null; wait "$s" 2>/dev/null
}

# File transfer through the API servers over the realm, the receiver behind NAT B, the sender
# behind NAT A.
files_round() {
  if [ -z "$api_host" ] || [ ! -x "$api_host" ] || [ ! -f "$quarl_so" ]; then
    echo "note: no api_host and quarl.so given: the file-transfer round is skipped"
    return
  fi
  if ! grpc_stubs "$src" "$dir/api-py" kivo/api/api.proto kivo/proxy/hysteria/hysteria.proto; then
    fail "file transfer: no API stubs: $(tail -2 "$dir/api-py.log")"
    return
  fi
  PYTHONPATH="$dir/api-py" /usr/bin/python3 "$here/realm_nat_files.py" "$api_host" "$quarl_so" \
    "$hb" "$ha" "realm+http://lab-token@$public:8080/labfiles" "$public:$stun_port" \
    "$dir/big.bin" "$dir" >"$dir/files.out" 2>&1 ||
    fail "file transfer: $(grep -v '^ok' "$dir/files.out" | tail -25)"
  grep -E "^(ok|FAIL)" "$dir/files.out" | sed 's/^/file transfer: /'
}

round_secs=""
round plain ""
if [ -n "${REALM_NAT_SCP:-}" ]; then
  # A figure, never a verdict (scripts/bench-realm-nat).
  punched_secs=$round_secs
  # The web server alone, on the server's host: what the punched path's figure cannot exceed.
  t0=$(date +%s.%N)
  ip netns exec "$hb" curl -sS -o /dev/null "http://127.0.0.1:8000/big.bin"
  t1=$(date +%s.%N)
  awk -v b="$(stat -c %s "$dir/big.bin")" -v s="$(awk "BEGIN { print $t1 - $t0 }")" \
    'BEGIN { printf "figure: the web server alone %.1f MiB/s\n", b / 1048576 / s }'
  scp_round
  if [ -n "$punched_secs" ] && [ -n "$scp_secs" ]; then
    awk -v b="$(stat -c %s "$dir/big.bin")" -v p="$punched_secs" -v s="$scp_secs" 'BEGIN {
      printf "figure: punched path %.1f MiB/s, scp %.1f MiB/s, throughput punched / scp %.2f\n",
        b / 1048576 / p, b / 1048576 / s, s / p }'
  fi
  files_round
  [ "$failures" = 0 ] || exit 1
  exit 0
fi
round salamander '"obfs": {"salamander": {"password": "lab-obfs"}}'

if [ -x "$miniupnpd" ]; then
  # Port mapping on: NAT B maps the realm socket's port over NAT-PMP, the server registers the
  # mapped address and removes the mapping when it stops.
  round mapped "" "" '"portMapping": {"enabled": true}'
  line=$(grep 'realm port mapping added' "$dir/b-mapped.log" | head -1)
  ext=$(sed -n 's/.*external=\([0-9.]*:[0-9]*\).*/\1/p' <<<"$line")
  if [ -z "$line" ] || [[ $ext != "10.$o.2.2:"* ]] || [[ $line != *"gateway=natpmp "* ]]; then
    fail "mapped: no NAT-PMP mapping at NAT B: ${line:-$(grep -i 'port mapping' "$dir/b-mapped.log" | tail -3)}"
  else
    echo "mapped: $line"
    grep 'realm registered' "$dir/b-mapped.log" | grep -q "addresses=[^ ]*$ext" ||
      fail "mapped: $ext is not among the registered addresses: $(grep 'realm registered' "$dir/b-mapped.log")"
    grep -q "NAT-PMP port mapping request : ${ext#*:}->172\.16\.$o\.2:${ext#*:} udp" "$dir/miniupnpd.log" ||
      fail "mapped: miniupnpd did not map ${ext#*:}: $(grep -v table_cb "$dir/miniupnpd.log" | tail -3)"
    grep -q "NAT-PMP UDP port ${ext#*:} mapping removed" "$dir/miniupnpd.log" ||
      fail "mapped: the mapping outlived the server: $(grep -v table_cb "$dir/miniupnpd.log" | tail -3)"
  fi
fi

# Behind the sequential NAT: the client's two STUN servers see two neighbouring ports, and its
# punch towards the server leaves from the next one, which the server only reaches by guessing.
round sequential "" "$hc" "" "$public:$stun2_port"
echo "user-space NAT: $(grep '^map' "$dir/seqnat.log" | tr '\n' ';')"
stun_ports=$(grep "^map 10\.$o\.4\.2:[0-9]* -> $public:\($stun_port\|$stun2_port\) as" "$dir/seqnat.log" | sed 's/.* as //' | sort -n | tr '\n' ' ')
punch_port=$(grep "^map 10\.$o\.4\.2:[0-9]* -> 10\.$o\.2\.2:" "$dir/seqnat.log" | head -1 | sed 's/.* as //')
read -r -a sp <<<"$stun_ports"
if [ ${#sp[@]} -lt 2 ] || [ -z "$punch_port" ] || [ "$punch_port" -le "${sp[-1]}" ]; then
  fail "sequential: the punch did not leave above the STUN ports (STUN: $stun_ports, punch: ${punch_port:-none})"
fi

files_round

[ "$failures" = 0 ] || exit 1
echo "PASS"
