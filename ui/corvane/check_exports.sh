#!/usr/bin/env bash
# Fails unless the shared library's dynamic symbol table defines exactly Corvane's C entry points as
# global symbols (toolchain symbols such as _init and _fini aside).
set -euo pipefail
lib=$1
want="corvane_command_line corvane_create_view"
# Only global symbols are exports: local ones in the dynamic table (the arm64 linker keeps the
# section anchors of thread-local data there) bind nothing.
got=$(nm -D --defined-only "$lib" | awk '$(NF-1) ~ /^[A-Ziu]$/ {print $NF}' |
  grep -vxE '_init|_fini|_edata|_end|__bss_start' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
  echo "exports of $lib:"
  echo "  want: $want"
  echo "  got:  $got"
  exit 1
fi
echo "exports: $got"
