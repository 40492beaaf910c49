#!/usr/bin/env bash
# End-to-end: quarl in TUN mode as a real process in a client namespace, with a peer namespace
# holding unbound behind the TUN's routes. The process sees a resolver file and a state folder of
# the test's own (bind mounts in a private mount namespace), so the host's are never touched.
#   - kdig to unbound in the peer namespace goes through the TUN as a UDP session and gets
#     unbound's own answer;
#   - after SIGKILL the device and its routes are gone and the resolver file still points at the
#     TUN, with the undo record left behind;
#   - a new start puts the old file back before it changes it again, and a normal stop leaves the
#     file as it was before the first start, with no record.
# Usage: tun_restart_test.sh QUARL
set -u
quarl=$1
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] || skip "network namespaces need root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for tool in ip unshare mount kdig; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
unbound=$(command -v unbound || echo /usr/sbin/unbound)
[ -x "$unbound" ] || skip "unbound is not installed"

# Not `c` and `p`: lib.sh's cleanup loops over `p`.
cns=kvtr-c-$$
pns=kvtr-p-$$
ip netns add "$cns" 2>/dev/null || skip "cannot create network namespaces here"
ip netns add "$pns"
netns_cleanup() {
  cleanup
  ip netns del "$cns" 2>/dev/null
  ip netns del "$pns" 2>/dev/null
}
trap netns_cleanup EXIT
ip link add up0 netns "$cns" type veth peer name down0 netns "$pns"
ip -n "$cns" addr add 10.98.0.1/30 dev up0
ip -n "$pns" addr add 10.98.0.2/30 dev down0
ip -n "$pns" addr add 10.99.0.2/32 dev lo
for ns in "$cns" "$pns"; do
  ip -n "$ns" link set lo up
done
ip -n "$cns" link set up0 up
ip -n "$pns" link set down0 up
ip -n "$cns" route add default via 10.98.0.2 dev up0
ip -n "$pns" route add 172.19.0.0/30 via 10.98.0.1 dev down0

# unbound in the peer namespace, answering for its own zone.
unbound_conf 0.0.0.0/0 "interface: 10.99.0.2@53" >"$dir/unbound.conf"
ip netns exec "$pns" "$unbound" -d -c "$dir/unbound.conf" >"$dir/unbound.out" 2>&1 &
unbound_pid=$!
pids+=("$unbound_pid")
unbound_bound() { ip netns exec "$pns" ss -Hlun 2>/dev/null | grep -q "10.99.0.2:53 "; }
poll_while_alive unbound_bound "" "$unbound_pid" || skip "unbound did not start: $(cat "$dir/unbound.out")"

before="nameserver 192.0.2.53"
echo "$before" >"$dir/resolv.conf"
mkdir -p "$dir/varlib"
cat >"$dir/quarl.json" <<JSON
{
  "log": { "logLevel": "DEBUG", "filePath": "$dir/core.log" },
  "defaultNicMonitor": true,
  "dialerFactory": { "shouldBindDevice": true },
  "tun": {
    "tag": "tun",
    "device": {
      "name": "kvtun0",
      "cidr4": "172.19.0.1/30",
      "dns4": ["172.19.0.2"],
      "routes4": ["10.99.0.0/24"]
    }
  }
}
JSON

# quarl in the client namespace, seeing the test's resolver file and state folder.
start_tun_quarl() {
  ip netns exec "$cns" unshare -m --propagation private /bin/sh -c '
    mount --bind "$1/resolv.conf" /etc/resolv.conf &&
    mount --bind "$1/varlib" /var/lib &&
    exec "$2" run --config "$1/quarl.json"' sh "$dir" "$quarl" >>"$dir/quarl.out" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
}
tun_up() { ip -n "$cns" route show 2>/dev/null | grep -q "10.99.0.0/24 dev kvtun0"; }
points_at_tun() { grep -qx "nameserver 172.19.0.2" "$dir/resolv.conf"; }
tun_ready() { tun_up && points_at_tun; }
record="$dir/varlib/quarl/tun-dns-restore.json"

start_tun_quarl
poll_while_alive tun_ready "" "$quarl_pid" ||
  { fail "the TUN did not come up: $(tail -20 "$dir/quarl.out" "$dir/core.log" 2>/dev/null)"; exit 1; }
[ -f "$record" ] || fail "no undo record while the TUN is up"

# A UDP session through the TUN to unbound in the peer namespace.
answer=$(ip netns exec "$cns" kdig @10.99.0.2 +timeout=5 +retry=1 +short probe.kivo.test A 2>&1)
[ "$answer" = "192.0.2.55" ] || fail "kdig through the TUN got: $answer"
grep -q "10.99.0.2:53" "$dir/core.log" || fail "the core log shows no flow to 10.99.0.2:53"

# A crash: the kernel removes the device and its routes; the resolver change and its record stay.
kill -KILL "$quarl_pid"
wait "$quarl_pid" 2>/dev/null
! ip -n "$cns" link show kvtun0 >/dev/null 2>&1 || fail "kvtun0 is still there after SIGKILL"
! ip -n "$cns" route show | grep -q kvtun0 || fail "routes to kvtun0 remain after SIGKILL"
points_at_tun || fail "the resolver file changed at SIGKILL: $(cat "$dir/resolv.conf")"
[ -f "$record" ] || fail "the undo record is gone after SIGKILL"

# The next start finds the record and puts the file back first (the log says so), then points
# the file at the TUN again.
: >"$dir/core.log"
start_tun_quarl
poll_while_alive tun_ready "" "$quarl_pid" ||
  { fail "the TUN did not come up again: $(tail -20 "$dir/quarl.out" "$dir/core.log")"; exit 1; }
grep -q "a DNS change of an earlier run was not undone; restoring it first" "$dir/core.log" ||
  fail "the new start did not restore the left-over change first"
answer=$(ip netns exec "$cns" kdig @10.99.0.2 +timeout=5 +retry=1 +short probe.kivo.test A 2>&1)
[ "$answer" = "192.0.2.55" ] || fail "kdig after the restart got: $answer"

# A normal stop puts everything back.
kill -TERM "$quarl_pid"
wait "$quarl_pid" 2>/dev/null
[ "$(cat "$dir/resolv.conf")" = "$before" ] ||
  fail "the resolver file after the stop: $(cat "$dir/resolv.conf")"
[ ! -f "$record" ] || fail "the undo record remains after the stop"
! ip -n "$cns" route show | grep -q kvtun0 || fail "routes to kvtun0 remain after the stop"

[ "$failures" = 0 ] && echo "PASS" || { tail -30 "$dir/core.log"; exit 1; }
