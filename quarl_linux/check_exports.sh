#!/usr/bin/env bash
# Fails unless the shared library's dynamic symbol table defines exactly the six C exports
# (toolchain symbols such as _init and _fini aside).
set -euo pipefail
lib=$1
want="FreeBytes FreeString GenerateTls Start StartApiServer Stop"
got=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -vxE '_init|_fini|_edata|_end|__bss_start' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
  echo "exports of $lib:"
  echo "  want: $want"
  echo "  got:  $got"
  exit 1
fi
echo "exports: $got"
