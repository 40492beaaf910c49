#!/usr/bin/env bash
# End-to-end: quarl's WireGuard outbound against Debian's wireguard-go, each in a network
# namespace of the test's own. Namespace B runs wireguard-go (configured with `wg`) with nginx and
# unbound on its tunnel address; namespace A runs `quarl run` with a SOCKS inbound whose flows all
# take the WireGuard outbound (the in-process tunnel, `no_kernel_tun`, unless said otherwise).
#   - curl downloads 100 MB through SOCKS from nginx behind the tunnel, sha256 equal; once by the
#     tunnel address, once by a name that the outbound resolves for the request; and a smaller
#     file by the peer's IPv6 tunnel address;
#   - with 5% of the tunnel's datagrams dropped each way in B (nftables), 10 MB through the
#     in-process tunnel, sha256 equal;
#   - a DNS client of our own reaches unbound through SOCKS UDP ASSOCIATE and the tunnel;
#   - `keep_alive` 1 shows as 32-byte keep-alives from A, one a second, in tcpdump in B;
#   - the kernel kind: its interface, addresses, IPv6 table and rules in A while it runs, none of
#     them after SIGTERM, A's rp_filter and disable_ipv6 back at their old values; the same after
#     SIGKILL and a new start;
#   - behind a SOCKS outbound to dante-server (a chain: the bind dials the peer through dante's
#     UDP relay), 10 MB.
# Usage: wireguard_test.sh QUARL
set -u
quarl=$1
here=$(dirname "$0")
. "$here/lib.sh"

[ "$(id -u)" = 0 ] || skip "network namespaces need root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for tool in ip wg wireguard-go curl python3 tcpdump nft; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done
unbound=$(command -v unbound || echo /usr/sbin/unbound)
[ -x "$unbound" ] || skip "unbound is not installed"

ans=kvwg-a-$$
bns=kvwg-b-$$
ip netns add "$ans" 2>/dev/null || skip "cannot create network namespaces here"
ip netns add "$bns"
netns_cleanup() {
  cleanup
  ip netns del "$ans" 2>/dev/null
  ip netns del "$bns" 2>/dev/null
  rm -rf "/etc/netns/$ans"
}
trap netns_cleanup EXIT
ip link add wa0 netns "$ans" type veth peer name wb0 netns "$bns"
ip -n "$ans" addr add 10.97.0.1/30 dev wa0
ip -n "$bns" addr add 10.97.0.2/30 dev wb0
for ns in "$ans" "$bns"; do ip -n "$ns" link set lo up; done
ip -n "$ans" link set wa0 up
ip -n "$bns" link set wb0 up

# The peer: wireguard-go in B, its interface holding 10.66.0.1 and fd66::1. The interface's name
# is the run's own: wireguard-go's control socket (/var/run/wireguard/NAME.sock) is one for the
# whole machine, and `wg` in a run beside this one would configure this run's device.
wgif=wgk$$
wg genkey >"$dir/b.key"
wg pubkey <"$dir/b.key" >"$dir/b.pub"
wg genkey >"$dir/a.key"
wg pubkey <"$dir/a.key" >"$dir/a.pub"
WG_PROCESS_FOREGROUND=1 ip netns exec "$bns" wireguard-go "$wgif" >"$dir/wireguard-go.log" 2>&1 &
wg_pid=$!
pids+=("$wg_pid")
# The link comes before the control socket; a `wg set` between the two finds no socket, falls
# back to the kernel's netlink and fails ("Protocol not supported").
has_wg() {
  ip -n "$bns" link show "$wgif" >/dev/null 2>&1 && [ -S "/var/run/wireguard/$wgif.sock" ]
}
poll_while_alive has_wg "" "$wg_pid" || skip "wireguard-go did not start: $(cat "$dir/wireguard-go.log")"
ip netns exec "$bns" wg set "$wgif" private-key "$dir/b.key" listen-port 51820 \
  peer "$(cat "$dir/a.pub")" allowed-ips 10.66.0.2/32,fd66::2/128 ||
  { fail "wg set failed"; exit 1; }
ip -n "$bns" addr add 10.66.0.1/24 dev "$wgif"
ip -n "$bns" -6 addr add fd66::1/64 dev "$wgif" nodad
ip -n "$bns" link set "$wgif" up

