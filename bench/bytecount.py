#!/usr/bin/env python3
"""Counts the bytes of a connection in both directions, for the delta benchmark.

  bytecount.py relay LISTEN_PORT TARGET_PORT OUTFILE
      once listening creates OUTFILE.ready; accepts one TCP client on 127.0.0.1:LISTEN_PORT, relays it to TARGET_PORT, and
      writes "<client to server> <server to client>" to OUTFILE when either side closes.
  bytecount.py pipe OUTFILE COMMAND...
      runs COMMAND (a remote shell) with its standard input and output relayed, and
      writes the two counts the same way when it ends.
"""
import os
import selectors
import socket
import subprocess
import sys


def pump(pairs, outfile):
    """pairs: (source fd, destination fd, close the destination's writing); counts per
    pair until every source has ended."""
    counts = [0] * len(pairs)
    sel = selectors.DefaultSelector()
    for i, (src, _, _) in enumerate(pairs):
        sel.register(src, selectors.EVENT_READ, i)
    open_sources = len(pairs)
    while open_sources:
        for key, _ in sel.select():
            i = key.data
            src, dst, finish = pairs[i]
            data = os.read(src, 1 << 20)
            if not data:
                sel.unregister(src)
                open_sources -= 1
                try:
                    finish()
                except OSError:
                    pass
                continue
            view = memoryview(data)
            while view:
                n = os.write(dst, view)
                view = view[n:]
            counts[i] += len(data)
    with open(outfile, "w") as f:
        f.write("%d %d\n" % (counts[0], counts[1]))


def relay(listen_port, target_port, outfile):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(1)
    open(outfile + ".ready", "w").close()
    client, _ = server.accept()
    upstream = socket.create_connection(("127.0.0.1", target_port))
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pump([(client.fileno(), upstream.fileno(), lambda: upstream.shutdown(socket.SHUT_WR)),
          (upstream.fileno(), client.fileno(), lambda: client.shutdown(socket.SHUT_WR))], outfile)


def pipe(outfile, command):
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    pump([(0, child.stdin.fileno(), child.stdin.close), (child.stdout.fileno(), 1, lambda: os.close(1))], outfile)
    sys.exit(child.wait())


if __name__ == "__main__":
    if sys.argv[1] == "relay":
        relay(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        pipe(sys.argv[2], sys.argv[3:])
