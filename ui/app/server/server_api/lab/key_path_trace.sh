#!/bin/sh
# Runs the key-path tests of the lab binary ($1) under `strace -f -e trace=openat`: the key file
# named by a server's credential record is planted at a path of its own, and no thread or child of
# the process may open it. The control case hands the engine another key file directly; that path
# must show in the same trace, or the trace proves nothing.
set -eu
bin=$1
command -v strace >/dev/null || { echo "SKIP: strace missing"; exit 77; }
command -v ssh-keygen >/dev/null || { echo "SKIP: ssh-keygen missing"; exit 77; }
dir=$(mktemp -d /tmp/kivo-keypath-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/planted" "$dir/control"
ssh-keygen -q -t ed25519 -N '' -C planted -f "$dir/planted/id_ed25519"
ssh-keygen -q -t ed25519 -N '' -C control -f "$dir/control/id_ed25519"
planted="$dir/planted/id_ed25519"
control="$dir/control/id_ed25519"

# A process that cannot be traced here (no ptrace in this container) cannot show anything.
if ! strace -f -qq -e trace=openat -o /dev/null /bin/true 2>/dev/null; then
  echo "SKIP: strace cannot trace here"
  exit 77
fi

set +e
KIVO_PLANTED_KEY_PATH="$planted" KIVO_CONTROL_KEY_PATH="$control" \
  KIVO_CONTROL_PUB="$(cat "$control.pub")" \
  strace -f -qq -e trace=openat -o "$dir/trace" "$bin" --gtest_filter='KeyPathLab.*' \
  >"$dir/out" 2>&1
rc=$?
set -e
cat "$dir/out"
# strace writes each path in double quotes. Whatever the tests said, a path opened is the fault
# this run is for.
if grep -F "\"$planted\"" "$dir/trace"; then
  echo "FAIL: the planted key file was opened"
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  echo "FAIL: the tests failed under strace ($rc)"
  exit 1
fi
if grep -q 'SKIPPED' "$dir/out" && ! grep -q '\[  PASSED  \] 3 tests' "$dir/out"; then
  echo "SKIP: the lab is not available here"
  exit 77
fi
if ! grep -qF "\"$control\"" "$dir/trace"; then
  echo "FAIL: the control key file handed to the engine does not show in the trace"
  exit 1
fi
opens=$(grep -cF "\"$control\"" "$dir/trace")
echo "the planted path was never opened; the control path was ($opens openat)"
