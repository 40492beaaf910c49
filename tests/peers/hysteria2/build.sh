#!/usr/bin/env bash
# Builds the Hysteria 2 test server and client offline against Debian's Go packages
# (golang-go, golang-github-lucas-clemente-quic-go-dev) and prints their paths, server first.
# With --test, the codec tests of wire/ run first. Exits 77 when Go or quic-go is missing, 1 when
# the build or the tests fail.
#
#   build.sh OUTDIR [--test]
set -euo pipefail
out=${1:?usage: build.sh OUTDIR [--test]}
run_tests=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
gocode=/usr/share/gocode
command -v go >/dev/null || { echo "golang-go is not installed" >&2; exit 77; }
[ -d "$gocode/src/github.com/lucas-clemente/quic-go/http3" ] ||
  { echo "golang-github-lucas-clemente-quic-go-dev is not installed" >&2; exit 77; }
[ -d "$gocode/src/golang.org/x/crypto/blake2b" ] ||
  { echo "golang-golang-x-crypto-dev is not installed" >&2; exit 77; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
gopath=$(mktemp -d)
trap 'chmod -R u+w "$gopath" 2>/dev/null; rm -rf "$gopath"' EXIT
# GOPATH mode ignores symbolic links below src: the sources are copied.
mkdir -p "$gopath/src/hysteria2peer"
cp -r "$here/wire" "$here/server" "$here/client" "$gopath/src/hysteria2peer/"
export GOPATH="$gopath:$gocode" GO111MODULE=off GOFLAGS= GOPROXY=off
export GOCACHE="${HYSTERIA2_GOCACHE:-$gopath/cache}"
if [ "$run_tests" = --test ] && ! go test hysteria2peer/wire >"$gopath/test.log" 2>&1; then
  cat "$gopath/test.log" >&2
  exit 1
fi
for prog in server client; do
  if ! go build -o "$out/hysteria2-$prog" "hysteria2peer/$prog" >"$gopath/build.log" 2>&1; then
    cat "$gopath/build.log" >&2
    exit 1
  fi
  echo "$out/hysteria2-$prog"
done
