#!/usr/bin/env bash
# quarl as a local SOCKS proxy between curl and nginx, all on loopback: downloads through SOCKS 5
# with remote and local name resolution and SOCKS 4a, with and without a password, a refused
# password, a blocked domain and a rule that only the sniffed host name of a by-IP client meets.
#
#   socks_proxy_test.sh QUARL EXAMPLE_CONFIG     the executable
#   socks_proxy_test.sh --so DRIVER QUARL_SO     the shared library, through a C driver
set -uo pipefail
if [ "$1" = --so ]; then
  mode=so
  driver=$2
  library=$3
else
  mode=exe
  quarl=$1
  example=$2
fi
. "$(dirname "$0")/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"

wait_gone() {
  for _ in $(seq 1 1000); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.01
  done
  return 1
}

# ---- the web server ----
start_web

if [ "$mode" = so ]; then
  "$driver" "$library" "$(free_port)" "$web" "$want"
  exit $?
fi

# ---- the configurations ----
# The example as written, on a port of the test's choosing.
example_config() { sed "s/\"port\": 1080/\"port\": $1/" "$example" >"$2"; }

# The example at DEBUG level, whose "flow session end" lines carry the session's byte counts.
debug_config() {
  sed -e "s/\"port\": 1080/\"port\": $1/" -e 's/"logLevel": "INFO"/"logLevel": "DEBUG"/' \
    "$example" >"$2"
}

# The example's SOCKS inbound with a password.
password_config() {
  cat >"$2" <<CONF
{
  "log": {"logLevel": "INFO", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $1,
    "protocol": {
      "@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig",
      "authType": "PASSWORD",
      "accounts": [{"id": "alice", "secret": "wonder land"}]
    }
  }]},
  "dispatcher": {"sniff": true}
}
CONF
}

# Only local sites reached by name pass; a by-IP client passes only on its sniffed host name.
sniff_config() {
  cat >"$2" <<CONF
{
  "log": {"logLevel": "INFO", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}
  }]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "router": {"rules": [
    {"ruleName": "local sites by name",
     "geoDomains": [{"type": "RootDomain", "value": "localhost"}], "outboundTag": "direct"},
    {"ruleName": "nothing else", "matchAll": true}
  ]}
}
CONF
}

# ---- the cases ----
# config | curl proxy option | proxy credentials ("-": none) | URL host | Host header ("-": the
# URL's) | expected: ok (the file arrives whole) or fail (curl fails)
cases=(
  "example --socks5-hostname - 127.0.0.1 - ok"
  "example --socks5 - 127.0.0.1 - ok"
  "example --socks4a - 127.0.0.1 - ok"
  "example --socks5 - files.localhost - ok"
  "example --socks5-hostname - ads.example - fail"
  "example --socks4a - www.ads.example - fail"
  "example --socks5 - 127.0.0.1 ads.example fail"
  "password --socks5-hostname alice:wonder%20land 127.0.0.1 - ok"
  "password --socks5 alice:wonder%20land 127.0.0.1 - ok"
  "password --socks5 alice:wonderland 127.0.0.1 - fail"
  "password --socks5 bob:wonder%20land 127.0.0.1 - fail"
  "password --socks5-hostname - 127.0.0.1 - fail"
  "password --socks4a - 127.0.0.1 - fail"
  "sniff --socks5 - files.localhost - ok"
  "sniff --socks5 - 127.0.0.1 files.localhost ok"
  "sniff --socks5 - 127.0.0.1 - fail"
  "sniff --socks5-hostname - localhost - ok"
  "debug --socks5 - 127.0.0.1 - ok"
)

current=""
quarl_pid=""
proxy=""
stop_quarl() {
  [ -n "$quarl_pid" ] || return 0
  kill -TERM "$quarl_pid"
  if ! wait_gone "$quarl_pid"; then
    fail "$current: quarl did not end on SIGTERM"
    kill -KILL "$quarl_pid"
  fi
  wait "$quarl_pid"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "$current: quarl ended with status $rc: $(tail -5 "$dir/$current.log")"
  quarl_pid=""
}
start_quarl() {
  stop_quarl
  current=$1
  proxy=$(free_port)
  "${1}_config" "$proxy" "$dir/$1.json"
  "$quarl" run --config "$dir/$1.json" >"$dir/$1.log" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
  if ! wait_listening "$proxy" "$quarl_pid"; then
    fail "$1: quarl did not listen: $(tail -20 "$dir/$1.log")"
    return 1
  fi
}

for c in "${cases[@]}"; do
  read -r config option creds host header expect <<<"$c"
  if [ "$config" != "$current" ]; then start_quarl "$config" || continue; fi
  args=(--fail --silent --show-error --max-time 120 -o "$dir/got.bin")
  if [ "$creds" = "-" ]; then
    args+=("$option" "127.0.0.1:$proxy")
  else
    args+=("$option" "$creds@127.0.0.1:$proxy")
  fi
  [ "$header" = "-" ] || args+=(-H "Host: $header")
  rm -f "$dir/got.bin"
  curl "${args[@]}" "http://$host:$web/big.bin" 2>"$dir/curl.err"
  rc=$?
  if [ "$expect" = ok ]; then
    if [ "$rc" -ne 0 ]; then
      fail "$c: curl failed ($rc): $(cat "$dir/curl.err")"
    elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
      fail "$c: the download differs from the served file"
    fi
  elif [ "$rc" -eq 0 ]; then
    fail "$c: curl succeeded"
  fi
done
stop_quarl

# The one session of the debug run counted the request up and the whole response down.
size=$(stat -c %s "$dir/big.bin")
ends=$(grep -a "flow session end" "$dir/debug.log")
if [ "$(wc -l <<<"$ends")" -ne 1 ]; then
  fail "debug: expected one \"flow session end\" line, got: $ends"
else
  up=$(sed -n 's/.* up=\([0-9]*\).*/\1/p' <<<"$ends")
  down=$(sed -n 's/.* down=\([0-9]*\).*/\1/p' <<<"$ends")
  # The response is the file behind headers of well under 4 KiB; the request is headers only.
  if [ -z "$up" ] || [ "$up" -eq 0 ] || [ "$up" -ge 4096 ]; then
    fail "debug: up counter $up for one request: $ends"
  fi
  if [ -z "$down" ] || [ "$down" -lt "$size" ] || [ "$down" -ge $((size + 4096)) ]; then
    fail "debug: down counter $down for a response of $size bytes of body: $ends"
  fi
fi

# The password never reaches the log.
grep -q "wonder land" "$dir/password.log" && fail "the SOCKS password was logged"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
