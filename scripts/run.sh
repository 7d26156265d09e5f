#!/usr/bin/env bash
# Installs what the project needs, builds mossgate-host and runs its main job: the local
# demonstration of scripts/demo.sh (the owner daemon behind a loopback relay, and a
# controller attached to a persistent remote shell). Ctrl-C ends it.
# Run as root on Debian 12: bash scripts/run.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMG_BUILD_TESTS=OFF -DMG_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target mossgate-host
build/release/cmd/mossgate-host/mossgate-host version
exec bash scripts/demo.sh build/release/cmd/mossgate-host/mossgate-host
