#!/usr/bin/env bash
# haproxy in front of a quarl SOCKS inbound that accepts the PROXY protocol, nginx behind it, all on
# loopback: curl connects to haproxy from a loopback address and port of its own, haproxy announces
# them in a version 1 or version 2 header, and quarl's session holds them as its source (its DEBUG
# "flow info" line names the source). A client that reaches quarl without a header is refused.
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
[ -x "$haproxy" ] || skip "haproxy is not installed (scripts/setup installs it)"
command -v curl >/dev/null || skip "curl is not installed"

start_web

socks=$(free_port)
cat >"$dir/quarl.json" <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $socks,
    "transport": {"socket": {"acceptProxyProtocol": true}},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}
  }]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "direct"}]}
}
CONF
"$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
if ! wait_listening "$socks" "$quarl_pid"; then
  echo "FAIL: quarl did not listen: $(tail -20 "$dir/quarl.log")"
  exit 1
fi

haproxy_pid=""
start_haproxy() {  # options of haproxy's server line
  front=$(free_port)
  cat >"$dir/haproxy.cfg" <<CONF
defaults
  mode tcp
  timeout connect 10s
  timeout client 120s
  timeout server 120s
frontend socks
  bind 127.0.0.1:$front
  default_backend quarl
backend quarl
  server quarl 127.0.0.1:$socks $*
CONF
  "$haproxy" -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
  haproxy_pid=$!
  pids+=("$haproxy_pid")
  wait_listening "$front" "$haproxy_pid"
}
stop_haproxy() {
  [ -n "$haproxy_pid" ] || return 0
  kill "$haproxy_pid" 2>/dev/null
  wait "$haproxy_pid" 2>/dev/null
  haproxy_pid=""
}

# haproxy's server line options ("direct": no haproxy, curl reaches quarl itself; "-": haproxy
# without a header) | the client's address | expected: ok (the file arrives whole and the session's
# source is the client's address and port) or fail (curl fails and no session has that source)
cases=(
  "send-proxy 127.0.0.7 ok"
  "send-proxy-v2 127.0.0.8 ok"
  "- 127.0.0.9 fail"
  "direct 127.0.0.10 fail"
)
for c in "${cases[@]}"; do
  read -r option client expect <<<"$c"
  if [ "$option" = direct ]; then
    port=$socks
  else
    opts=$option
    [ "$opts" = "-" ] && opts=""
    if ! start_haproxy "$opts"; then
      fail "$c: haproxy did not start: $(cat "$dir/haproxy.log")"
      continue
    fi
    port=$front
  fi
  # A source port of the test's choosing, so that the session's source is recognisable whole.
  local_port=$(free_port)
  rm -f "$dir/got.bin"
  curl --fail --silent --show-error --max-time 120 -o "$dir/got.bin" \
    --interface "$client" --local-port "$local_port" \
    --socks5 "127.0.0.1:$port" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err"
  rc=$?
  stop_haproxy
  source_logged=no
  grep -E "flow info .*src=$client:$local_port( |\$)" "$dir/quarl.log" >/dev/null && source_logged=yes
  if [ "$expect" = ok ]; then
    if [ "$rc" -ne 0 ]; then
      fail "$c: curl failed ($rc): $(cat "$dir/curl.err"); $(tail -5 "$dir/quarl.log")"
    elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
      fail "$c: the download differs from the served file"
    fi
    [ "$source_logged" = yes ] ||
      fail "$c: no session with the source $client:$local_port:" \
        "$(grep "flow info" "$dir/quarl.log" | tail -3)"
  else
    [ "$rc" -ne 0 ] || fail "$c: curl succeeded"
    [ "$source_logged" = no ] || fail "$c: a session has the source $client:$local_port"
  fi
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
