#!/usr/bin/env python3
"""A client of the system socket written apart from the C++ code, from the wire format
alone: raw request bytes in, one reply line out, then close.

Usage:
  system_client.py request SOCK JSON     sends JSON and a line feed, prints the reply line
                                         (or "CLOSED" when the service closed without one)
  system_client.py raw SOCK HEX [shut]   sends the bytes HEX as they are (shutting the
                                         sending side when "shut" follows), prints as above
  system_client.py escapes               prints, per sample password, the JSON string
                                         literal json.dumps writes for it and the hex of
                                         the UTF-8 bytes a decoder must give back (a lone
                                         surrogate stands for U+FFFD)

Every wait is bounded (30 s, or SYSTEM_CLIENT_TIMEOUT seconds); exit 1 with the reason on standard error when something fails.
"""

import json
import os
import socket
import sys

SAMPLES = [
    "",
    "plain",
    'quote " backslash \\ slash /',
    "\b\f\n\r\t",
    "caf\u00e9 \u20ac",
    "\U0001F600",
    "a\U0001F600b\U0001F469\u200d\U0001F4BB",
    "\ud83d",
    "\ude00\ud83d",
    "\ud83dx",
    "\x00\x01\x1f\x7f",
]


def expected_bytes(s):
    out = []
    for ch in s:
        if 0xD800 <= ord(ch) <= 0xDFFF:
            ch = "\ufffd"
        out.append(ch.encode("utf-8"))
    return b"".join(out)


def exchange(path, data, shut=False, timeout=None):
    if timeout is None:
        timeout = float(os.environ.get("SYSTEM_CLIENT_TIMEOUT", "30"))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        buf = b""
        while b"\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    finally:
        s.close()
    if not buf:
        return "CLOSED"
    return buf.split(b"\n", 1)[0].decode()


def main(argv):
    if len(argv) >= 2 and argv[1] == "escapes":
        for s in SAMPLES:
            print(json.dumps(s) + "\t" + expected_bytes(s).hex())
        return 0
    if len(argv) == 4 and argv[1] == "request":
        print(exchange(argv[2], argv[3].encode() + b"\n"))
        return 0
    if len(argv) in (4, 5) and argv[1] == "raw":
        print(exchange(argv[2], bytes.fromhex(argv[3]), shut=len(argv) == 5 and argv[4] == "shut"))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as e:  # a bounded wait ran out, or the socket failed
        sys.stderr.write("system_client: %s\n" % e)
        sys.exit(1)
