# Shared by the end-to-end tests of the stream transports (sourced after lib.sh): quarl A (a SOCKS
# inbound and a TCP port-forward, a SOCKS outbound over the transport) and quarl B (a SOCKS inbound
# on the transport, the direct outbound), and a download through them checked against the served
# file. Callers set `quarl`, `web` and `want` (lib.sh's start_web).

# Whether a TCP socket listens on 127.0.0.1:PORT, read from /proc: a probe connection would open a
# flow through the inbound (a WebSocket stream does not pass a half close on, so an idle target
# such as iperf3's server would wait on the probe's flow).
tcp_listening() {
  awk -v p="$(printf '0100007F:%04X' "$1")" '$2 == p && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp
}
wait_tcp_listening() { poll_while_alive tcp_listening "$1" "$2"; }
# Up to three rounds of wait_tcp_listening while PID lives: a front end's start on a busy machine
# can outlast one.
wait_tcp_up() { # port pid
  for _ in 1 2 3; do
    wait_tcp_listening "$1" "$2" && return 0
    kill -0 "$2" 2>/dev/null || return 1
  done
  return 1
}

start_b() { # port transport-json log
  cat >"$dir/b.json" <<CONF
{
  "log": {"logLevel": "WARN", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "socks-t", "address": "127.0.0.1", "port": $1, "transport": $2,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}
  ]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]}
}
CONF
  "$quarl" run --config "$dir/b.json" >"$3" 2>&1 &
  b_pid=$!
  pids+=("$b_pid")
  wait_tcp_listening "$1" "$b_pid"
}

# A port picked from the registry can still be taken between the pick and A's bind by a program
# that does not use it (another test's listener or a connection's local port). A then gets a new
# pair, up to twice, written back into the caller's `socks` and `fwd`, which every caller passes.
start_a() { # socks-port fwd-port server-port transport-json log [fwd-target-port]
  local try
  for try in 1 2 3; do
    start_a_once "$@" && return 0
    grep -qi "address already in use" "$5" 2>/dev/null || return 1
    stop "$a_pid"
    socks=$(free_port)
    fwd=$(free_port)
    set -- "$socks" "$fwd" "${@:3}"
  done
  return 1
}
start_a_once() {
  cat >"$dir/a.json" <<CONF
{
  "log": {"logLevel": "WARN", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "socks-in", "address": "127.0.0.1", "port": $1,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}},
    {"tag": "fwd-in", "address": "127.0.0.1", "port": $2,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": ${6:-$web}, "networks": ["TCP"]}}
  ]},
  "outbound": {"handlers": [{"outbound": {
    "tag": "over", "address": "127.0.0.1", "port": $3, "transport": $4,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"}
  }}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "over"}]}
}
CONF
  "$quarl" run --config "$dir/a.json" >"$5" 2>&1 &
  a_pid=$!
  pids+=("$a_pid")
  wait_tcp_listening "$1" "$a_pid" && wait_tcp_listening "$2" "$a_pid"
}

stop() { # pid
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# Streams the download into sha256sum: a second copy of a large file needs no disk.
check_download() { # name curl-args...
  local name=$1 got start end
  shift
  start=$(date +%s.%N)
  got=$(set -o pipefail
    curl --fail --silent --show-error --max-time 900 -o - "$@" 2>"$dir/curl.err" |
      sha256sum | cut -d' ' -f1) || { fail "$name: curl failed: $(cat "$dir/curl.err")"; return 1; }
  end=$(date +%s.%N)
  [ "$got" = "$want" ] || { fail "$name: the download differs from the served file"; return 1; }
  echo "ok: $name in $(awk -v s="$start" -v e="$end" 'BEGIN{printf "%.2f", e-s}') s"
}

# One case of a transport's table: B listening on B-PORT, A dialling SERVER-PORT (B's port, or a
# front end's in front of it), then the file through A's SOCKS port and through its port-forward.
pair_case() { # name b-port server-port b-transport a-transport
  local name=$1 socks fwd
  if ! start_b "$2" "$4" "$dir/b-$name.log"; then
    fail "$name: B did not listen: $(tail -5 "$dir/b-$name.log")"
    return 1
  fi
  socks=$(free_port)
  fwd=$(free_port)
  if ! start_a "$socks" "$fwd" "$3" "$5" "$dir/a-$name.log"; then
    fail "$name: A did not listen: $(tail -5 "$dir/a-$name.log")"
    stop "$b_pid"
    return 1
  fi
  check_download "$name (SOCKS)" --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/big.bin" ||
    echo "A: $(tail -5 "$dir/a-$name.log"); B: $(tail -5 "$dir/b-$name.log")"
  check_download "$name (port-forward)" -H "Host: 127.0.0.1" "http://127.0.0.1:$fwd/big.bin"
  stop "$a_pid"
  stop "$b_pid"
}
