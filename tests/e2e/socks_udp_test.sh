#!/usr/bin/env bash
# quarl as a local SOCKS 5 proxy with UDP ASSOCIATE, its direct outbound reaching unbound, all on
# loopback: DNS queries of our own client (tests/e2e/socks5_udp_dns.py) arrive and their answers
# come back, whether the client announces its UDP address or 0.0.0.0:0; datagrams from any socket
# but the one that opened the association are not relayed, nor are that socket's once the
# association's control connection has closed.
set -uo pipefail
quarl=$1
here=$(dirname "$0")
. "$here/lib.sh"

command -v python3 >/dev/null || skip "python3 is not installed"

start_dns

config() {  # socks port
  cat <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig",
                 "udpEnabled": true}
  }]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "direct"}]}
}
CONF
}

socks=$(free_port)
config "$socks" >"$dir/quarl.json"
"$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
if ! wait_listening "$socks" "$quarl_pid"; then
  echo "FAIL: quarl did not listen: $(tail -20 "$dir/quarl.log")"
  exit 1
fi

# name | expected answer | what the client announces | extra client option ("-": none)
cases=(
  "probe.kivo.test 192.0.2.55 port -"
  "probe.kivo.test 192.0.2.55 zero -"
  "absent.kivo.test NXDOMAIN port -"
  "probe.kivo.test 192.0.2.55 port --strangers"
  "probe.kivo.test 192.0.2.55 zero --strangers"
  "probe.kivo.test 192.0.2.55 port --closed"
  "probe.kivo.test 192.0.2.55 zero --closed"
)
for c in "${cases[@]}"; do
  read -r name want announce extra <<<"$c"
  args=(--proxy "127.0.0.1:$socks" --dns "127.0.0.1:$dns" --name "$name" --want "$want"
    --announce "$announce" --log "$dir/quarl.log")
  [ "$extra" = "-" ] || args+=("$extra")
  python3 "$here/socks5_udp_dns.py" "${args[@]}" 2>"$dir/client.err" ||
    fail "$c: $(cat "$dir/client.err"); $(tail -5 "$dir/quarl.log")"
done

kill -TERM "$quarl_pid"
wait "$quarl_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "quarl ended with status $rc: $(tail -5 "$dir/quarl.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
