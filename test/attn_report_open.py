#!/usr/bin/python3
"""Opens sealed attention reports the way the owner's phone does, written from the
format alone: reads one JSON request per line on standard input,
{"key": <32 bytes, unpadded base64url>, "device": <device id>, "sealed": <report>},
and answers one JSON line per request: the header fields, the raw plaintext and its
length, and the decoded plaintext; or {"error": <text>} when the report does not open.

Run with Debian's python3 and its python3-cryptography package.
"""
import base64
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KID_LABEL = b"mossgate-attn-kid-v1"
REPORT_LABEL = b"mossgate-attn-v1"


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def open_report(req):
    key = b64url(req["key"])
    device = req["device"].encode()
    if "=" in req["sealed"]:
        return {"error": "padded base64"}
    raw = b64url(req["sealed"])
    if len(raw) < 49 or raw[0] != 1:
        return {"error": "bad header"}
    header = raw[:21]
    kid_hash = hashlib.sha256(KID_LABEL + key).digest()[:8]
    epoch, seq = struct.unpack("<IQ", raw[9:21])
    nonce = raw[21:33]
    aad = REPORT_LABEL + b"\x00" + device + b"\x00" + header
    try:
        plain = AESGCM(key).decrypt(nonce, raw[33:], aad)
    except Exception as e:  # noqa: BLE001 - any failure is the answer
        return {"error": "open failed: " + type(e).__name__}
    return {
        "kidMatches": raw[1:9] == kid_hash,
        "kid": kid_hash.hex(),
        "epoch": epoch,
        "seq": seq,
        "rawLen": len(raw),
        "plainLen": len(plain),
        "plain": plain.decode(),
        "doc": json.loads(plain),
    }


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            out = open_report(json.loads(line))
        except Exception as e:  # noqa: BLE001
            out = {"error": str(e)}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
