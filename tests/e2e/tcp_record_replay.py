#!/usr/bin/env python3
"""Recording and replaying a client's stream, for the end-to-end scripts.

    tcp_record_replay.py record --to HOST:PORT --out FILE
        listens on a free loopback port (printed as "listening PORT"), relays every connection to
        HOST:PORT and keeps the bytes the first client sent, written to FILE when it ends.
    tcp_record_replay.py replay --to HOST:PORT --file FILE
        sends FILE's bytes on a new connection, half-closes, and prints how many bytes came back
        before the server closed.
"""

import argparse
import socket
import sys
import threading


def pump(src, dst, keep=None):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if keep is not None:
                keep.append(data)
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def record(target, out):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("listening %d" % srv.getsockname()[1], flush=True)
    first = True
    while True:
        client, _ = srv.accept()
        server = socket.create_connection(target)
        keep = [] if first else None
        back = threading.Thread(target=pump, args=(server, client), daemon=True)
        back.start()

        def up(client=client, server=server, keep=keep):
            pump(client, server, keep)
            if keep is not None:
                with open(out, "wb") as f:
                    f.write(b"".join(keep))

        threading.Thread(target=up, daemon=True).start()
        first = False


def replay(target, path):
    with open(path, "rb") as f:
        data = f.read()
    with socket.create_connection(target, timeout=30) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        n = 0
        while True:
            got = s.recv(65536)
            if not got:
                break
            n += len(got)
    print("%d bytes sent, %d bytes back" % (len(data), n))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("mode", choices=["record", "replay"])
    p.add_argument("--to", required=True)
    p.add_argument("--out")
    p.add_argument("--file")
    args = p.parse_args()
    host, port = args.to.rsplit(":", 1)
    target = (host, int(port))
    if args.mode == "record":
        record(target, args.out)
    else:
        replay(target, args.file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
