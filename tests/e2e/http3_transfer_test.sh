#!/usr/bin/env bash
# HTTP/3 transfers between our QUIC stack and independent ones, on loopback, every body compared
# by sha256:
# - our client ← gtlsserver (ngtcp2's example server) and ← Caddy (quic-go), each serving a file;
# - our HTTP/3 server → gtlsclient, → a quic-go http3.RoundTripper program (tests/peers, built here
#   offline from Debian's quic-go), → headless Chromium (a 10 MiB fetch, QUIC forced);
# - the stream hook seen by the quic-go program: a stream that starts with 0x401 is taken with
#   its bytes intact, one the hook refuses is reset with 0x10D;
# - the same transfers through the seeded lossy UDP relay (1 % loss, then 5 %; 20 ms delay each
#   way; reordering), with NewReno; the relay prints its seed so a failure can be replayed.
# The clean transfers move KIVO_E2E_H3_MIB MiB (32 by default; 256 for the full matrix), the
# lossy ones 4 MiB at 1 % and 1 MiB at 5 %.
#
#   http3_transfer_test.sh H3_PEER LOSSY_RELAY
set -uo pipefail
peer=$1
relay=$2
. "$(dirname "$0")/lib.sh"

command -v openssl >/dev/null || skip "openssl is not installed"
server_bin=$(command -v gtlsserver || echo /usr/sbin/gtlsserver)
[ -x "$server_bin" ] || skip "gtlsserver is not installed (scripts/setup installs ngtcp2-server)"
command -v gtlsclient >/dev/null || skip "gtlsclient is not installed (ngtcp2-client)"

mib=${KIVO_E2E_H3_MIB:-32}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost >>"$dir/openssl.log" 2>&1 ||
  { fail "the certificate could not be made"; exit 1; }
mkdir -p "$dir/htdocs" "$dir/dl"
head -c "$((mib << 20))" /dev/urandom >"$dir/htdocs/big"
head -c $((10 << 20)) /dev/urandom >"$dir/htdocs/ten"
head -c $((4 << 20)) /dev/urandom >"$dir/htdocs/four"
head -c $((1 << 20)) /dev/urandom >"$dir/htdocs/one"
sum() { sha256sum "$1" 2>/dev/null | cut -d' ' -f1; }
same() { # case, got, want
  if [ "$(sum "$2")" = "$(sum "$3")" ]; then
    echo "ok: $1 ($(stat -c %s "$2") bytes, at ${SECONDS} s)"
  else
    fail "$1: the body differs ($(stat -c %s "$2" 2>/dev/null || echo 0) of $(stat -c %s "$3") bytes)"
  fi
}

# Starts the lossy relay in front of UDP port $1 with loss $2 %; sets `relay_port`.
start_relay() { # target port, loss percent, name
  local seed=$((RANDOM * 32768 + RANDOM))
  start_peer "$3" "$relay" --target "$1" --seed "$seed" --loss "$2" --delay 20 --jitter 1 \
    --reorder 1 --seconds 300 || return 1
  relay_port=$peer_port
  echo "$3: relay seed $(awk '/^seed /{print $2}' "$dir/$3.out")"
}

# ---- our client ← gtlsserver ----
gtls_port=$(free_port)
"$server_bin" 127.0.0.1 "$gtls_port" "$dir/key.pem" "$dir/cert.pem" -d "$dir/htdocs" -q \
  >"$dir/gtlsserver.log" 2>&1 &
pids+=("$!")
wait_udp_bound "$gtls_port" "$!" || fail "gtlsserver did not start: $(tail -3 "$dir/gtlsserver.log")"
get_ours() { # case, port, path, out
  timeout 120 "$peer" get 127.0.0.1 "$2" "$3" --sni localhost --ca "$dir/cert.pem" --out "$4" \
    >"$dir/$1.out" 2>"$dir/$1.err" || { fail "$1: our client failed: $(tail -2 "$dir/$1.err")"; return 1; }
  echo "$1: $(cat "$dir/$1.out")"
}
get_ours gtlsserver "$gtls_port" /big "$dir/dl/gtls_big" && same "our client ← gtlsserver" \
  "$dir/dl/gtls_big" "$dir/htdocs/big"
for loss in 1 5; do
  file=four
  [ "$loss" = 5 ] && file=one
  start_relay "$gtls_port" "$loss" "relay_gtls_$loss" || continue
  get_ours "gtlsserver_lossy_$loss" "$relay_port" "/$file" "$dir/dl/gtls_$loss" &&
    same "our client ← gtlsserver, $loss % loss" "$dir/dl/gtls_$loss" "$dir/htdocs/$file"
  kill "$peer_pid" 2>/dev/null
done

# ---- our client ← Caddy ----
if command -v caddy >/dev/null; then
  caddy_port=$(free_port)
  cat >"$dir/Caddyfile" <<EOF
{
  admin off
  auto_https off
  servers {
    protocols h1 h2 h3
  }
}
https://localhost:$caddy_port {
  bind 127.0.0.1
  tls $dir/cert.pem $dir/key.pem
  root * $dir/htdocs
  file_server
}
EOF
  HOME="$dir" XDG_DATA_HOME="$dir" XDG_CONFIG_HOME="$dir" \
    caddy run --config "$dir/Caddyfile" --adapter caddyfile >"$dir/caddy.log" 2>&1 &
  caddy_pid=$!
  pids+=("$caddy_pid")
  if wait_udp_bound "$caddy_port" "$caddy_pid"; then
    get_ours caddy "$caddy_port" /big "$dir/dl/caddy_big" &&
      same "our client ← caddy" "$dir/dl/caddy_big" "$dir/htdocs/big"
  else
    fail "caddy did not start: $(tail -3 "$dir/caddy.log")"
  fi
  kill "$caddy_pid" 2>/dev/null
