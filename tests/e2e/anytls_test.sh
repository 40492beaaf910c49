#!/usr/bin/env bash
# quarl with a SOCKS inbound and a UDP port-forward inbound whose outbound is the AnyTLS client over
# TLS, in front of the test AnyTLS server (tests/peers/anytls_server.py), nginx and unbound, all on
# loopback:
# - a download (KIVO_E2E_BYTES, 200 MB by default) arrives whole; kdig through the port-forward
#   inbound gets its answer through UDP over TCP in connect mode, and DNS through SOCKS UDP
#   ASSOCIATE in packet mode; the client answers the server's heart request;
# - 100 sequential downloads use one TLS handshake (counted by the server);
# - after the server pushed its padding scheme, the next session's authentication carries the
#   padding of the new scheme's packet 0; a scheme that does not parse, or asks for more than
#   65,535 bytes, is ignored with a warning and the next session keeps the initial scheme;
# - against a version 1 server (no server settings, no SYNACK) downloads and DNS still work;
# - a target that cannot be reached fails its download only, and the session carries the next one;
# - a wrong password gets nothing through.
# The server refuses (with an alert) whatever breaks the protocol, and no case may see a refusal.
# The password never reaches quarl's log.
#
#   anytls_test.sh QUARL
set -uo pipefail
quarl=$1
here=$(dirname "$0")
peers=$(cd "$here/../peers" && pwd)
. "$here/lib.sh"

for p in curl openssl kdig; do command -v "$p" >/dev/null || skip "$p is not installed"; done
[ -x /usr/bin/python3 ] || skip "python3 is not installed"

password=kivo-any-s3cret
initial_md5=75cff2ad89aadf5e257059ee571ebe11

# Starts the AnyTLS server under the name $1 with further options; sets `server_pid`, `server`
# (its port) and `slog` (its event log).
start_server() { # name, options...
  local name=$1
  shift
  start_peer "$name" /usr/bin/python3 "$peers/anytls_server.py" --password "$password" \
    --cert "$dir/server.pem" --key "$dir/server.key" "$@" || return 1
  server_pid=$peer_pid
  server=$peer_port
  slog="$dir/$name.err"
}

config() { # socks port, forward port, server port, password
  cat <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "socks-in", "address": "127.0.0.1", "port": $1,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig",
                  "udpEnabled": true}},
    {"tag": "forward-udp", "address": "127.0.0.1", "port": $2,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $dns, "networks": ["UDP"]}}
  ]},
  "outbound": {"handlers": [{"outbound": {
    "tag": "anytls", "address": "127.0.0.1", "port": $3,
    "transport": {"tls": {
      "serverName": "proxy.test", "disableSystemRoot": true,
      "rootCas": ["$(base64 -w0 <"$dir/ca.pem")"]
    }},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.anytls.AnytlsClientConfig",
                 "password": "$4"}
  }}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "anytls"}]}
}
CONF
}

# Starts quarl in front of the server on port $2 under the name $1 (password $3, the right one by
# default); sets `socks`, `fwd`, `qlog` and `quarl_pid`.
start_quarl() { # name, server port, [password]
  socks=$(free_port)
  fwd=$(free_port)
  while [ "$fwd" = "$socks" ]; do fwd=$(free_port); done
  qlog="$dir/quarl-$1.log"
  config "$socks" "$fwd" "$2" "${3:-$password}" >"$dir/quarl-$1.json"
  "$quarl" run --config "$dir/quarl-$1.json" >"$qlog" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
  wait_listening "$socks" "$quarl_pid" ||
    { fail "$1: quarl did not listen: $(tail -20 "$qlog")"; return 1; }
  wait_udp_bound "$fwd" "$quarl_pid" ||
    { fail "$1: no UDP forward port: $(tail -5 "$qlog")"; return 1; }
}

stop() { # pids...
  kill "$@" 2>/dev/null
  wait "$@" 2>/dev/null
}
# Stops quarl and the server of case $1 and checks what every case must hold.
finish() { # name
  stop "$quarl_pid" "$server_pid"
  grep -qF "$password" "$qlog" && fail "$1: the password was logged"
  grep -q "refused" "$slog" && fail "$1: the server refused: $(grep refused "$slog" | head -3)"
  grep "settings" "$slog" | grep -q "padding0_ok=False" &&
    fail "$1: packet 0 broke its scheme: $(grep 'padding0_ok=False' "$slog" | head -2)"
}

