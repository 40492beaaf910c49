#!/usr/bin/env bash
# The XHTTP transport between two quarl processes, all on loopback: curl → A (SOCKS inbound,
# port-forward inbound) → SOCKS over XHTTP → B (SOCKS inbound on XHTTP) → nginx. Each mode
# (stream-one, stream-up, packet-up) over HTTP/2 with TLS, then, where B serves HTTP/1.1, over
# HTTP/1.1 in the clear and over TLS with ALPN "http/1.1"; and with downloadSettings sending the
# download to a second address of B. Each case downloads a file (KIVO_E2E_XHTTP_BYTES, 64 MiB by
# default) through SOCKS and through the port-forward and checks its sha256; iperf3 runs through the
# port-forward, both ways, in each mode and HTTP version.
#
#   xhttp_transport_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

if [ -n "${KIVO_EMULATED:-}" ] && [ "${KIVO_EMULATED}" != 0 ]; then
  skip "end-to-end through quarl: native only"
fi
command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"

KIVO_E2E_BYTES=${KIVO_E2E_XHTTP_BYTES:-$((64 * 1024 * 1024))} start_web
make_pki

# The transport of one side. security: none, tls (ALPN default: HTTP/2) or h1tls (ALPN http/1.1
# only); extra: more fields of the XHTTP settings.
transport_json() { # side(client|server) mode security [extra]
  local side=$1 mode=$2 security=$3 extra=${4:-} sec="" alpn=""
  [ "$security" = h1tls ] && alpn=', "nextProtocol": ["http/1.1"]'
  if [ "$security" != none ]; then
    if [ "$side" = client ]; then
      sec=', "tls": {"serverName": "proxy.test", "disableSystemRoot": true, "rootCas": ["'$ca_b64'"]'$alpn'}'
    else
      sec=', "tls": {"certificates": [{"certificateFilepath": "'$dir/server.pem'", "keyFilepath": "'$dir/server.key'"}]}'
    fi
  fi
  [ "$side" = server ] && mode=""
  echo "{\"splithttp\": {\"host\": \"proxy.test\", \"path\": \"/xh\", \"mode\": \"$mode\"$extra}$sec}"
}

. "$(dirname "$0")/pair.sh"

# Whether B's XHTTP listener answers HTTP/1.1 (a 404 for a wrong path; HTTP/2 only gives 505).
b_speaks_h1() { # port
  local got
  got=$(curl --silent --max-time 10 --http1.1 -o /dev/null -w '%{http_code}' \
    -H "Host: proxy.test" "http://127.0.0.1:$1/nothing")
  [ "$got" = 404 ]
}

modes=(stream-one stream-up packet-up)

# ---- HTTP/2 over TLS ----
for mode in "${modes[@]}"; do
  b=$(free_port)
  pair_case "h2-tls-$mode" "$b" "$b" "$(transport_json server "$mode" tls)" \
    "$(transport_json client "$mode" tls)"
done

# ---- iperf3 through the port-forward of A ----
ip_pid=""
if command -v iperf3 >/dev/null; then
  ip=$(free_port)
  iperf3 -s -B 127.0.0.1 -p "$ip" >"$dir/iperf-s.log" 2>&1 &
  ip_pid=$!
  pids+=("$ip_pid")
  wait_tcp_listening "$ip" "$ip_pid"
else
  echo "iperf3 is not installed: its cases are left out (scripts/setup installs it)"
fi

# Whether the iperf3 server holds no connection of an earlier test.
iperf_idle() { [ -z "$(ss -Htn state connected exclude time-wait "( sport = :$ip )" 2>/dev/null)" ]; }

# Up (A to B: the uploads) and reversed (the download) in one mode.
iperf_case() { # label mode security
  [ -n "$ip_pid" ] || return 0
  local b socks fwd out dir_flag
  b=$(free_port)
  socks=$(free_port)
  fwd=$(free_port)
  if start_b "$b" "$(transport_json server "$2" "$3")" "$dir/b-iperf-$1.log" &&
    start_a "$socks" "$fwd" "$b" "$(transport_json client "$2" "$3")" "$dir/a-iperf-$1.log" "$ip"; then
    for dir_flag in "" -R; do
      # The server runs one test at a time, and the last one's connections close through both
      # proxies after its client has gone: on a busy machine the next test found it "busy".
      local ran=1 try
      for try in 1 2 3; do
        poll_while_alive iperf_idle "" "$ip_pid"
        out=$(timeout 60 iperf3 -c 127.0.0.1 -p "$fwd" -t 2 -f m $dir_flag 2>&1)
        ran=$?
        [ "$ran" -ne 0 ] && echo "$out" | grep -q "the server is busy" || break
      done
      if [ "$ran" -eq 0 ]; then
        echo "ok: iperf3 $1 ${dir_flag:-up}: $(echo "$out" | grep receiver | awk '{print $7, $8}')"
      else
        fail "iperf3 $1 ${dir_flag:-up}: $(echo "$out" | tail -3)"
      fi
    done
  else
    fail "iperf3 $1: A or B did not listen"
  fi
  stop "$a_pid"
  stop "$b_pid"
}

for mode in "${modes[@]}"; do iperf_case "h2-tls-$mode" "$mode" tls; done

# ---- downloadSettings: the download from a second address of B ----
# The second address is B's own listener reached as "localhost" with its own settings block: the
# download leg dials it on its own, with its own TLS engine, and the session id ties it to the
# uploads that go to 127.0.0.1.
for mode in stream-up packet-up; do
  b=$(free_port)
  ca_tls='"tls": {"serverName": "proxy.test", "disableSystemRoot": true, "rootCas": ["'$ca_b64'"]}'
  down=', "downloadSettings": {"address": "localhost", "port": '$b', '$ca_tls',
    "xhttpConfig": {"host": "proxy.test", "path": "/xh"}}'
  pair_case "download-settings-$mode" "$b" "$b" "$(transport_json server "$mode" tls)" \
    "$(transport_json client "$mode" tls "$down")"
done

# ---- HTTP/1.1, in the clear and over TLS (ALPN "http/1.1") ----
b=$(free_port)
h1=0
if start_b "$b" "$(transport_json server stream-one none)" "$dir/b-probe.log"; then
  b_speaks_h1 "$b" && h1=1
  stop "$b_pid"
fi
if [ "$h1" = 1 ]; then
  for security in none h1tls; do
    for mode in "${modes[@]}"; do
      b=$(free_port)
      pair_case "h1-$security-$mode" "$b" "$b" "$(transport_json server "$mode" "$security")" \
        "$(transport_json client "$mode" "$security")"
      iperf_case "h1-$security-$mode" "$mode" "$security"
    done
  done
else
  echo "B's XHTTP listener does not serve HTTP/1.1 in this build: the HTTP/1.1 cases are left out"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
