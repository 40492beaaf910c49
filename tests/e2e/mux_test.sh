#!/usr/bin/env bash
# Mux.Cool between two quarl cores, all on loopback: curl → core A's SOCKS inbound → A's SOCKS
# outbound with mux (at most 8 sub-sessions per connection) → core B's SOCKS inbound, whose
# dispatcher serves the Mux.Cool stream and dispatches each sub-session to its direct outbound →
# nginx. 50 parallel downloads (KIVO_E2E_BYTES bytes each, 8 MB unless set) all arrive whole, and
# while they run A holds at most 7 connections to B (50 flows / 8 per connection); B's log shows
# the streams it served.
#
#   mux_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v ss >/dev/null || skip "ss is not installed (iproute2)"

export KIVO_E2E_BYTES=${KIVO_E2E_BYTES:-$((8 * 1024 * 1024))}
start_web
flows=50

a_socks=$(free_port)
b_socks=$(free_port)
while [ "$b_socks" = "$a_socks" ]; do b_socks=$(free_port); done

cat >"$dir/b.json" <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $b_socks,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}
  }]},
  "outbound": {"handlers": [{"outbound": {
    "tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}
  }}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "direct"}]}
}
CONF
cat >"$dir/a.json" <<CONF
{
  "log": {"logLevel": "INFO", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $a_socks,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}
  }]},
  "outbound": {"handlers": [{"outbound": {
    "tag": "to-b", "address": "127.0.0.1", "port": $b_socks,
    "enableMux": true, "muxConfig": {"maxConcurrency": 8, "maxConnection": 128},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"}
  }}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "to-b"}]}
}
CONF

"$quarl" run --config "$dir/b.json" >"$dir/b.log" 2>&1 &
b_pid=$!
pids+=("$b_pid")
wait_listening "$b_socks" "$b_pid" || { fail "core B did not listen: $(tail -20 "$dir/b.log")"; exit 1; }
"$quarl" run --config "$dir/a.json" >"$dir/a.log" 2>&1 &
a_pid=$!
pids+=("$a_pid")
wait_listening "$a_socks" "$a_pid" || { fail "core A did not listen: $(tail -20 "$dir/a.log")"; exit 1; }

# A's connections to B, counted by the kernel (B's side of each has B's port as source).
a_to_b() { ss -tnH state established "( dport = :$b_socks )" | wc -l; }

curl_pids=()
for i in $(seq 1 "$flows"); do
  curl --fail --silent --show-error --max-time 240 --socks5-hostname "127.0.0.1:$a_socks" \
    -o "$dir/got-$i.bin" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl-$i.err" &
  curl_pids+=("$!")
done
# Sampled while the downloads run; each round asks the kernel once.
most=0
running=$flows
while [ "$running" -gt 0 ]; do
  n=$(a_to_b)
  [ "$n" -gt "$most" ] && most=$n
  running=0
  for p in "${curl_pids[@]}"; do kill -0 "$p" 2>/dev/null && running=$((running + 1)); done
  sleep 0.05
done
ok=0
for i in $(seq 1 "$flows"); do
  wait "${curl_pids[$((i - 1))]}"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "download $i: curl failed ($rc): $(cat "$dir/curl-$i.err")"
  elif [ "$(sha256sum <"$dir/got-$i.bin" | cut -d' ' -f1)" != "$want" ]; then
    fail "download $i differs from the served file"
  else
    ok=$((ok + 1))
  fi
  rm -f "$dir/got-$i.bin"
done
echo "$ok of $flows downloads whole; at most $most connections from A to B"
[ "$most" -ge 1 ] || fail "no connection from A to B was seen"
[ "$most" -le 7 ] || fail "A held $most connections to B, more than 7"

kill -TERM "$a_pid" "$b_pid"
wait "$a_pid"
a_status=$?
wait "$b_pid"
b_status=$?
[ "$a_status" -eq 0 ] || fail "core A ended with status $a_status: $(tail -5 "$dir/a.log")"
[ "$b_status" -eq 0 ] || fail "core B ended with status $b_status: $(tail -5 "$dir/b.log")"
grep -q "MuxServer started" "$dir/b.log" || fail "core B served no Mux.Cool stream"
[ "$(grep -c 'new mux session' "$dir/b.log")" -ge "$flows" ] ||
  fail "core B opened fewer than $flows sub-sessions: $(grep -c 'new mux session' "$dir/b.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all checks passed"