# nginx and unbound behind the tunnel, on B's tunnel address.
KIVO_E2E_BYTES=${KIVO_E2E_BYTES:-$((100 * 1024 * 1024))}
make_big
mkdir -p "$dir/tmp"
cat >"$dir/nginx.conf" <<CONF
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.log;
events {}
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  server { listen 10.66.0.1:8080; listen [fd66::1]:8080; root $dir; }
}
CONF
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || skip "nginx is not installed"
ip netns exec "$bns" "$nginx" -c "$dir/nginx.conf" -p "$dir" >"$dir/nginx.out" 2>&1 &
pids+=("$!")
nginx_up() { ip netns exec "$bns" ss -Hltn 2>/dev/null | grep -q "10.66.0.1:8080 "; }
poll_while_alive nginx_up "" "${pids[-1]}" || skip "nginx did not start: $(cat "$dir/nginx.out")"
unbound_conf 0.0.0.0/0 "interface: 10.66.0.1@53" >"$dir/unbound.conf"
ip netns exec "$bns" "$unbound" -d -c "$dir/unbound.conf" >"$dir/unbound.out" 2>&1 &
unbound_pid=$!
pids+=("$unbound_pid")
unbound_up() { ip netns exec "$bns" ss -Hlun 2>/dev/null | grep -q "10.66.0.1:53 "; }
poll_while_alive unbound_up "" "$unbound_pid" || skip "unbound did not start: $(cat "$dir/unbound.out")"

# The keep-alives A sends, as B's interface sees them: UDP length 40 (32 bytes of message).
ip netns exec "$bns" tcpdump -l -n -i wb0 "udp and src host 10.97.0.1 and udp[4:2] = 40" \
  >"$dir/tcpdump.out" 2>"$dir/tcpdump.err" &
tcpdump_pid=$!
pids+=("$tcpdump_pid")
tcpdump_up() { grep -qs "listening on" "$dir/tcpdump.err"; }
poll_while_alive tcpdump_up "" "$tcpdump_pid" || fail "tcpdump did not start: $(cat "$dir/tcpdump.err")"

# A name only A's resolver knows: `ip netns exec` lays /etc/netns/NAME/hosts over /etc/hosts.
mkdir -p "/etc/netns/$ans"
printf '127.0.0.1 localhost\n10.66.0.1 web.kivo.test\n' >"/etc/netns/$ans/hosts"

socks=$(free_port)
socks_client_config DEBUG "$socks" wg '"udpEnabled": true' >"$dir/quarl.json" <<CONF
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.wireguard.DeviceConfig",
      "secretKey": "$(cat "$dir/a.key")",
      "endpoint": ["10.66.0.2/32", "fd66::2"],
      "noKernelTun": true,
      "peers": [{"publicKey": "$(cat "$dir/b.pub")", "endpoint": "10.97.0.2:51820",
                 "keepAlive": 1, "allowedIps": ["0.0.0.0/0", "::/0"]}]}
