#!/usr/bin/env bash
# Boots Debian's arm64 kernel on QEMU's Raspberry Pi 3 (raspi3b, with the BCM2837 device tree the
# kernel package ships), in an initramfs of busybox-static:arm64, the files of our arm64 packages
# and the arm64 libraries they load, and has pi-host.py drive guest-pi-scenario.sh there: velmoractl
# and velmorad on the Pi's own GPIO controller (pinctrl-bcm2835), the pins read from outside the
# guest through QEMU's monitor, the daemon switched over MQTT from the host; and the window, which
# starts offscreen.
#
#   run-emulated-pi.sh ARM64_PACKAGES_DIR WORKDIR [--bench SECONDS]
#
# The kernel and busybox packages are fetched once per WORKDIR. Exit 77 (skipped) when something
# cannot be had, except under CI, where that is a failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=$1 work=$2
shift 2
mkdir -p "$work"

skip_or_fail() {
    echo "emulated Pi: $*" >&2
    if [ "${CI:-}" = true ]; then exit 1; fi
    exit 77
}

for p in qemu-system-arm cpio mosquitto python3-paho-mqtt binutils-aarch64-linux-gnu libc6:arm64; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
        || skip_or_fail "$p is not installed: run scripts/deps.sh test"
done
debs=()
for p in velmora-common velmorad velmora; do
    deb=$(ls "$packages"/${p}_*_arm64.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || skip_or_fail "no ${p}_*_arm64.deb in $packages: run the debian_packages_arm64 test first"
    debs+=("$deb")
done

# The kernel linux-image-arm64 points at, with the modules of the Pi's USB (dwc2) and QEMU's
# network device on it; busybox-static for arm64 (unpacked, never installed: it would replace
# this machine's own).
. "$here/guest-kernel.sh"
fetch_kernel "$work" arm64
dtb=$(ls "$kernel_dir"/root/usr/lib/linux-image-*/broadcom/bcm2837-rpi-3-b.dtb 2>/dev/null | head -n 1)
[ -n "$dtb" ] || skip_or_fail "the kernel package has no broadcom/bcm2837-rpi-3-b.dtb"
busybox=$work/busybox-arm64
if [ ! -x "$busybox/bin/busybox" ]; then
    rm -rf "$busybox" && mkdir -p "$busybox"
    (cd "$busybox" && apt-get download busybox-static:arm64 >&2) || skip_or_fail "apt-get download busybox-static:arm64 failed"
    dpkg-deb -x "$busybox"/busybox-static_*.deb "$busybox" && rm -f "$busybox"/*.deb || skip_or_fail "cannot unpack busybox-static"
fi

# The initramfs: merged /usr as on Debian 12, our packages' files, and every library their
# programs load (followed through DT_NEEDED) from the arm64 libraries installed beside ours.
initrd=$work/initramfs
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,etc,proc,sys,dev,usr/lib/aarch64-linux-gnu,usr/sbin,usr/bin}
cp "$busybox/bin/busybox" "$initrd/bin/busybox"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$initrd"; done
cp -a "$initrd"/lib/. "$initrd/usr/lib/" && rm -rf "$initrd/lib" && ln -s usr/lib "$initrd/lib"
cp -L /usr/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1 "$initrd/usr/lib/aarch64-linux-gnu/"
ln -s aarch64-linux-gnu/ld-linux-aarch64.so.1 "$initrd/usr/lib/ld-linux-aarch64.so.1"
# The window's platform plugin for a machine without a display: Qt's offscreen one.
plugins=usr/lib/aarch64-linux-gnu/qt6/plugins/platforms
mkdir -p "$initrd/$plugins" && cp /$plugins/libqoffscreen.so "$initrd/$plugins/" \
    || skip_or_fail "no arm64 Qt offscreen plugin: run scripts/deps.sh test"
wanted=$(for f in "$initrd"/usr/bin/velmoractl "$initrd"/usr/sbin/velmorad "$initrd"/usr/bin/velmora "$initrd/$plugins/libqoffscreen.so"; do
    aarch64-linux-gnu-readelf -d "$f" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'; done | sort -u)
while [ -n "$wanted" ]; do
    next=""
    for lib in $wanted; do
        [ -e "$initrd/usr/lib/aarch64-linux-gnu/$lib" ] && continue
        src=/usr/lib/aarch64-linux-gnu/$lib
        [ -e "$src" ] || skip_or_fail "no arm64 $lib on this machine: run scripts/deps.sh test"
        cp -L "$src" "$initrd/usr/lib/aarch64-linux-gnu/$lib"
        next="$next $(aarch64-linux-gnu-readelf -d "$src" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')"
    done
    wanted=$(echo $next | tr ' ' '\n' | sort -u)
done
add_modules "$initrd" drivers/usb/common/usb-common drivers/usb/roles/roles drivers/usb/gadget/udc/udc-core \
    drivers/usb/core/usbcore drivers/usb/dwc2/dwc2 drivers/net/mii drivers/net/usb/usbnet drivers/net/usb/cdc_ether
cp "$here/guest-pi-init.sh" "$initrd/init"
cp "$here/guest-pi-scenario.sh" "$initrd/scenario.sh"
echo "root:x:0:0::/:/bin/sh" > "$initrd/etc/passwd"
echo "root:x:0:" > "$initrd/etc/group"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"

exec timeout 600 /usr/bin/python3 "$here/pi-host.py" "$vmlinuz" "$dtb" "$work/initrd.gz" "$work" "$@"
