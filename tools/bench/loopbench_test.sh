#!/usr/bin/env bash
# Checks the load tool end to end on loopback: each client mode against its own server, directly
# and through dante when it is installed, and that junk neither crashes the server nor passes for a
# result.
#   loopbench_test.sh path/to/loopbench
set -uo pipefail
lb=$1
tmp=$(mktemp -d /tmp/loopbench-test.XXXXXX)
pids=()
# Whether process $1 is still a child of this shell not yet reaped: the number of one that was
# reaped may belong to any other process of the machine by now (see tests/e2e/lib.sh).
own_child() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  stat=${stat#* }
  [ "${stat%% *}" = "$BASHPID" ]
}
cleanup() {
  for p in "${pids[@]}"; do own_child "$p" && kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$lb" serve --listen 127.0.0.1:0 --threads 2 >"$tmp/sink.out" &
pids+=($!)
sink_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$tmp/sink.out" && break; sleep 0.05; done
sink=$(sed -n 's/^listening //p' "$tmp/sink.out")
[ -n "$sink" ] || { echo "FAIL: the server did not report its address"; exit 1; }

# expect_ok NAME FIELD-PATTERN ARGS...: the run succeeds and prints a line matching the pattern.
expect_ok() {
  local name=$1 pattern=$2 out
  shift 2
  if ! out=$(timeout 60 "$lb" "$@" 2>&1); then
    fail "$name: exit status $?: $out"
  elif ! grep -Eq "$pattern" <<<"$out"; then
    fail "$name: unexpected output: $out"
  fi
}

# expect_error NAME STATUS MESSAGE ARGS...: the run fails with that status and says why;
# expect_error_re takes an extended regular expression instead, for runs whose reason depends on
# timing.
expect_error() { expect_failure -F "$@"; }
expect_error_re() { expect_failure -E "$@"; }
expect_failure() {
  local how=$1 name=$2 status=$3 message=$4 out rc
  shift 4
  out=$(timeout 60 "$lb" "$@" 2>&1)
  rc=$?
  [ "$rc" -eq "$status" ] || fail "$name: exit status $rc, wanted $status: $out"
  grep -q "$how" -- "$message" <<<"$out" || fail "$name: no \"$message\" in: $out"
}

paths=(direct)
dante_port=""
if command -v danted >/dev/null; then
  dante_port=$("$lb" freeport)
  cat >"$tmp/danted.conf" <<EOF
logoutput: $tmp/danted.log
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }
EOF
  danted -f "$tmp/danted.conf" -p "$tmp/danted.pid" 2>/dev/null &
  pids+=($!)
  if "$lb" wait --target "127.0.0.1:$dante_port" --timeout 10; then
    paths+=(dante)
  else
    echo "note: danted did not start; the SOCKS path is not checked"
  fi
else
  echo "note: danted is not installed; the SOCKS path is not checked"
fi

# The tool's own minimal SOCKS5 relay, the ceiling the benchmark measures beside the proxies.
"$lb" relay --listen 127.0.0.1:0 --threads 2 >"$tmp/relay.out" &
pids+=($!)
relay_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$tmp/relay.out" && break; sleep 0.05; done
relay=$(sed -n 's/^listening //p' "$tmp/relay.out")
if [ -n "$relay" ]; then
  paths+=(relay)
else
  fail "the relay did not report its address"
fi

tiny_port=""
if command -v tinyproxy >/dev/null; then
  tiny_port=$("$lb" freeport)
  printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nConnectPort %s\n' \
    "$tiny_port" "${sink#*:}" >"$tmp/tinyproxy.conf"
  [ "$(id -u)" -eq 0 ] && printf 'User nobody\nGroup nogroup\n' >>"$tmp/tinyproxy.conf"
  tinyproxy -d -c "$tmp/tinyproxy.conf" >"$tmp/tinyproxy.log" 2>&1 &
  pids+=($!)
  if "$lb" wait --target "127.0.0.1:$tiny_port" --timeout 10; then
    paths+=(tinyproxy)
  else
    echo "note: tinyproxy did not start; the HTTP CONNECT path is not checked"
  fi
else
  echo "note: tinyproxy is not installed; the HTTP CONNECT path is not checked"
fi