CONF
ip netns exec "$ans" "$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
in_use_a() { ip netns exec "$ans" bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
poll_while_alive in_use_a "$socks" "$quarl_pid" || { fail "quarl did not listen: $(tail -20 "$dir/quarl.log")"; exit 1; }

fetch_in_a() { # case name, url
  local start
  rm -f "$dir/got.bin"
  start=$(date +%s.%N)
  ip netns exec "$ans" curl --fail --silent --show-error --max-time 600 -o "$dir/got.bin" \
    --socks5-hostname "127.0.0.1:$socks" "$2" 2>"$dir/curl.err"
  rc=$?
  secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  check_got "$1" quarl.log
}
fetch_in_a "by address" "http://10.66.0.1:8080/big.bin"
fetch_in_a "by name" "http://web.kivo.test:8080/big.bin"
# IPv6 inside the tunnel, a smaller file.
head -c $((4 * 1024 * 1024)) /dev/urandom >"$dir/small.bin"
chmod 644 "$dir/small.bin"
big_want=$want
want=$(sha256sum <"$dir/small.bin" | cut -d' ' -f1)
fetch_in_a "by IPv6 address" "http://[fd66::1]:8080/small.bin"

# Loss on the tunnel's datagrams, 5% each way in B. The sender behind the tunnel (nginx on Linux)
# recovers from many losses only through its retransmission timer, the in-process stack having no
# SACK; the stack's timestamps give it a round-trip sample from a retransmitted segment, so its
# backoff starts again instead of doubling with every lost retransmission (without them the
# download all but stopped, quiet spells of a minute and more that the idle timeout ended).
head -c $((10 * 1024 * 1024)) /dev/urandom >"$dir/mid.bin"
chmod 644 "$dir/mid.bin"
want=$(sha256sum <"$dir/mid.bin" | cut -d' ' -f1)
if ip netns exec "$bns" nft -f - <<NFT; then
table inet loss {
  chain in { type filter hook input priority 0; udp dport 51820 numgen random mod 100 < 5 drop; }
  chain out { type filter hook output priority 0; udp sport 51820 numgen random mod 100 < 5 drop; }
}
NFT
  fetch_in_a "5% loss each way" "http://10.66.0.1:8080/mid.bin"
  ip netns exec "$bns" nft delete table inet loss || fail "the loss rules could not be removed"
else
  fail "the loss rules could not be added"
fi
want=$big_want

ip netns exec "$ans" python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" \
  --dns 10.66.0.1:53 --name probe.kivo.test --want 192.0.2.55 --announce port \
  --log "$dir/quarl.log" 2>"$dir/client.err" ||
  fail "DNS through SOCKS UDP ASSOCIATE: $(cat "$dir/client.err"); $(tail -5 "$dir/quarl.log")"

# Idle now: the persistent keep-alives come one a second.
start_count=$(wc -l <"$dir/tcpdump.out")
keepalives() { [ $(($(wc -l <"$dir/tcpdump.out") - start_count)) -ge 3 ]; }
poll_while_alive keepalives "" "$quarl_pid" ||
  fail "no keep-alives seen: $(tail -3 "$dir/tcpdump.out")"
first=$(sed -n "$((start_count + 1))p" "$dir/tcpdump.out" | cut -d' ' -f1)
third=$(sed -n "$((start_count + 3))p" "$dir/tcpdump.out" | cut -d' ' -f1)
gap=$(awk -v a="$first" -v b="$third" 'BEGIN {
  split(a, x, ":"); split(b, y, ":");
  printf "%.1f", (y[1] * 3600 + y[2] * 60 + y[3]) - (x[1] * 3600 + x[2] * 60 + x[3]) }')
# A timer never fires early, so three take at least about 2 s; on a busy machine one can come
# late, and a packet of the peer's own restarts the wait. The upper bound still tells one a
# second from a longer interval.
awk -v g="$gap" 'BEGIN { exit !(g >= 1.5 && g <= 6) }' ||
  fail "three keep-alives span ${gap} s, not 2 to 6 s"
echo "keep-alives: three in ${gap} s"

kill -TERM "$quarl_pid"
wait "$quarl_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "quarl ended with status $rc: $(tail -5 "$dir/quarl.log")"

# The kernel kind (`noKernelTun` unset, run as root): a kernel interface in A named "wg" and a
# number, holding the tunnel's addresses, with the IPv6 default route in table 10230 and the two
# rules that lead there. A's host-wide settings start at values other than the ones the tunnel
# writes, so that putting them back shows.
sysctl_a() { ip netns exec "$ans" cat "/proc/sys/net/$1" 2>/dev/null || echo missing; }
ip netns exec "$ans" sh -c 'echo 2 >/proc/sys/net/ipv4/conf/all/rp_filter; echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6'
settings="ipv4/conf/all/rp_filter ipv6/conf/all/disable_ipv6 ipv6/conf/all/rp_filter"
before=$(for s in $settings; do sysctl_a "$s"; done | tr '\n' ' ')
socks=$(free_port)
socks_client_config DEBUG "$socks" wg '"udpEnabled": true' >"$dir/quarl-kernel.json" <<CONF
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.wireguard.DeviceConfig",
      "secretKey": "$(cat "$dir/a.key")",
      "endpoint": ["10.66.0.2/32", "fd66::2/128"],
      "peers": [{"publicKey": "$(cat "$dir/b.pub")", "endpoint": "10.97.0.2:51820",
                 "allowedIps": ["0.0.0.0/0", "::/0"]}]}