else
  echo "SKIP: caddy is not installed"
fi

# ---- our server → gtlsclient ----
start_peer ours "$peer" serve 127.0.0.1 0 "$dir/cert.pem" "$dir/key.pem" --dir "$dir/htdocs" \
  --hook 1 || exit 1
ours_port=$peer_port
ours_pid=$peer_pid
wait_udp_bound "$ours_port" "$ours_pid" || fail "our server did not bind"
fetch_gtls() { # case, port, file
  rm -f "$dir/dl/$3"
  timeout 120 gtlsclient -q --exit-on-all-streams-close --download "$dir/dl" 127.0.0.1 "$2" \
    "https://localhost:$2/$3" >"$dir/$1.log" 2>&1 ||
    { fail "$1: gtlsclient failed: $(tail -2 "$dir/$1.log")"; return 1; }
}
fetch_gtls gtlsclient "$ours_port" big && same "our server → gtlsclient" "$dir/dl/big" "$dir/htdocs/big"
for loss in 1 5; do
  file=four
  [ "$loss" = 5 ] && file=one
  start_relay "$ours_port" "$loss" "relay_ours_$loss" || continue
  fetch_gtls "gtlsclient_lossy_$loss" "$relay_port" "$file" &&
    same "our server → gtlsclient, $loss % loss" "$dir/dl/$file" "$dir/htdocs/$file"
  kill "$peer_pid" 2>/dev/null
done

# ---- our server → quic-go's http3 client ----
gocode=/usr/share/gocode
if command -v go >/dev/null && [ -d "$gocode/src/github.com/lucas-clemente/quic-go/http3" ]; then
  mkdir -p "$dir/go/src"
  cp -r "$(dirname "$0")/../peers/quic_go_h3_client" "$dir/go/src/"
  if GOPATH="$dir/go:$gocode" GO111MODULE=off GOCACHE="$dir/gocache" GOFLAGS= \
    go build -o "$dir/quic_go_h3_client" quic_go_h3_client >"$dir/go_build.log" 2>&1; then
    go_get() { # case, port, file
      timeout 120 "$dir/quic_go_h3_client" get "https://localhost:$2/$3" "$dir/cert.pem" \
        "$dir/dl/go_$3" >"$dir/$1.out" 2>"$dir/$1.err" ||
        { fail "$1: the quic-go client failed: $(tail -2 "$dir/$1.err")"; return 1; }
    }
    go_get quicgo "$ours_port" big && same "our server → quic-go" "$dir/dl/go_big" "$dir/htdocs/big"
    start_relay "$ours_port" 1 relay_go_1 &&
      go_get quicgo_lossy "$relay_port" four &&
      same "our server → quic-go, 1 % loss" "$dir/dl/go_four" "$dir/htdocs/four"
    kill "$peer_pid" 2>/dev/null
    # The hook, as quic-go sees it.
    timeout 30 "$dir/quic_go_h3_client" hook "127.0.0.1:$ours_port" localhost "$dir/cert.pem" \
      >"$dir/hook.out" 2>"$dir/hook.err"
    grep -q "^taken echo ok" "$dir/hook.out" ||
      fail "hook: the taken stream did not come back intact: $(cat "$dir/hook.err")"
    grep -q "^refused code 0x10d" "$dir/hook.out" ||
      fail "hook: the refused stream was not reset with 0x10D: $(cat "$dir/hook.out" "$dir/hook.err")"
  else
    fail "the quic-go client did not build: $(tail -3 "$dir/go_build.log")"
  fi
else
  echo "SKIP: golang-go or Debian's quic-go is not installed"
fi

# ---- our server → headless Chromium ----
if command -v chromium >/dev/null; then
  cat >"$dir/htdocs/index.html" <<'EOF'
<html><body><script>
fetch('/ten').then(r => r.arrayBuffer()).then(b => crypto.subtle.digest('SHA-256', b)).then(h => {
  document.body.setAttribute('data-sha', Array.from(new Uint8Array(h))
    .map(x => x.toString(16).padStart(2, '0')).join(''));
}).catch(e => document.body.setAttribute('data-sha', 'error ' + e));
</script></body></html>
EOF
  spki=$(openssl x509 -in "$dir/cert.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)
  HOME="$dir/chrome-home" timeout 90 chromium --headless=new --no-sandbox --disable-gpu \
    --user-data-dir="$dir/chrome-profile" --enable-quic \
    --origin-to-force-quic-on="localhost:$ours_port" --host-resolver-rules="MAP localhost 127.0.0.1" \
    --ignore-certificate-errors-spki-list="$spki" --virtual-time-budget=60000 --timeout=60000 \
    --dump-dom "https://localhost:$ours_port/index.html" >"$dir/chromium.out" 2>"$dir/chromium.err"
  got=$(grep -o 'data-sha="[^"]*"' "$dir/chromium.out" | cut -d'"' -f2)
  if [ "$got" = "$(sum "$dir/htdocs/ten")" ]; then
    echo "ok: our server → chromium (10 MiB, at ${SECONDS} s)"
  else
    fail "chromium: got sha '$got': $(grep -v dbus "$dir/chromium.err" | tail -2)"
  fi
else
  echo "SKIP: chromium is not installed"
fi

[ "$failures" = 0 ] && echo "PASS: http3 transfer matrix"
exit "$failures"
