#!/bin/sh
# The quarl executable manages no servers: neither libssh nor the SSH client's code is in it (they
# belong to quarl.so, through the API server).
set -eu
prog=$1
if readelf -d "$prog" | grep -q 'libssh'; then
  echo "$prog loads libssh" >&2
  exit 1
fi
if nm -C "$prog" 2>/dev/null | grep -q 'quarl::sshhelper::'; then
  echo "$prog carries the SSH client" >&2
  exit 1
fi
echo ok