CONF
head -c $((10 * 1024 * 1024)) /dev/urandom >"$dir/mid.bin"
chmod 644 "$dir/mid.bin"
want=$(sha256sum <"$dir/mid.bin" | cut -d' ' -f1)
kernel_run() { # log name: starts quarl and builds the tunnel with a download; sets quarl_pid
  ip netns exec "$ans" "$quarl" run --config "$dir/quarl-kernel.json" >"$dir/$1" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
  poll_while_alive in_use_a "$socks" "$quarl_pid" || { fail "quarl did not listen: $(tail -20 "$dir/$1")"; return 1; }
  fetch_in_a "kernel kind ($1)" "http://10.66.0.1:8080/mid.bin"
  fetch_in_a "kernel kind over IPv6 ($1)" "http://[fd66::1]:8080/mid.bin"
  wg_link=$(ip -n "$ans" -o link show | awk -F': ' '$2 ~ /^wg[0-9]+$/ { print $2; exit }')
}
tunnel_in_place() { # case name
  [ -n "$wg_link" ] || { fail "$1: no wg interface in A"; return; }
  ip -n "$ans" addr show dev "$wg_link" | grep -q "inet 10.66.0.2/32" ||
    fail "$1: $wg_link has no 10.66.0.2/32"
  ip -n "$ans" addr show dev "$wg_link" | grep -q "inet6 fd66::2/128" ||
    fail "$1: $wg_link has no fd66::2/128"
  [ "$(ip -n "$ans" link show "$wg_link" | grep -o 'mtu [0-9]*')" = "mtu 1420" ] ||
    fail "$1: $wg_link's MTU is not 1420"
  [ "$(ip -n "$ans" -6 rule show | grep -c 'lookup 10230')" -eq 2 ] ||
    fail "$1: not the two IPv6 rules: $(ip -n "$ans" -6 rule show | tr '\n' ';')"
  ip -n "$ans" -6 rule show | grep -q "from fd66::2 lookup 10230" ||
    fail "$1: no rule from fd66::2"
  ip -n "$ans" -6 rule show | grep -q "oif $wg_link lookup 10230" ||
    fail "$1: no rule for oif $wg_link"
  ip -n "$ans" -6 route show table 10230 | grep -q "default dev $wg_link" ||
    fail "$1: table 10230 has no default route through $wg_link"
  [ "$(sysctl_a ipv4/conf/all/rp_filter) $(sysctl_a ipv6/conf/all/disable_ipv6)" = "0 0" ] ||
    fail "$1: rp_filter or disable_ipv6 was not turned off"
}
nothing_left() { # case name
  local left
  left=$(ip -n "$ans" -o link show | awk -F': ' '$2 ~ /^wg[0-9]+$/ { print $2 }')
  [ -z "$left" ] || fail "$1: interface(s) left: $left"
  [ "$(ip -n "$ans" -6 rule show | grep -c 'lookup 10230')" -eq 0 ] ||
    fail "$1: rules left: $(ip -n "$ans" -6 rule show | grep 'lookup 10230' | tr '\n' ';')"
  [ -z "$(ip -n "$ans" -6 route show table 10230 2>/dev/null)" ] || fail "$1: table 10230 not empty"
  after=$(for s in $settings; do sysctl_a "$s"; done | tr '\n' ' ')
  [ "$after" = "$before" ] || fail "$1: settings are '$after', not '$before' as before"
}
# A build that fails half way (an MTU the interface refuses, after the settings were written and
# the interface made) puts everything back.
sed 's/"endpoint": \["10.66.0.2\/32"/"mtu": 1000000, &/' "$dir/quarl-kernel.json" >"$dir/quarl-bad.json"
ip netns exec "$ans" "$quarl" run --config "$dir/quarl-bad.json" >"$dir/quarl-bad.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
if poll_while_alive in_use_a "$socks" "$quarl_pid"; then
  ip netns exec "$ans" curl --silent --max-time 60 -o /dev/null \
    --socks5-hostname "127.0.0.1:$socks" "http://10.66.0.1:8080/mid.bin" &&
    fail "a failed build: the download went through"
  grep -q "failed to create virtual tun interface" "$dir/quarl-bad.log" ||
    fail "a failed build: no build error in the log: $(tail -3 "$dir/quarl-bad.log")"
  echo "a failed build: $(grep -o 'failed to create virtual tun interface[^"]*' "$dir/quarl-bad.log" | head -1)"
  kill -TERM "$quarl_pid"
  wait "$quarl_pid"
  nothing_left "a failed build"
else
  fail "quarl did not listen: $(tail -20 "$dir/quarl-bad.log")"
fi
if kernel_run quarl-kernel.log; then
  tunnel_in_place "kernel kind"
  ip netns exec "$ans" python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" \
    --dns 10.66.0.1:53 --name probe.kivo.test --want 192.0.2.55 --announce port \
    --log "$dir/quarl-kernel.log" 2>"$dir/client.err" ||
    fail "kernel kind: DNS through SOCKS UDP ASSOCIATE: $(cat "$dir/client.err")"
  # The session ended with the client: its socket on the interface goes with it.
  no_dns_socket() { ! ip netns exec "$ans" ss -Huan dst 10.66.0.1:53 | grep -q .; }
  poll_while_alive no_dns_socket "" "$quarl_pid" ||
    fail "kernel kind: the UDP session's socket outlived it: $(ip netns exec "$ans" ss -Huan)"
  kill -TERM "$quarl_pid"
  wait "$quarl_pid" || fail "quarl ended with status $?: $(tail -5 "$dir/quarl-kernel.log")"
  nothing_left "after SIGTERM"
