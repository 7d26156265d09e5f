#!/bin/bash
# Runs a command in a private network namespace, as the unprivileged test user: the
# loopback interface and one veth pair inside the namespace holding 198.18.0.1/24 and
# 198.18.0.2/24, so that WebRTC peers find routable host addresses while their traffic
# never leaves the namespace. Needs root (unshare --net); the command runs as mgtest
# (or $MG_NETNS_USER) with MG_NETNS=1 in its environment, and with a private TMPDIR
# and HOME that are removed afterwards.
#
#   test/netns_run.sh COMMAND [ARGS...]
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then
  echo "netns_run.sh: needs root" >&2
  exit 77
fi
user=${MG_NETNS_USER:-mgtest}
exec unshare --net -- /bin/bash -c '
  set -e
  ip link set lo up
  ip link add mgv0 type veth peer name mgv1
  ip addr add 198.18.0.1/24 dev mgv0
  ip addr add 198.18.0.2/24 dev mgv1
  ip link set mgv0 up
  ip link set mgv1 up
  user=$1
  shift
  export MG_NETNS=1
  if [[ $user == root ]]; then exec "$@"; fi
  # The user gets a private temporary and home folder of its own.
  tmp=$(mktemp -d /tmp/mg-netns.XXXXXX)
  chown "$user": "$tmp"
  rc=0
  TMPDIR=$tmp HOME=$tmp setpriv --reuid="$user" --regid="$user" --init-groups -- "$@" || rc=$?
  # The command decides the status: a folder that a peer still wrote into while it went
  # is removed on a second try, or left to the system.
  rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp" || true; }
  exit $rc
' netns_run "$user" "$@"
