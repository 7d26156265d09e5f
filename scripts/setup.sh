#!/usr/bin/env bash
# Installs everything mossgate-host needs to build and test on Debian 12, creates the
# unprivileged test user, and prepares the Node test harness. Idempotent; run as root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config clang-19 libclang-rt-19-dev llvm-19 git python3
  # the test builds link with lld: about a third of the link time of the default linker
  lld
  # test frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries
  libssl-dev libsecp256k1-dev libsodium-dev nettle-dev nlohmann-json3-dev
  libboost-dev libboost-system-dev libcurl4-openssl-dev libsqlite3-dev libturbojpeg0-dev
  # cjpeg: the computer-use tests' fixture screenshot is made with it; djpeg and jpeginfo
  # read the screen agent's snapshots
  libjpeg-turbo-progs jpeginfo
  # identify and convert: the computer-use pictures are read back, and measured against, with them
  imagemagick
  libre2-dev libicu-dev libhowardhinnant-date-dev tzdata
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # the file channel's WebRTC stack picks its local addresses on libnice's agent
  libnice-dev
  # the file channel's second browser peer (headless)
  chromium
  # real peers used by tests and benchmarks
  bash dash zsh tmux tinyproxy openssh-server openssh-client util-linux procps iproute2 openssl
  # the curl command line: the model HTTP benchmark's peer
  curl
  nodejs npm
  # the update download benchmark's peer
  curl
  # the independent opener of sealed attention reports (Debian python3, AESGCM)
  python3-cryptography
  # the readers that check the agents' configuration files the installer writes (Debian python3)
  python3-yaml
  # mkfs.btrfs: the copy-on-write snapshot test formats a loop-mounted btrfs file
  btrfs-progs
  # asciinema: the outside reader of session recordings
  asciinema
  # the Unicode data files: the oracle of the character classes of attention text
  unicode-data
  # systemd-analyze checks the systemd unit that install writes
  systemd
  # the administrator check: polkitd (with pkcheck and pkaction) on a private system bus
  polkitd dbus-daemon
  # jq: an independent reader of the command line's JSON lines
  jq
  # GitHub's command-line tool: the git actions' sign-in check and pull requests
  gh
  # the screen agent: GLib's main loop, and a private X display for its tests (Xvfb with
  # a window manager and a session bus; the X tools drive and inspect it)
  libglib2.0-dev xvfb openbox x11-utils x11-xserver-utils xdotool xinput dbus-x11
  # the takeover region: the window manager's window list and activation (EWMH, ICCCM),
  # and wmctrl as the outside pager of its tests
  libxcb-ewmh-dev libxcb-icccm4-dev wmctrl
  # screen capture: XCB with MIT-SHM, DAMAGE, XFIXES, Composite and RANDR, libyuv for the
  # conversion to NV12, and ffmpeg's x11grab as the outside grabber of the capture tests
  libx11-xcb-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xfixes0-dev libxcb-composite0-dev
  libxcb-randr0-dev libyuv-dev ffmpeg
  # input injection: XTEST, and libxdo (xdotool's library) as the peer of the input benchmark
  libxcb-xtest0-dev libxdo-dev
  # video encoding: x264, and GStreamer's H.264 parser and libav decoder (gst-launch-1.0)
  # as a second decoder of what it writes
  libx264-dev gstreamer1.0-libav gstreamer1.0-tools
  # accessibility and focus over AT-SPI; zenity dialogs and pyatspi as the outside reader of
  # the accessibility tests
  libatspi2.0-dev at-spi2-core zenity python3-pyatspi
  # the connection prompt's dialog and the clipboard (GTK 3), the display-sleep hold (the
  # screen-saver extension); xclip as the outside clipboard client of the clipboard tests
  libgtk-3-dev libxss-dev xclip
  # the agent's status menu (an AppIndicator); systemd-analyze checks its user unit
  libayatana-appindicator3-dev systemd
  # the AI key ring: libsecret (loaded at run time; its headers at build time), and
  # secret-tool with GNOME Keyring as the Secret Service of the key-ring tests
  libsecret-1-0 libsecret-1-dev libsecret-tools gnome-keyring
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node may come from elsewhere on the machine already; then Debian's is not needed.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The unprivileged user that runs the test suite.
if ! id mgtest >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash mgtest
fi

# The Node harness (the controller side, fake relay and Ky service).
if [[ -f $here/test/harness/package-lock.json ]]; then
  (cd "$here/test/harness" && npm ci --no-audit --no-fund --loglevel=error)
  # ccusage's native program comes out of its package without the execute bit, and its
  # launcher would set it on first use, which the test user may not do in this tree.
  chmod a+x "$here"/test/harness/node_modules/@ccusage/ccusage-linux-*/bin/ccusage 2>/dev/null || true
fi
