#!/usr/bin/env python3
"""An independent client of the daemon's attention socket, for tests.

Usage: attn_hook_client.py SOCKET STEPS_FILE

SOCKET "-" takes the path from MOSSGATE_ATTN_SOCK, as a hook inside a session does.

STEPS_FILE holds a JSON list of steps run in order. Connections are named by "c".
  {"op": "open", "c": "a"}                       connect
  {"op": "send", "c": "a", "data": "...", "nl": true}   write text (newline added when nl)
  {"op": "sendpad", "c": "a", "data": "{...}", "size": N}  write data padded with spaces
                                                  to N bytes in all, the last a newline
  {"op": "sendenv", "c": "a", "event": "Stop", "agent": "claude"}  write a hook event
                                                  built from the session's environment
  {"op": "shut_wr", "c": "a"}                    half-close (no more writes)
  {"op": "recv", "c": "a", "timeout": 5}         read one line
  {"op": "close", "c": "a"}                      close
  {"op": "sleep", "s": 0.1}
  {"op": "mark", "text": "x"}                    print a marker line
  {"op": "waitfile", "path": "...", "timeout": 20}  wait until the file exists

Each recv prints one JSON line: {"c": name, "line": parsed reply} or {"c": name, "eof":
true} when the daemon closed without a line, or {"c": name, "timeout": true}. Marks print
{"mark": text}. Output is flushed after every line so the test can follow it.
"""

import json
import os
import socket
import sys
import time


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    path = sys.argv[1]
    if path == "-":
        path = os.environ["MOSSGATE_ATTN_SOCK"]
    with open(sys.argv[2], "r", encoding="utf-8") as f:
        steps = json.load(f)
    conns = {}
    bufs = {}
    for st in steps:
        op = st["op"]
        c = st.get("c")
        if op == "open":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            conns[c] = s
            bufs[c] = b""
        elif op == "send":
            data = st["data"].encode("utf-8")
            if st.get("nl", True):
                data += b"\n"
            try:
                conns[c].sendall(data)
            except OSError as e:
                out({"c": c, "send_error": str(e)})
        elif op == "sendpad":
            data = st["data"].encode("utf-8")
            size = st["size"]
            data = data + b" " * (size - len(data) - 1) + b"\n"
            try:
                conns[c].sendall(data)
            except OSError as e:
                out({"c": c, "send_error": str(e)})
        elif op == "sendenv":
            ev = {
                "v": 1,
                "session": os.environ.get("MOSSGATE_TERM_SESSION", ""),
                "token": os.environ.get("MOSSGATE_ATTN_TOKEN", ""),
                "agent": st.get("agent", "claude"),
                "event": st["event"],
            }
            conns[c].sendall(json.dumps(ev).encode("utf-8") + b"\n")
        elif op == "shut_wr":
            conns[c].shutdown(socket.SHUT_WR)
        elif op == "recv":
            s = conns[c]
            s.settimeout(st.get("timeout", 5))
            try:
                while b"\n" not in bufs[c]:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    bufs[c] += chunk
            except socket.timeout:
                out({"c": c, "timeout": True})
                continue
            except OSError:
                pass
            if b"\n" in bufs[c]:
                line, bufs[c] = bufs[c].split(b"\n", 1)
                out({"c": c, "line": json.loads(line.decode("utf-8"))})
            else:
                out({"c": c, "eof": True})
        elif op == "close":
            conns.pop(c).close()
        elif op == "sleep":
            time.sleep(st["s"])
        elif op == "mark":
            out({"mark": st["text"]})
        elif op == "waitfile":
            deadline = time.monotonic() + st.get("timeout", 20)
            while not os.path.exists(st["path"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        else:
            raise SystemExit("unknown op " + op)
    for s in conns.values():
        s.close()


if __name__ == "__main__":
    main()
