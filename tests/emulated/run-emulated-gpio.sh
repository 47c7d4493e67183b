#!/usr/bin/env bash
# Boots a Debian kernel in QEMU with a CP2112 USB-to-GPIO bridge made with uhid (cp2112board),
# which the kernel's hid-cp2112 makes the gpiochip cp2112_gpio, runs guest-gpio.sh there with the
# window's board (relaydriver), velmoractl and velmorad, and compares what the guest printed (the
# chip's log of every write that can change a pin among it) with expected-gpio.txt. It also
# checks the chip's log on its own: while the interlocked channels are switched, no pin state has
# both of them on.
#
#   run-emulated-gpio.sh VELMORACTL RELAYDRIVER CP2112BOARD VELMORAD WORKDIR KERNELDIR
#
# velmorad is linked dynamically: it goes into the initramfs with the libraries ldd names.
# The kernel package is fetched once into KERNELDIR (shared with the other emulated machines). Exit 77 (skipped) when it cannot be had,
# except under CI, where that is a failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ctl=$1 driver=$2 board=$3 daemon=$4 work=$5 kernel_work=$6
mkdir -p "$work" "$kernel_work"

skip_or_fail() {
    echo "emulated PC (GPIO): $*" >&2
    if [ "${CI:-}" = true ]; then exit 1; fi
    exit 77
}


. "$here/guest-kernel.sh"
# What it needs from Debian.
need_packages qemu-system-x86 busybox-static cpio
fetch_kernel "$kernel_work"

initrd=$work/initramfs
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,lib/modules,etc,tmp,proc,sys,dev}
cp /bin/busybox "$initrd/bin/busybox"
cp "$ctl" "$initrd/bin/velmoractl"
cp "$driver" "$initrd/bin/relaydriver"
cp "$board" "$initrd/bin/cp2112board"
cp "$daemon" "$initrd/bin/velmorad"
strip "$initrd/bin/velmorad" 2>/dev/null || true
for lib in $(ldd "$daemon" | grep -o '/[^ ]*'); do
    mkdir -p "$initrd$(dirname "$lib")"
    cp -L "$lib" "$initrd$lib"
done
add_modules "$initrd" drivers/hid/hid drivers/hid/uhid drivers/hid/hid-cp2112
cp "$here/guest-gpio.sh" "$initrd/init"
echo "root:x:0:0::/:/bin/sh" > "$initrd/etc/passwd"
printf 'root:x:0:\nlp:x:7:\n' > "$initrd/etc/group"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"

console=$work/console.log
rm -f "$console"
timeout 600 qemu-system-x86_64 -M pc -m 256M -nodefaults -display none -no-reboot \
    -serial stdio -monitor none \
    -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    < /dev/null > "$console" 2>&1
qemu_status=$?

actual=$work/actual-gpio.txt
tr -d '\r' < "$console" | grep -E '^(==|CP2112|CTL|STEP|HTTP|HISTORY|STATE|INPUTS|DAEMON|velmorad|  lines|gpiochip|/dev/|SCENARIO-END)' > "$actual"

# The interlock on the chip's own log: pins 0 and 1 (channels 1 and 2) never both driven high.
both=$(sed -n '/^== interlock$/,/^== interlock end$/p' "$actual" | grep -E '^CP2112 .* -> pins 11' || true)

if [ $qemu_status -ne 0 ] || ! grep -q SCENARIO-END "$actual" || [ -n "$both" ] \
    || ! diff -u "$here/expected-gpio.txt" "$actual"; then
    echo "emulated PC (GPIO): the guest's transcript differs from expected-gpio.txt (qemu status $qemu_status)." >&2
    [ -z "$both" ] || echo "the interlocked pins were both on: $both" >&2
    echo "---- guest console ----" >&2
    tr -d '\r' < "$console" >&2
    exit 1
fi
echo "emulated PC (GPIO): every pin write and command as expected; the interlocked pins never both on"
