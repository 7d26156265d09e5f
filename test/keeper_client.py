#!/usr/bin/env python3
"""A host of the session keeper written apart from the C++ one, from the link's wire
format alone: 4-byte big-endian length, one JSON object, descriptors as SCM_RIGHTS beside
frames marked "nfd": 1.

Usage: keeper_client.py STATE_DIR EXPECTED_VERSION

Connects to STATE_DIR/keeper.sock as the keeper's host, starts a shell, types into the
terminal master it receives, stores and lists a state record, watches the shell exit,
forgets it and asks the keeper to quit. Prints "ok" and exits 0 when every answer is as
expected; otherwise prints what went wrong on standard error and exits 1.
"""

import base64
import json
import os
import select
import socket
import struct
import sys
import time

MAX_FRAME = 12 << 20


class Link:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.fds = []
        self.exits = []

    def send(self, msg, fd=None):
        if fd is not None:
            msg = dict(msg, nfd=1)
        data = json.dumps(msg, separators=(",", ":")).encode()
        frame = struct.pack(">I", len(data)) + data
        if fd is None:
            self.sock.sendall(frame)
            return
        n = socket.send_fds(self.sock, [frame], [fd])
        if n < len(frame):
            self.sock.sendall(frame[n:])

    def recv(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 4:
                (n,) = struct.unpack(">I", self.buf[:4])
                if n == 0 or n > MAX_FRAME:
                    raise RuntimeError("bad frame length %d" % n)
                if len(self.buf) >= 4 + n:
                    msg = json.loads(self.buf[4 : 4 + n])
                    self.buf = self.buf[4 + n :]
                    fd = None
                    if msg.get("nfd", 0) == 1:
                        if not self.fds:
                            raise RuntimeError("message claims a descriptor that never came")
                        fd = self.fds.pop(0)
                    return msg, fd
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message within %.0fs" % timeout)
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            data, fds, _, _ = socket.recv_fds(self.sock, 256 * 1024, 16)
            if not data and not fds:
                raise EOFError("keeper closed the connection")
            self.buf += data
            self.fds.extend(fds)

    def request(self, msg, fd=None):
        """Sends msg and returns the next answer, keeping exit notices aside."""
        self.send(msg, fd)
        return self.answer()

    def answer(self):
        while True:
            msg, fd = self.recv()
            if msg["t"] != "exit":
                return msg, fd
            self.exits.append(msg)


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def read_until(fd, done, timeout=10.0):
    """Reads fd until done(bytes so far) holds."""
    got = b""
    deadline = time.monotonic() + timeout
    while not done(got):
        left = deadline - time.monotonic()
        expect(left > 0, "terminal never showed the answer; got %r" % got)
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            expect(chunk, "terminal closed early; got %r" % got)
            got += chunk
    return got


def main():
    state_dir, version = sys.argv[1], sys.argv[2]
    link = Link(os.path.join(state_dir, "keeper.sock"))

    hello, fd = link.request({"t": "hello", "proto": 1, "version": "py-client"})
    expect(hello["t"] == "hello" and fd is None, "hello answer: %r" % hello)
    expect(hello.get("proto") == 1, "proto: %r" % hello)
    expect(hello.get("version") == version, "version: %r" % hello)
    expect("entries" not in hello, "an empty keeper sends no entries: %r" % hello)
    expect(hello.get("pid", 0) > 1, "pid: %r" % hello)

    # A descriptor sent by a host is not taken; the request is answered all the same.
    r, w = os.pipe()
    end, fd = link.request({"t": "list"}, fd=r)
    os.close(r)
    expect(end["t"] == "end" and fd is None, "list of an empty keeper: %r" % end)
    os.close(w)

    spawned, master = link.request(
        {
            "t": "spawn",
            "name": "py",
            "cols": 80,
            "rows": 24,
            "argv": ["/bin/sh"],
            "env": ["PATH=/usr/bin:/bin", "TERM=dumb", "PS1=$ "],
        }
    )
    expect(spawned["t"] == "spawned", "spawn answer: %r" % spawned)
    expect(master is not None, "spawned came without the terminal")
    kid, pid = spawned["kid"], spawned["pid"]
    expect(kid == 1 and pid > 1, "spawned: %r" % spawned)

    # The terminal echoes the command line, then the shell prints its answer.
    os.write(master, b"echo ok\n")
    typed = b"echo ok\r\n"
    read_until(master, lambda got: typed in got and b"ok\r\n" in got.split(typed, 1)[1])

    state = b"\x00\x01 state \xff"
    ok, _ = link.request({"t": "put", "kid": kid, "state": base64.b64encode(state).decode()})
    expect(ok == {"t": "ok"}, "put answer: %r" % ok)

    entry, dup = link.request({"t": "list"})
    expect(entry["t"] == "entry" and dup is not None, "list answer: %r" % entry)
    expect(entry["kid"] == kid and entry["pid"] == pid and entry["name"] == "py", "%r" % entry)
    expect(entry["cols"] == 80 and entry["rows"] == 24, "%r" % entry)
    expect(base64.b64decode(entry["state"]) == state, "state: %r" % entry)
    end, _ = link.answer()
    expect(end == {"t": "end"}, "after the entries: %r" % end)

    os.write(dup, b"exit 7\n")
    os.close(dup)
    deadline = time.monotonic() + 15
    while not link.exits:
        expect(time.monotonic() < deadline, "no exit notice")
        msg, fd = link.recv()
        expect(msg["t"] == "exit", "unasked message: %r" % msg)
        link.exits.append(msg)
    expect(link.exits[0] == {"t": "exit", "kid": kid, "code": 7}, "exit: %r" % link.exits[0])
    os.close(master)

    busy, _ = link.request({"t": "quit"})
    expect(busy == {"t": "err", "err": "busy"}, "quit with an exited entry: %r" % busy)
    ok, _ = link.request({"t": "forget", "kid": kid})
    expect(ok == {"t": "ok"}, "forget: %r" % ok)
    ok, _ = link.request({"t": "quit"})
    expect(ok == {"t": "ok"}, "quit: %r" % ok)
    try:
        msg, _ = link.recv()
        raise AssertionError("keeper kept talking after quit: %r" % msg)
    except EOFError:
        pass
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - any failure is the test's answer
        print("keeper_client: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        sys.exit(1)
