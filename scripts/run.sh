#!/usr/bin/env bash
# Installs what the project needs, builds mossgate-host and runs its main job.
# Run as root on Debian 12: bash scripts/run.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMG_BUILD_TESTS=OFF -DMG_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target mossgate-host
exec build/release/cmd/mossgate-host/mossgate-host version
