#!/usr/bin/env bash
# Fails unless the shared library takes SQLite from Debian's libsqlite3.so.0 and carries no copy of
# its own: the core and the window open one database file, and their locks only work with one
# SQLite in the process. "required" asks that it need libsqlite3.so.0; "when-used" asks it only when
# the library calls SQLite at all.
set -euo pipefail
lib=$1
mode=${2:-required}
needs=$(readelf -d "$lib" | grep -c 'NEEDED.*\[libsqlite3\.so\.0\]' || true)
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep '^sqlite3_' || true)
used=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep -c '^sqlite3_' || true)
if [ -n "$defined" ]; then
  echo "$lib defines SQLite symbols:"
  echo "$defined" | head
  exit 1
fi
if [ "$mode" = required ] || [ "$used" != 0 ]; then
  if [ "$needs" != 1 ]; then
    echo "$lib does not need libsqlite3.so.0 (it calls $used SQLite functions)"
    exit 1
  fi
  echo "$lib: needs libsqlite3.so.0, calls $used SQLite functions, defines none"
else
  echo "$lib: calls no SQLite function yet"
fi