fi
if kernel_run quarl-killed.log; then
  kill -KILL "$quarl_pid"
  wait "$quarl_pid"
  # The interface went with the process; its rules and the settings stay behind until the next.
  [ "$(ip -n "$ans" -6 rule show | grep -c 'lookup 10230')" -eq 2 ] ||
    fail "after SIGKILL: the killed process's rules are not there to be put back"
  [ "$(sysctl_a ipv4/conf/all/rp_filter)" = 0 ] ||
    fail "after SIGKILL: rp_filter is not the killed process's value"
  if kernel_run quarl-next.log; then
    tunnel_in_place "a start after SIGKILL"
    kill -TERM "$quarl_pid"
    wait "$quarl_pid" || fail "quarl ended with status $?: $(tail -5 "$dir/quarl-next.log")"
    nothing_left "after SIGKILL, a new start and SIGTERM"
  fi
fi
echo "kernel kind: settings before and after: $before"

# The tunnel behind another outbound: a chain whose first hop is a SOCKS outbound to dante in A,
# so that the bind's datagrams to the peer go through dante's UDP relay.
danted=$(command -v danted || echo /usr/sbin/danted)
if [ -x "$danted" ]; then
  dante=$(free_port)
  {
    echo "logoutput: $dir/danted.log"
    echo "internal: 127.0.0.1 port = $dante"
    echo "external: 10.97.0.1"
    echo "clientmethod: none"
    echo "socksmethod: none"
    echo "user.privileged: root"
    echo "user.unprivileged: nobody"
    printf 'client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n'
    printf 'socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect udpassociate\n}\n'
    printf 'socks pass {\n  from: 0.0.0.0/0 to: 127.0.0.0/8\n  command: udpreply\n}\n'
  } >"$dir/danted.conf"
  ip netns exec "$ans" "$danted" -f "$dir/danted.conf" -p "$dir/danted.pid" 2>"$dir/danted.err" &
  dante_pid=$!
  pids+=("$dante_pid")
  poll_while_alive in_use_a "$dante" "$dante_pid" || fail "danted did not start: $(cat "$dir/danted.err")"
  socks=$(free_port)
  cat >"$dir/quarl-chain.json" <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $socks,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}
  }]},
  "outbound": {"handlers": [{"chain": {"tag": "wg-via-dante", "handlers": [
    {"tag": "dante", "address": "127.0.0.1", "port": $dante,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"}},
    {"tag": "wg",
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.wireguard.DeviceConfig",
       "secretKey": "$(cat "$dir/a.key")", "endpoint": ["10.66.0.2/32"], "noKernelTun": true,
       "peers": [{"publicKey": "$(cat "$dir/b.pub")", "endpoint": "10.97.0.2:51820",
                  "allowedIps": ["0.0.0.0/0"]}]}}]}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "wg-via-dante"}]},
  "policy": {"connectionIdleTimeout": 600}
}
CONF
  ip netns exec "$ans" "$quarl" run --config "$dir/quarl-chain.json" >"$dir/quarl-chain.log" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
  poll_while_alive in_use_a "$socks" "$quarl_pid" ||
    fail "quarl did not listen: $(tail -20 "$dir/quarl-chain.log")"
  # 10 MB: dante relays each datagram on its own, a few hundred kB/s on a busy machine. Starved of
  # the processor, it drops runs of them; the in-process stack (Debian's lwIP, built without SACK)
  # then recovers through the sender's retransmission timer, which doubles with each lost
  # retransmission until a timestamped round-trip sample resets it: a run of losses can still
  # leave quiet spells of several seconds, so the case waits as long as curl does.
  head -c $((10 * 1024 * 1024)) /dev/urandom >"$dir/mid.bin"
  chmod 644 "$dir/mid.bin"
  want=$(sha256sum <"$dir/mid.bin" | cut -d' ' -f1)
  rm -f "$dir/got.bin"
  start=$(date +%s.%N)
  ip netns exec "$ans" curl --fail --silent --show-error --max-time 600 -o "$dir/got.bin" \
    --socks5-hostname "127.0.0.1:$socks" "http://10.66.0.1:8080/mid.bin" 2>"$dir/curl.err"
  rc=$?
  secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  check_got "behind dante" quarl-chain.log
  kill -TERM "$quarl_pid"
  wait "$quarl_pid"
else
  echo "SKIP (case): danted is not installed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
