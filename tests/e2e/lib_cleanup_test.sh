#!/usr/bin/env bash
# The end-to-end scripts' cleanup (lib.sh) stops the processes of their own that still run, and
# no other. A process a script has already waited for has given its number back to the kernel; the
# next process or thread that gets the number, anywhere on the machine, must not receive the
# script's signal. Shown in a process-ID namespace of the test's own, where the next number can be
# chosen: a script sourcing lib.sh starts a helper that keeps running and one that it waits for;
# a stranger (not the script's child) then gets the second helper's number, and the script ends.
#   lib_cleanup_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: a process-ID namespace needs root"; exit 77; }
  unshare --pid --fork --mount-proc true 2>/dev/null ||
    { echo "skipped: no process-ID namespace can be made here"; exit 77; }
  exec unshare --pid --fork --mount-proc bash "$0" --inside
fi

# Process 1 of the namespace from here on: orphans come to this shell, not to the script.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/go"
cat >"$work/script.sh" <<EOF
source "$here/lib.sh"
sleep 600 &
pids+=(\$!)
sleep 0 &
pids+=(\$!)
wait \$!
echo "\${pids[*]}" >"$work/numbers"
# Only builtins from here until the stranger has been started: no process takes a number.
read -r _ <"$work/go"
EOF
timeout 20 bash "$work/script.sh" &
script=$!

for _ in $(seq 1 1000); do
  [ -s "$work/numbers" ] && read -r own ended <"$work/numbers" && [ -n "${ended:-}" ] && break
  sleep 0.01
done
[ -n "${ended:-}" ] || { echo "FAIL: the script did not start its helpers"; exit 1; }

# The next process of the namespace gets the number of the helper that ended.
echo $((ended - 1)) >/proc/sys/kernel/ns_last_pid
sleep 600 &
stranger=$!
echo go >"$work/go"
if [ "$stranger" != "$ended" ]; then
  kill -KILL "$stranger"
  echo "FAIL: the stranger got number $stranger, not the ended helper's $ended"
  exit 1
fi

failures=0
wait "$script"
st=$?
[ $st -eq 0 ] || { echo "FAIL: the script ended with status $st"; failures=$((failures + 1)); }
# Its own helper was stopped and reaped by the cleanup (else it would have come to this shell).
if [ -e "/proc/$own" ]; then
  echo "FAIL: the cleanup left its own running helper $own"
  kill -KILL "$own"
  failures=$((failures + 1))
fi
# 128 + 9 for this shell's SIGKILL; 128 + 15 if the script's SIGTERM reached the stranger first.
kill -KILL "$stranger"
wait "$stranger" 2>/dev/null
st=$?
if [ $st -ne 137 ]; then
  echo "FAIL: the stranger with the ended helper's number ended with status $st (143: the cleanup's SIGTERM)"
  failures=$((failures + 1))
fi
[ $failures -eq 0 ] || exit 1
echo "the cleanup stopped its own helper and left the stranger alone"
