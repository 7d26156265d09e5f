#!/usr/bin/env python3
"""Independent check of a release manifest signature.

Usage: verify_manifest.py <base64 public key> <signature file> <manifest file>
The signed message is the label line followed by the manifest's bytes. Prints "ok" and
exits 0 when the Ed25519 signature verifies, prints "bad" and exits 1 otherwise.
"""
import base64
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

LABEL = b"mossgate-update-manifest:\n"


def main():
    key = Ed25519PublicKey.from_public_bytes(base64.b64decode(sys.argv[1], validate=True))
    with open(sys.argv[2], "rb") as f:
        sig = base64.b64decode(f.read().strip(), validate=True)
    with open(sys.argv[3], "rb") as f:
        manifest = f.read()
    try:
        key.verify(sig, LABEL + manifest)
    except InvalidSignature:
        print("bad")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
