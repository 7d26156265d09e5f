#!/usr/bin/env bash
# A local demonstration that needs no outside service: the harness relay and a local
# ticket issuer on loopback, `mossgate-host run` against them in a temporary state
# directory, and the harness's command-line controller attached to a remote shell
# through the whole relay path. Detach with Ctrl-] and attach again: the session is kept.
#
#   bash scripts/demo.sh [path/to/mossgate-host]
#
# Run as root, the daemon runs as the unprivileged user mgtest (made by scripts/setup.sh),
# since it refuses root. Without a terminal on standard input the demonstration types a
# few commands itself. Everything it starts is stopped when it ends (also on Ctrl-C).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$(realpath "${1:-$repo/build/release/cmd/mossgate-host/mossgate-host}")
harness=$repo/test/harness
[[ -x $bin ]] || { echo "demo: no program at $bin (build it first)" >&2; exit 1; }
[[ -d $harness/node_modules ]] || { echo "demo: run npm ci in $harness first" >&2; exit 1; }

# Demonstration keys: an owner wallet and the issuer's ticket key, for this loopback only.
owner_key=0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318
ticket_seed=0707070707070707070707070707070707070707070707070707070707070707
device=4242424242

as_user=()
if [[ $(id -u) == 0 ]]; then
  id mgtest >/dev/null 2>&1 || { echo "demo: user mgtest missing (run scripts/setup.sh)" >&2; exit 1; }
  as_user=(runuser -u mgtest --)
fi

work=$(mktemp -d /tmp/mossgate-demo.XXXXXX)
chmod 755 "$work"
state=$work/state
home=$work/home
mkdir -p "$home"
[[ ${#as_user[@]} -gt 0 ]] && chown mgtest "$home"
if [[ ${#as_user[@]} -gt 0 && ! -r $bin ]] || ! "${as_user[@]}" test -x "$bin"; then
  # mgtest cannot reach the build (say, below /root): run a copy.
  cp "$bin" "$work/mossgate-host"
  chmod 755 "$work/mossgate-host"
  bin=$work/mossgate-host
fi
host=("${as_user[@]}" env -i PATH=/usr/bin:/bin HOME="$home" SHELL=/bin/bash LANG=C.UTF-8
      TERM="${TERM:-xterm}" "$bin")

harness_pid=
daemon_pid=
cleanup() {
  trap - EXIT INT TERM
  if [[ -n $daemon_pid ]] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  # The daemon has ended every shell; the idle keeper goes too.
  if [[ -d $state ]]; then
    kpid=$("${host[@]}" keeper status --dir "$state" --json 2>/dev/null |
           sed -n 's/.*"pid":\([0-9]*\).*/\1/p') || true
    [[ -n ${kpid:-} ]] && kill -TERM "$kpid" 2>/dev/null || true
  fi
  exec 7>&- 2>/dev/null || true
  if [[ -n $harness_pid ]]; then
    kill -TERM "$harness_pid" 2>/dev/null || true
    wait "$harness_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  echo "demo: stopped; nothing left running"
}
trap cleanup EXIT
trap 'exit 0' INT
trap 'exit 143' TERM

# The relay and the issuer; the harness ends when its input closes.
mkfifo "$work/harness.in"
node "$harness/start.js" --fakes relay,issuer --issuer-mode direct \
  --owner-key "$owner_key" --ticket-seed "$ticket_seed" <"$work/harness.in" >"$work/harness.out" 2>&1 &
harness_pid=$!
exec 7>"$work/harness.in"
for _ in $(seq 100); do grep -q '"ready"' "$work/harness.out" 2>/dev/null && break; sleep 0.1; done
ready=$(grep -m1 '"ready"' "$work/harness.out") || { cat "$work/harness.out" >&2; exit 1; }
field() { node -e 'const r = JSON.parse(process.argv[1]); console.log(eval("r." + process.argv[2]))' "$ready" "$1"; }
relay=$(field urls.relay)
issuer=$(field urls.issuer)
owner=$(field owner)
ticket_key=$(field ticketPublicKey)

# The host's state: its configuration as pairing leaves it, and the terminal switched on.
mkdir -p "$state"
cat >"$state/config.json" <<JSON
{
  "deviceId": "$device",
  "wallet": "$owner",
  "ticketPublicKey": "$ticket_key",
  "issuerUrl": "$issuer"
}
JSON
chmod 700 "$state"
chmod 600 "$state/config.json"
[[ ${#as_user[@]} -gt 0 ]] && chown -R mgtest "$state"
"${host[@]}" enable --dir "$state" >/dev/null

"${host[@]}" run --dir "$state" 2>"$work/daemon.log" &
daemon_pid=$!
echo "demo: relay $relay, issuer $issuer; mossgate-host run (pid $daemon_pid) in $state"
for _ in $(seq 300); do
  grep -q '"state":"online"' "$state/status.json" 2>/dev/null && break
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '"state":"online"' "$state/status.json" || { cat "$work/daemon.log" >&2; exit 1; }
echo "demo: the host is online at the relay"

# The host key that the controller pins: the public point of host_key.pem.
host_key=$(cat "$state/host_key.pem" | openssl ec -pubout -outform DER 2>/dev/null | tail -c 65 | base64 -w0)
controller=(node "$harness/controller_cli.js" --relay "$relay" --device "$device" --host-key "$host_key"
            --owner-key "$owner_key" --ticket-seed "$ticket_seed" --session main)

if [[ -t 0 && -t 1 ]]; then
  # A terminal that reports no size gets 80x24.
  read -r rows cols < <(stty size 2>/dev/null || echo "0 0")
  [[ ${rows:-0} -gt 0 && ${cols:-0} -gt 0 ]] || { rows=24; cols=80; }
  echo "demo: attaching to the remote shell \"main\"; Ctrl-] detaches"
  "${controller[@]}" --cols "$cols" --rows "$rows" || true
  while true; do
    echo
    read -r -p "demo: detached; the shell keeps running. Enter attaches again, Ctrl-C ends the demonstration. " _ || break
    "${controller[@]}" --attach || true
  done
else
  echo "demo: no terminal on standard input: typing for you"
  { echo 'cd /tmp && COUNTER=1 && echo "first visit, counter=$COUNTER"'; sleep 2; } |
    "${controller[@]}" --cols 80 --rows 24 | tr -d '\r' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | grep -a 'first visit' | tail -1
  echo "demo: detached; attaching again"
  { echo 'COUNTER=$((COUNTER+1)); echo "back in $(pwd), counter=$COUNTER"'; sleep 2; } |
    "${controller[@]}" --attach | tr -d '\r' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | grep -a 'back in' | tail -1
fi
