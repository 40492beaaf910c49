#!/usr/bin/env bash
# Prints the throughput of one iperf3 stream (-t 10, the download direction) and the CPU time per
# GB of the client and server processes through four pairs on loopback: our client to our server,
# the Go client to our server, our client to the Go server, and the Go client to the Go server.
# Then the resident memory each idle connection adds to our server and to the Go server, with
# HYSTERIA2_BENCH_CONNS (1,000 by default) connections held open by the Go client.
# Figures only; nothing is asserted.
#
#   hysteria2_server_bench.sh QUARL [SECONDS]
set -uo pipefail
quarl=$1
secs=${2:-10}
here=$(dirname "$0")
. "$here/lib.sh"
. "$here/../peers/hysteria2/peer.sh"

command -v iperf3 >/dev/null || skip "iperf3 is not installed"
hysteria2_build || exit 1
hysteria2_make_cert || exit 1
password=kivo-hy2-bench
stop() { kill "$@" 2>/dev/null; wait "$@" 2>/dev/null; }
# CPU seconds (user and system) a process has used so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

iperf_port=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >"$dir/iperf-server.log" 2>&1 &
pids+=("$!")
hysteria2_wait_tcp_listening "$iperf_port" "$!" || skip "iperf3 did not start"

our_server() { # port
  cat >"$dir/b.json" <<CONF
{
  "log": {"logLevel": "WARN", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "hy2-in", "address": "127.0.0.1", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ServerConfig",
                 "users": [{"id": "bench", "secret": "$password"}],
                 "tlsConfig": {"certificates": [{"certificateFilepath": "$hysteria2_cert",
                                                 "keyFilepath": "$hysteria2_key"}]}}
  }]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "direct"}]}
}
CONF
  "$quarl" run --config "$dir/b.json" >"$dir/b.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_udp_bound "$1" "$server_pid"
}

our_client() { # server port; sets fwd and client_pid
  fwd=$(free_port)
  cat >"$dir/a.json" <<CONF
{
  "log": {"logLevel": "WARN", "consoleWriter": true},
  "inboundManager": {"handlers": [{"tag": "fwd", "address": "127.0.0.1", "port": $fwd,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                 "address": "127.0.0.1", "port": $iperf_port, "networks": ["TCP"]}}]},
  "outbound": {"handlers": [{"outbound": {"tag": "hy2", "address": "127.0.0.1", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ClientConfig",
                 "tlsConfig": {"serverName": "localhost",
                               "rootCas": ["$(base64 -w0 <"$hysteria2_cert")"]},
                 "auth": "$password"}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "hy2"}]}
}
CONF
  "$quarl" run --config "$dir/a.json" >"$dir/a.log" 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
  hysteria2_wait_tcp_listening "$fwd" "$client_pid"
}

go_client() { # server port
  hysteria2_start_client goclient "$password" "$1" -tcp "127.0.0.1:0=127.0.0.1:$iperf_port" || return 1
  client_pid=$peer_pid
  fwd=$(awk '/^tcp /{print $2; exit}' "$dir/goclient.out")
}

measure() { # name
  local c0 s0 c1 s1 bps gb
  c0=$(cpu "$client_pid")
  s0=$(cpu "$server_pid")
  iperf3 -c 127.0.0.1 -p "$fwd" -t "$secs" -R -J >"$dir/iperf.json" 2>"$dir/iperf.err" ||
    { echo "$1: iperf3 failed: $(tail -3 "$dir/iperf.err")"; return; }
  c1=$(cpu "$client_pid")
  s1=$(cpu "$server_pid")
  bps=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' "$dir/iperf.json")
  gb=$(awk -v b="$bps" -v t="$secs" 'BEGIN { printf "%.3f", b * t / 8 / 1e9 }')
  awk -v n="$1" -v b="$bps" -v gb="$gb" -v c="$(awk -v a="$c0" -v b="$c1" 'BEGIN{print b-a}')" \
    -v s="$(awk -v a="$s0" -v b="$s1" 'BEGIN{print b-a}')" \
    'BEGIN { printf "%-22s %8.1f Mbit/s  client %.2f s/GB  server %.2f s/GB\n", n, b / 1e6, c / gb, s / gb }'
}

port=$(free_port)
if our_server "$port"; then
  our_client "$port" && { measure "our -> our"; stop "$client_pid"; }
  go_client "$port" && { measure "go -> our"; stop "$client_pid"; }
  stop "$server_pid"
fi
if hysteria2_start_server goserver "$password"; then
  server_pid=$peer_pid
  our_client "$peer_port" && { measure "our -> go"; stop "$client_pid"; }
  go_client "$peer_port" && { measure "go -> go"; stop "$client_pid"; }
  stop "$server_pid"
fi

# Resident memory (kB) of process $1.
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
held() { grep -q '^held ' "$1"; }
# The Go client holds `conns` idle connections to the server on port $1 (process `server_pid`);
# prints the server's resident memory before and after, and the difference per connection.
idle_memory() { # name, port
  local before after hold_pid
  ulimit -n $((conns + 256)) 2>/dev/null
  before=$(rss "$server_pid")
  rm -f "$dir/hold.out" "$dir/hold.in"
  mkfifo "$dir/hold.in"
  "$hysteria2_client" -server "127.0.0.1:$2" -ca "$hysteria2_cert" -sni localhost \
    -password "$password" -hold "$conns" <"$dir/hold.in" >"$dir/hold.out" 2>"$dir/hold.err" &
  hold_pid=$!
  pids+=("$hold_pid")
  exec 7>"$dir/hold.in"  # the client holds its connections until this end closes
  local until=$((SECONDS + 300))
  while ! held "$dir/hold.out" && kill -0 "$hold_pid" 2>/dev/null && [ "$SECONDS" -lt "$until" ]; do
    sleep 0.1
  done
  if held "$dir/hold.out"; then
    after=$(rss "$server_pid")
    awk -v n="$1" -v c="$conns" -v a="$before" -v b="$after" \
      'BEGIN { printf "%-22s %d idle connections: RSS %d -> %d kB, %.1f kB per connection\n", n, c, a, b, (b - a) / c }'
  else
    echo "$1: the connections were not held: $(tail -3 "$dir/hold.err")"
  fi
  exec 7>&-
  stop "$hold_pid"
}
conns=${HYSTERIA2_BENCH_CONNS:-1000}
port=$(free_port)
if our_server "$port"; then
  idle_memory "our server" "$port"
  stop "$server_pid"
fi
if hysteria2_start_server goserver-idle "$password" -idle-timeout 60s; then
  server_pid=$peer_pid
  idle_memory "go server" "$peer_port"
  stop "$server_pid"
fi
exit 0