# download NAME URL [curl options...]: curl through the SOCKS inbound; sets `rc`.
download() {
  local name=$1 url=$2
  shift 2
  rm -f "$dir/got.bin"
  curl --fail --silent --show-error --max-time 600 -o "$dir/got.bin" "$@" \
    --socks5-hostname "127.0.0.1:$socks" "$url" 2>"$dir/curl.err"
  rc=$?
}
# The download of the served file arrived whole.
check_whole() { # name
  if [ "$rc" -ne 0 ]; then
    fail "$1: curl failed ($rc): $(cat "$dir/curl.err"); $(tail -5 "$qlog")"
  elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
    fail "$1: the download differs from the served file"
  fi
}
# kdig through the port-forward inbound (UDP over TCP, connect mode).
ask_forward() { # name
  kdig -p "$fwd" @127.0.0.1 +notcp +timeout=5 +retry=2 probe.kivo.test A >"$dir/kdig.out" 2>&1 &&
    grep -q "192.0.2.55" "$dir/kdig.out" ||
    fail "$1: kdig through the forward: $(cat "$dir/kdig.out"); $(tail -5 "$qlog")"
}
# DNS through SOCKS UDP ASSOCIATE (UDP over TCP, packet mode).
ask_socks() { # name
  /usr/bin/python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" --dns "127.0.0.1:$dns" \
    --name probe.kivo.test --want 192.0.2.55 2>"$dir/client.err" ||
    fail "$1: DNS through SOCKS UDP: $(cat "$dir/client.err"); $(tail -5 "$qlog")"
}
count() { grep -c -- "$1" "$2"; }
log_has() { grep -q -- "$2" "$1"; }
# Waits until the server's log holds $2 lines matching $1 (the server reports what the client
# did).
wait_log() { # pattern, [count]
  local pattern=$1 want=${2:-1}
  has_lines() { [ "$(grep -c -- "$pattern" "$slog")" -ge "$want" ]; }
  poll_while_alive has_lines "" "$server_pid"
}

make_ca ca
make_server_cert
bytes=${KIVO_E2E_BYTES:-$((200 * 1024 * 1024))}
head -c "$bytes" /dev/urandom >"$dir/big.bin"
head -c 4096 /dev/urandom >"$dir/small.bin"
chmod 644 "$dir/big.bin" "$dir/small.bin" "$dir/server.key"
want=$(sha256sum <"$dir/big.bin" | cut -d' ' -f1)
small=$(sha256sum <"$dir/small.bin" | cut -d' ' -f1)
web=$(free_port)
start_nginx "  server { listen 127.0.0.1:$web; root $dir; }" "$web"
start_dns

# ---- version 2: a download, DNS in both UDP over TCP modes, the heart request answered ----
if start_server main --heart-request && start_quarl main "$server"; then
  start=$(date +%s.%N)
  download main "http://127.0.0.1:$web/big.bin"
  end=$(date +%s.%N)
  check_whole main
  [ "$rc" -eq 0 ] && awk -v b="$bytes" -v s="$start" -v e="$end" \
    'BEGIN { printf "download: %d bytes in %.2f s (%.1f MB/s)\n", b, e - s, b / (e - s) / 1e6 }'
  log_has "$slog" "-> 127.0.0.1:$web" || fail "main: the server carried no stream to nginx"
  ask_forward main
  log_has "$slog" "udp connect 127.0.0.1:$dns" ||
    fail "main: no UDP over TCP in connect mode to unbound: $(grep udp "$slog" | head -3)"
  ask_socks main
  log_has "$slog" "udp packet 127.0.0.1:$dns" ||
    fail "main: no UDP over TCP in packet mode to unbound: $(grep udp "$slog" | head -3)"
  log_has "$slog" "session 1 settings .*v2=True" || fail "main: version 2 was not agreed"
  log_has "$slog" "heart response" || fail "main: the heart request was not answered"
  finish main
fi