positive='[1-9][0-9]*'
for path in "${paths[@]}"; do
  via=()
  [ "$path" = dante ] && via=(--socks "127.0.0.1:$dante_port")
  [ "$path" = tinyproxy ] && via=(--http-connect "127.0.0.1:$tiny_port")
  [ "$path" = relay ] && via=(--socks "$relay")
  expect_ok "$path bulk, 1 stream" "^bulk streams=1 .*bytes_per_second=$positive" \
    bulk --target "$sink" "${via[@]}" --seconds 0.3 --warmup 0.1
  expect_ok "$path bulk, 3 streams" "^bulk streams=3 .*bytes_per_second=$positive" \
    bulk --target "$sink" "${via[@]}" --streams 3 --seconds 0.3 --warmup 0.1
  # A reply of the wrong length counts as a failure, so failed=0 shows every byte came back; the
  # rate is the benchmark's business, a check asks for completed exchanges only. The window must
  # outlast a stall of the machine running many tests at once, or a run may complete none.
  # tinyproxy now and then holds a new tunnel for more than a second before it relays: through
  # it, one longer run of long enough replies.
  sizes=(0 1 70000)
  window=1
  if [ "$path" = tinyproxy ]; then sizes=(70000); window=4; fi
  for size in "${sizes[@]}"; do
    expect_ok "$path rps, $size-byte replies" "^rps .*done=$positive failed=0 " \
      rps --target "$sink" "${via[@]}" --workers 2 --size "$size" --seconds "$window" --warmup 0
  done
  expect_ok "$path idle" "^idle flows=50 rss_before_kib=$positive rss_after_kib=$positive" \
    idle --target "$sink" "${via[@]}" --flows 50 --rss-pid "$sink_pid" --settle 0
done

# Junk on the server's port: a wrong header, a header cut short, an abrupt close.
exec 3<>"/dev/tcp/${sink%:*}/${sink#*:}" && printf 'GET / HTTP/1.0\r\n\r\n' >&3 && exec 3>&-
exec 3<>"/dev/tcp/${sink%:*}/${sink#*:}" && printf 'KVB1' >&3 && exec 3>&-
kill -0 "$sink_pid" 2>/dev/null || fail "the server died on junk input"
expect_ok "server still serves after junk" "failed=0" \
  rps --target "$sink" --workers 1 --seconds 0.2 --warmup 0
# And on the relay's: a greeting of another protocol, one cut short, a request for a domain, a
# connect to a port where nothing listens.
if [ -n "$relay" ]; then
  closed_port=$("$lb" freeport)
  # The relay may reset these before the whole junk is written.
  {
    exec 3<>"/dev/tcp/${relay%:*}/${relay#*:}" && printf 'GET / HTTP/1.0\r\n\r\n' >&3
    exec 3>&-
    exec 3<>"/dev/tcp/${relay%:*}/${relay#*:}" && printf '\x05' >&3
    exec 3>&-
    exec 3<>"/dev/tcp/${relay%:*}/${relay#*:}" &&
      printf '\x05\x01\x00\x05\x01\x00\x03\x09localhost\x00\x50' >&3
    exec 3>&-
  } 2>/dev/null
  # The relay answers before its connect completes, so the client sees the flow end empty; when
  # the client's header is already in the relay's buffer at the close, the kernel resets instead.
  expect_error_re "relay to a closed port" 1 "short reply: 0 of 64|(read|write): (Connection reset by peer|Broken pipe)" \
    rps --target "127.0.0.1:$closed_port" \
    --socks "$relay" --workers 1 --seconds 0.2 --warmup 0
  kill -0 "$relay_pid" 2>/dev/null || fail "the relay died on junk input"
  expect_ok "relay still serves after junk" "failed=0" \
    rps --target "$sink" --socks "$relay" --workers 1 --seconds 0.2 --warmup 0
fi

closed=$("$lb" freeport)
expect_error "nothing listening" 1 "connect" bulk --target "127.0.0.1:$closed" --seconds 0.1
# A peer that never answers the greeting must end the run, not hang it.
expect_error "no SOCKS server there" 1 "socks greeting" rps --target "$sink" \
  --socks "$sink" --seconds 0.2 --warmup 0
# An HTTP answer other than 200 to CONNECT, here the loopback server's own refusal of junk.
expect_error "no HTTP proxy there" 1 "http connect" rps --target "$sink" \
  --http-connect "$sink" --seconds 0.2 --warmup 0
expect_error "two proxies" 1 "exclude each other" bulk --target "$sink" --socks "$sink" \
  --http-connect "$sink"
expect_error "unknown option" 1 "unknown option --stream" bulk --target "$sink" --stream 8
expect_error "bad address" 1 "not an IPv4 address" bulk --target localhost:80
expect_error "bad number" 1 "not a number" rps --target "$sink" --workers eight
expect_error "missing flows" 1 "--flows is required" idle --target "$sink" --rss-pid 1
expect_error "unknown mode" 2 "unknown mode" fly
expect_error "no such process" 1 "no such process" idle --target "$sink" --flows 1 \
  --rss-pid 999999999

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed (paths: ${paths[*]})"
