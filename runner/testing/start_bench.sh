#!/usr/bin/env bash
# Start-up figures of kivo-desktop beside a bare gtkmm window of the same size, each started once
# after one warm-up start, on a virtual display without a window manager:
#   time until the window is mapped, time until it shows its first painted frame, and the resident
#   memory at that moment.
#   runner/testing/start_bench.sh [BUILD_DIR]      (default: build)
# Figures only; nothing here fails on timing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/with_display.sh" "$0" "$build"
fi
tool=$build/runner/x11_tool

measure() {
  local name=$1
  shift
  local out pid rss
  out=$("$tool" frame "$@")
  pid=$(awk '$1 == "pid" {print $2}' <<<"$out")
  rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # Let the process go before the next one starts: its bus name and windows must be released.
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  printf '%-14s map %7s ms   first frame %7s ms   resident %6d KiB\n' "$name" \
    "$(awk '$1 == "map_ms" {print $2}' <<<"$out")" "$(awk '$1 == "frame_ms" {print $2}' <<<"$out")" "$rss"
}

for round in warm-up measured; do
  echo "== $round"
  measure kivo-desktop "$build/runner/kivo-desktop" a "b c"
  measure bare-gtkmm "$build/runner/bare_window_bench"
done
