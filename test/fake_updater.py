#!/usr/bin/env python3
"""A stand-in for the root updater: serves one unix socket, one JSON request line and one
reply line per connection, as the update client expects of the real one.

Usage: fake_updater.py SOCKET MODE
  MODE "ok"     replies {"ok": true, "state": "idle", "version": ..., "detail": {...}}
  MODE "refuse" replies {"ok": false, "error": "bad package"}
  MODE "long"   replies with a line of more than 1 MiB
Prints "ready" once listening, then for every connection one JSON line
{"got": <the bytes received, as text>}. Ends when its standard input closes.
"""
import json
import os
import socket
import sys
import threading

MAX = 1 << 20


def reply_for(mode, req):
    if mode == "ok":
        return {"ok": True, "state": "idle", "version": "1.2.3",
                "detail": {"state": "idle", "current_version": "1.2.3", "highest_seq": 7,
                           "updated": "2026-12-01T10:00:00Z", "extra": "ignored"},
                "echo_op": req.get("op", "")}
    if mode == "refuse":
        return {"ok": False, "error": "bad package"}
    return None


def serve(path, mode):
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    os.chmod(path, 0o777)
    srv.listen(8)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        conn.settimeout(5)
        data = b""
        try:
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
                if len(data) > MAX:
                    break
        except OSError:
            pass
        print(json.dumps({"got": data.decode("utf-8", "replace")}), flush=True)
        if data.endswith(b"\n"):
            try:
                req = json.loads(data)
            except ValueError:
                req = {}
            rep = reply_for(mode, req)
            line = (json.dumps(rep) if rep is not None else "x" * (MAX + 10)).encode() + b"\n"
            try:
                conn.sendall(line)
            except OSError:
                pass
        conn.close()


def main():
    t = threading.Thread(target=serve, args=(sys.argv[1], sys.argv[2]), daemon=True)
    t.start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
