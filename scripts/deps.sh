#!/usr/bin/env bash
# Installs the Debian packages Velmora needs that are missing on this machine.
#   scripts/deps.sh build   what building and running needs
#   scripts/deps.sh test    that, and what the whole test suite needs
set -euo pipefail

packages=(cmake make g++ pkg-config qt6-base-dev nlohmann-json3-dev
    libmosquitto-dev libsystemd-dev libboost1.81-dev libtomlplusplus-dev libssl-dev
    libftdi1-dev libmodbus-dev)
if [ "${1:-build}" = test ]; then
    # Emulated PC (kernel driver test), desktop-file and AppStream validators, .deb tooling.
    packages+=(qemu-system-x86 busybox-static cpio desktop-file-utils appstream dpkg-dev file lintian ca-certificates)
    # The Debian packages: debhelper builds them, piuparts (with debootstrap) tries them in a clean root.
    packages+=(debhelper piuparts debootstrap)
    # velmorad: a real broker and its clients, the discovery schema check, a CA for TLS.
    packages+=(mosquitto mosquitto-clients python3 python3-jsonschema python3-yaml openssl)
    # ... and a broker with MQTT 3.1.1 alone (RabbitMQ's MQTT plugin), run by the tests by hand.
    packages+=(rabbitmq-server)
    # velmorad's HTTP side: curl and a WebSocket client, the page in headless Chromium.
    packages+=(curl python3-websocket chromium chromium-driver python3-selenium)
    # The arm64 packages, cross-built (their arm64 build dependencies come below), and the
    # emulated Raspberry Pi 3 that runs them.
    packages+=(crossbuild-essential-arm64 qemu-system-arm)
    # Modbus boards played by pymodbus, on loopback TCP and on a pty pair that socat makes.
    packages+=(python3-pymodbus python3-serial-asyncio socat)
    # The fleet benchmark's MQTT client.
    packages+=(python3-paho-mqtt)
    # A serial board on a pseudo-terminal (socat's pty,link=), as boards behind ser2net are reached.
    packages+=(socat)
    # The windows' face (Wine's Tahoma), a metric twin of Arial, and DejaVu alone for the fonts test.
    packages+=(fonts-wine fonts-liberation2 fonts-dejavu-core)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The arm64 build dependencies of debian/control, beside this machine's own (Multi-Arch): apt
# upgrades the machine's own copies of those libraries to the versions of the arm64 ones.
if [ "${1:-build}" = test ]; then
    source=$(cd "$(dirname "$0")/.." && pwd)
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        $sudo dpkg --add-architecture arm64
        $sudo apt-get update -q
    fi
    # Without libftdi1-dev, whose arm64 copy would take the place of this machine's own (it is not
    # Multi-Arch: same in Debian 12): the cross build leaves FTDI boards out (debian/rules).
    if ! (cd "$source" && dpkg-checkbuilddeps -a arm64 -Pcross,nocheck,pkg.velmora.noftdi 2> /dev/null); then
        echo "Installing the arm64 build dependencies"
        (cd "$source" && DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -q -a arm64 -Pcross,nocheck,pkg.velmora.noftdi ./)
    fi
fi
