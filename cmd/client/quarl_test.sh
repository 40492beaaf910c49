#!/usr/bin/env bash
# End-to-end checks of the quarl executable: command line, configuration errors, signals.
set -uo pipefail
quarl=$1
examples=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The waits below poll for what another process does (a file, a line, a signal mask); none stands
# in for a timer of the test's own.

# Waits until the file holds the text (up to 10 s).
wait_for() {
  for _ in $(seq 1 1000); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}

# Waits until a thread of the process blocks SIGTERM (main blocks it before it starts any thread;
# while main sits in sigwait its own mask shows the signal open), so that the signal goes to the
# sigwait rather than to the default action (up to 10 s). Until the shell's child has become
# quarl, the mask seen is the shell's, which may block the signal for a moment around the fork.
wait_blocked() {
  local blk
  for _ in $(seq 1 1000); do
    [ -d "/proc/$1" ] || return 1
    [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$(readlink -f "$quarl")" ] || { sleep 0.01; continue; }
    for blk in $(awk '/^SigBlk:/ {print $2}' /proc/"$1"/task/*/status 2>/dev/null); do
      (((16#$blk >> 14) & 1)) && return 0
    done
    sleep 0.01
  done
  return 1
}

# Without arguments: the usage help, status 0.
out=$("$quarl" 2>&1); st=$?
[ $st -eq 0 ] || fail "no arguments: status $st"
grep -q "run kivo core" <<<"$out" || fail "no arguments: no usage help: $out"

# An undefined flag: the parser's error, status 1.
"$quarl" run --no-such-flag >"$dir/out" 2>&1; st=$?
[ $st -eq 1 ] || fail "undefined flag: status $st"

# A field the configuration does not define: non-zero, and the field is named.
echo '{"log": {"logLevel": "INFO"}, "noSuchField": 1}' >"$dir/unknown.json"
"$quarl" run --config "$dir/unknown.json" >"$dir/out" 2>&1; st=$?
[ $st -ne 0 ] || fail "unknown field: status 0"
grep -q "failed to get config, " "$dir/out" || fail "unknown field: $(cat "$dir/out")"
grep -q "noSuchField" "$dir/out" || fail "unknown field not named: $(cat "$dir/out")"

# A missing file and an empty --config.
"$quarl" run --config "$dir/missing.json" >"$dir/out" 2>&1; st=$?
[ $st -ne 0 ] && grep -q "failed to get config, " "$dir/out" || fail "missing file: $st $(cat "$dir/out")"
"$quarl" run --config "" >"$dir/out" 2>&1; st=$?
[ $st -ne 0 ] && grep -q "failed to get config, config file not set" "$dir/out" ||
  fail "empty config flag: $st $(cat "$dir/out")"

# A configuration this build cannot serve: non-zero with the build error.
echo '{"grpc": {"port": 1}}' >"$dir/grpc.json"
"$quarl" run --config "$dir/grpc.json" >"$dir/out" 2>&1; st=$?
[ $st -ne 0 ] && grep -q "failed to create grpc server: failed to parse CA certificate" "$dir/out" ||
  fail "grpc: $st $(cat "$dir/out")"

# A log file that cannot be opened fails the build.
echo "{\"log\": {\"logLevel\": \"INFO\", \"filePath\": \"$dir/no/such/dir/x.log\"}}" >"$dir/badlog.json"
"$quarl" run --config "$dir/badlog.json" >"$dir/out" 2>&1; st=$?
[ $st -ne 0 ] && grep -q "failed to set log: failed to open log file: " "$dir/out" ||
  fail "bad log file: $st $(cat "$dir/out")"

# Each of the three signals ends a running instance with status 0.
for sig in TERM INT HUP; do
  echo "{\"log\": {\"logLevel\": \"INFO\", \"filePath\": \"$dir/$sig.log\"}}" >"$dir/$sig.json"
  "$quarl" run --config "$dir/$sig.json" >"$dir/out" 2>&1 &
  pid=$!
  wait_for "$dir/$sig.log" "NewQuarl done" || fail "SIG$sig: instance did not come up"
  kill -s "$sig" $pid
  wait $pid; st=$?
  [ $st -eq 0 ] || fail "SIG$sig: status $st: $(cat "$dir/out")"
done

# "stdin" with empty input builds an instance from an empty configuration (logging off, so the
# status is what shows it: a SIGTERM taken while reading or later ends a healthy run with 0).
# Under qemu-user (KIVO_EMULATED) /proc shows the emulator's signal masks, not the program's, so
# nothing tells when the program blocks the signal.
if [ -n "${KIVO_EMULATED:-}" ]; then
  echo "skipped under the emulator: stdin (its signal mask cannot be seen in /proc)"
else
  : | "$quarl" run --config stdin >"$dir/out" 2>&1 &
  pid=$!
  wait_blocked $pid || fail "stdin: signals never blocked"
  kill -TERM $pid 2>/dev/null
  wait $pid; st=$?
  [ $st -eq 0 ] || fail "stdin: status $st: $(cat "$dir/out")"
fi

# A binary configuration file (redirect_std_err, field 31) is accepted after the JSON attempt,
# and the standard-error capture is made.
path="$dir/stderr.txt"
printf "\\xfa\\x01\\x$(printf %02x ${#path})%s" "$path" >"$dir/config.bin"
"$quarl" run --config "$dir/config.bin" >"$dir/out" 2>&1 &
pid=$!
for _ in $(seq 1 500); do [ -e "$path" ] && break; sleep 0.01; done
kill -TERM $pid
wait $pid; st=$?
[ $st -eq 0 ] || fail "binary config: status $st: $(cat "$dir/out")"
[ -e "$path" ] || fail "binary config: no standard-error capture"

# Process substitution: the configuration comes through a pipe the process holds (/dev/fd/N).
"$quarl" run --config <(cat "$examples/config.json") >"$dir/out" 2>&1 &
pid=$!
wait_for "$dir/out" "NewQuarl done" || fail "process substitution: instance did not come up: $(cat "$dir/out")"
kill -TERM $pid
wait $pid; st=$?
[ $st -eq 0 ] || fail "process substitution: status $st: $(cat "$dir/out")"

# What a configuration path may name besides a regular file: refused at once with status 1, never
# waited on (a named pipe without a writer) nor read for ever (a device).
mkfifo "$dir/fifo.json"
for case in "fifo.json:not a regular file (a named pipe)" "/dev/null:not a regular file (a character device)" \
    "/dev/zero:not a regular file (a character device)" ".:Is a directory"; do
  path=${case%%:*}
  want=${case#*:}
  [ "${path:0:1}" = / ] || path="$dir/$path"
  timeout -s KILL 20 "$quarl" run --config "$path" >"$dir/out" 2>&1; st=$?
  [ $st -eq 1 ] && grep -qF "failed to get config, failed to read config file $path: " "$dir/out" &&
    grep -qF "$want" "$dir/out" || fail "config $path: status $st: $(cat "$dir/out")"
done

# A geo file that claims a terabyte fails the build with status 1, not an abort.
truncate -s 1T "$dir/huge.dat"
echo "{\"geo\": {\"atomicDomainSets\": [{\"name\": \"a\", \"geosites\": [{\"filepath\": \"$dir/huge.dat\", \"codes\": [\"cn\"]}]}]}}" >"$dir/huge.json"
timeout -s KILL 60 "$quarl" run --config "$dir/huge.json" >"$dir/out" 2>&1; st=$?
[ $st -eq 1 ] && grep -qF "failed to open file: $dir/huge.dat: read $dir/huge.dat: larger than" "$dir/out" ||
  fail "huge geo file: status $st: $(cat "$dir/out")"

# A closed pipe on standard error or standard output is a write error, not death by SIGPIPE.
mkfifo "$dir/closed"
exec 4<>"$dir/closed"  # a reader and writer, so that the next open does not wait
exec 5>"$dir/closed"
exec 4<&-              # no reader any more: writes through 5 fail
"$quarl" run --config "$dir/missing.json" 2>&5; st=$?
[ $st -eq 1 ] || fail "closed standard error: status $st"
"$quarl" >&5; st=$?
[ $st -eq 1 ] || fail "closed standard output: status $st"
exec 5>&-

# At DEBUG level the memory monitor writes a line a second (the process's real clock: the wait
# takes about a second).
echo "{\"log\": {\"logLevel\": \"DEBUG\", \"consoleWriter\": true, \"filePath\": \"$dir/debug.log\"}}" >"$dir/debug.json"
"$quarl" run --config "$dir/debug.json" >"$dir/out" 2>&1 &
pid=$!
# The monitor writes its line at INFO; the build writes its own at DEBUG.
wait_for "$dir/debug.log" "INF Memory stats" || fail "debug: no Memory stats line of the monitor"
kill -TERM $pid
wait $pid; st=$?
[ $st -eq 0 ] || fail "debug: status $st: $(cat "$dir/out")"
grep -q "HeapAlloc=" "$dir/debug.log" || fail "debug: $(cat "$dir/debug.log")"

# SIGTERM while flows relay and dials wait for an answer: the close ends every session before the
# process's static objects go, and the status is 0. A helper of the test's own holds the flows: an
# echo server, a listener whose queue is full (a dial to it stays pending), and the clients; it
# writes "ready" once every flow is in place.
if command -v python3 >/dev/null; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/flows.json" <<CONF
{"inboundManager": {"handlers": [{"tag": "socks-in", "address": "127.0.0.1", "port": $port,
  "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}]}}
CONF
  "$quarl" run --config "$dir/flows.json" >"$dir/out" 2>&1 &
  pid=$!
  cat >"$dir/flows.py" <<'PY'
import socket, struct, sys, threading, time
proxy, ready = int(sys.argv[1]), sys.argv[2]
echo = socket.socket(); echo.bind(("127.0.0.1", 0)); echo.listen(64)
def serve():
    while True:
        c, _ = echo.accept()
        threading.Thread(target=lambda c=c: [c.sendall(b) for b in iter(lambda: c.recv(4096), b"")],
                         daemon=True).start()
threading.Thread(target=serve, daemon=True).start()
hole = socket.socket(); hole.bind(("127.0.0.1", 0)); hole.listen(0)
fill = [socket.socket() for _ in range(4)]
for f in fill:
    f.setblocking(False)
    try: f.connect(hole.getsockname())
    except BlockingIOError: pass
def socks(port):
    for _ in range(1000):
        try: s = socket.create_connection(("127.0.0.1", proxy), timeout=10); break
        except OSError: time.sleep(0.01)
    s.sendall(b"\x05\x01\x00"); assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
    return s
flows = []
for _ in range(4):
    s = socks(echo.getsockname()[1]); assert s.recv(10)[:2] == b"\x05\x00"
    s.sendall(b"ping"); assert s.recv(4) == b"ping"; flows.append(s)
def syn_sent():  # connects to the hole still waiting for an answer, from the kernel's table
    want = ":%04X" % hole.getsockname()[1]
    rows = open("/proc/net/tcp").read().splitlines()[1:]
    return sum(1 for r in rows if r.split()[2].endswith(want) and r.split()[3] == "02")
before = syn_sent()
pending = [socks(hole.getsockname()[1]) for _ in range(4)]
for _ in range(1000):
    if syn_sent() >= before + 4: break
    time.sleep(0.01)
open(ready, "w").write("ready")
for s in flows: s.settimeout(30); s.recv(1)
PY
  python3 "$dir/flows.py" "$port" "$dir/ready" >"$dir/flows.out" 2>&1 &
  helper=$!
  wait_for "$dir/ready" ready || fail "relaying flows: not in place: $(cat "$dir/flows.out" "$dir/out")"
  kill -TERM $pid
  wait $pid; st=$?
  [ $st -eq 0 ] || fail "SIGTERM with flows relaying: status $st: $(tail -c 3000 "$dir/out")"
  grep -q "AddressSanitizer" "$dir/out" && fail "SIGTERM with flows relaying: $(tail -c 3000 "$dir/out")"
  wait $helper 2>/dev/null
else
  echo "skipped: SIGTERM with flows relaying (python3 is not installed)"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "quarl behaves"