# ---- 100 sequential downloads over one TLS handshake ----
if start_server reuse && start_quarl reuse "$server"; then
  ok=0
  for i in $(seq 1 100); do
    download reuse "http://127.0.0.1:$web/small.bin"
    [ "$rc" -eq 0 ] && [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" = "$small" ] &&
      ok=$((ok + 1))
    # The stream is back in the pool once the server has seen it close.
    wait_log " stream [0-9]* closed " "$i" || break
  done
  [ "$ok" -eq 100 ] || fail "reuse: $ok of 100 downloads arrived whole: $(cat "$dir/curl.err")"
  handshakes=$(count " handshake" "$slog")
  streams=$(count " -> 127.0.0.1:$web" "$slog")
  echo "reuse: $ok downloads, $streams streams, $handshakes TLS handshake(s)"
  [ "$handshakes" -eq 1 ] || fail "reuse: $handshakes TLS handshakes for 100 downloads"
  finish reuse
fi

# ---- the scheme push: the next session's packet 0 follows the new scheme ----
# name | scheme lines (";" for line feeds) | padding0 of the next session | md5 it reports
scheme_cases=(
  "pushed stop=8;0=100-100;1=100-400;2=400-500,c,500-1000;3=9-9,500-1000;4=500-1000 100 new"
  "unparsed stop=8;0=thirty 30 initial"
  "too-large stop=8;0=30-30;1=70000-70000 30 initial"
)
for c in "${scheme_cases[@]}"; do
  read -r name lines padding md5 <<<"$c"
  tr ';' '\n' <<<"$lines" >"$dir/scheme-$name"
  [ "$md5" = new ] && md5=$(printf '%s' "$(cat "$dir/scheme-$name")" | md5sum | cut -d' ' -f1)
  [ "$md5" = initial ] && md5=$initial_md5
  start_server "scheme-$name" --padding-scheme "$dir/scheme-$name" || continue
  start_quarl "scheme-$name" "$server" || { stop "$server_pid"; continue; }
  # A slow download holds the first session busy, so the next download needs a session of its
  # own.
  curl --silent --limit-rate 200K --max-time 300 -o /dev/null \
    --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/big.bin" &
  slow=$!
  pids+=("$slow")
  wait_log "session 1 stream [0-9]* -> " || fail "$name: the slow download did not start"
  log_has "$slog" "session 1 settings .*pushed=True" || fail "$name: the server did not push"
  download "$name" "http://127.0.0.1:$web/small.bin"
  [ "$rc" -eq 0 ] || fail "$name: the second download failed: $(cat "$dir/curl.err")"
  stop "$slow"
  auth=$(grep -m1 "session 2 auth" "$slog")
  echo "$name: ${auth#*session 2 }"
  [ "$auth" = "anytls_server: session 2 auth padding0=$padding record0=$((34 + padding))" ] ||
    fail "$name: the next session's packet 0 is not 34 + $padding bytes: $auth"
  log_has "$slog" "session 2 settings .*'padding-md5': '$md5'" ||
    fail "$name: the next session reports another scheme: $(grep 'session 2 settings' "$slog")"
  if [ "$md5" = "$initial_md5" ]; then
    grep -q " WRN " "$qlog" || fail "$name: the refused scheme gave no warning"
  fi
  finish "$name"
done

# ---- version 1: no server settings and no SYNACK, yet everything flows ----
if start_server v1 --version 1 && start_quarl v1 "$server"; then
  start=$(date +%s.%N)
  download v1 "http://127.0.0.1:$web/big.bin"
  end=$(date +%s.%N)
  check_whole v1
  for i in 1 2 3; do
    download v1 "http://127.0.0.1:$web/small.bin" --max-time 30
    [ "$rc" -eq 0 ] || fail "v1: download $i failed: $(cat "$dir/curl.err"); $(tail -5 "$qlog")"
  done
  awk -v s="$start" -v e="$end" 'BEGIN { printf "v1: the large download in %.2f s\n", e - s }'
  ask_forward v1
  log_has "$slog" "v2=False" || fail "v1: the server agreed to version 2"
  finish v1
fi

# ---- a target that cannot be reached: SYNACK with the error, the session lives on ----
closed=$(free_port)
if start_server dial && start_quarl dial "$server"; then
  download dial "http://127.0.0.1:$closed/" --max-time 30
  [ "$rc" -eq 0 ] && fail "dial: the download from a closed port succeeded"
  log_has "$slog" "failed: dial 127.0.0.1:$closed" || fail "dial: the server did not fail the dial"
  download dial "http://127.0.0.1:$web/small.bin" --max-time 30
  [ "$rc" -eq 0 ] || fail "dial: the next download failed: $(cat "$dir/curl.err")"
  log_has "$slog" "session 1 ended" && fail "dial: the failed stream ended its session"
  finish dial
fi

# ---- a wrong password ----
if start_server wrong && start_quarl wrong "$server" not-the-password; then
  download wrong "http://127.0.0.1:$web/small.bin" --max-time 30
  [ "$rc" -eq 0 ] && fail "wrong password: the download succeeded"
  log_has "$slog" "refused: wrong password" || fail "wrong password: the server did not refuse"
  stop "$quarl_pid" "$server_pid"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
