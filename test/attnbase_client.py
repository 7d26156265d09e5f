#!/usr/bin/env python3
"""A client of the root baseline keeper written apart from the C++ one, from the wire
format alone: one compact JSON request and a line feed, one reply line, then close.

Usage:
  attnbase_client.py request SOCK JSON   sends JSON as one line, prints the reply line
                                         (or "CLOSED" when the keeper closed without one)
  attnbase_client.py limits SOCK         checks the keeper's limits; prints "ok"
  attnbase_client.py wait SOCK JSON SECS as request, with a longer wait for the reply

Every wait is bounded; exit 1 with the reason on standard error when a check fails.
"""

import json
import socket
import sys
import time

BAD = {"ok": False, "err": "bad_request", "base": None}
GET = b'{"v":1,"op":"get"}'


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10.0)
    s.connect(path)
    return s


def read_reply(s, timeout):
    s.settimeout(timeout)
    buf = b""
    while b"\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            return None if not buf else buf.decode()
        buf += chunk
    return buf.split(b"\n", 1)[0].decode()


def exchange(path, data, timeout=10.0, shut=False):
    s = connect(path)
    try:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        line = read_reply(s, timeout)
        return None if line is None else json.loads(line)
    finally:
        s.close()


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def limits(path):
    # A line of exactly 65536 bytes is read; one byte more is refused.
    full = GET + b" " * (65536 - len(GET))
    r = exchange(path, full + b"\n")
    check(r is not None and r.get("err") != "bad_request", "65536-byte line refused: %r" % r)
    check(exchange(path, full + b" \n") == BAD, "65537-byte line accepted")
    # Unterminated, not JSON, wrong version, unknown op.
    check(exchange(path, GET, shut=True) == BAD, "unterminated line accepted")
    for line in (b"{]", b'{"v":2,"op":"get"}', b'{"v":1,"op":"drop"}', b'{"v":1,"op":"set"}'):
        check(exchange(path, line + b"\n") == BAD, "accepted %r" % line)
    # A client that never sends is answered within the exchange's deadline.
    t0 = time.monotonic()
    s = connect(path)
    r = read_reply(s, 10.0)
    s.close()
    took = time.monotonic() - t0
    check(r is not None and json.loads(r) == BAD, "silent client got %r" % r)
    check(1.0 <= took <= 6.0, "silent client answered after %.2fs" % took)
    # Two connections of one user are served at once; a third is closed at once. The
    # keeper uncounts a connection just after its reply, so let earlier ones finish.
    time.sleep(0.5)
    held = [connect(path), connect(path)]
    time.sleep(0.3)
    t0 = time.monotonic()
    third = connect(path)
    try:
        r = read_reply(third, 5.0)
    except ConnectionResetError:
        r = None
    third.close()
    check(r is None and time.monotonic() - t0 < 1.5, "third connection got %r" % r)
    for h in held:
        h.sendall(GET + b"\n")
        check(read_reply(h, 5.0) is not None, "held connection not served")
        h.close()
    time.sleep(0.5)
    check(exchange(path, GET + b"\n") is not None, "keeper stopped serving")


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    op, path = sys.argv[1], sys.argv[2]
    try:
        if op in ("request", "wait"):
            timeout = float(sys.argv[4]) if op == "wait" else 10.0
            s = connect(path)
            try:
                s.sendall(sys.argv[3].encode() + b"\n")
                line = read_reply(s, timeout)
            except (BrokenPipeError, ConnectionResetError):
                line = None  # closed by the keeper without a reply
            s.close()
            print("CLOSED" if line is None else line)
            return 0
        if op == "limits":
            limits(path)
            print("ok")
            return 0
    except (AssertionError, OSError, ValueError) as e:
        print("%s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
    print("unknown op " + op, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
