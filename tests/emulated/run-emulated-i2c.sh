#!/usr/bin/env bash
# Boots Debian's kernel in QEMU with i2c-dev and i2c-stub, runs guest-i2c.sh there with our
# velmoractl and velmorad's port side (i2chub) on the stub's expanders, and compares the guest's transcript (the registers read back
# with busybox's i2cget, every SMBus write from the kernel's trace) with expected-i2c.txt.
#
#   run-emulated-i2c.sh VELMORACTL WORKDIR KERNELDIR I2CHUB
#
# The kernel package is fetched once into KERNELDIR (shared with the other emulated machines).
# Exit 77 (skipped) when it cannot be had, except under CI, where that is a failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ctl=$1 work=$2 kernel_work=$3 i2chub=$4
mkdir -p "$work" "$kernel_work"

skip_or_fail() {
    echo "emulated PC (I2C): $*" >&2
    if [ "${CI:-}" = true ]; then exit 1; fi
    exit 77
}


. "$here/guest-kernel.sh"
# What it needs from Debian.
need_packages qemu-system-x86 busybox-static cpio
fetch_kernel "$kernel_work"

initrd=$work/initramfs
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,lib/modules,etc,tmp,proc,sys,dev,run/lock}
cp /bin/busybox "$initrd/bin/busybox"
cp "$ctl" "$initrd/bin/velmoractl"
cp "$i2chub" "$initrd/bin/i2chub"
add_modules "$initrd" drivers/i2c/i2c-dev drivers/i2c/i2c-stub drivers/misc/eeprom/at24
cp "$here/guest-i2c.sh" "$initrd/scenario.sh"
cat > "$initrd/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
chmod 1777 /run/lock
insmod /lib/modules/i2c-dev.ko
insmod /lib/modules/i2c-stub.ko chip_addr=0x20,0x21,0x27,0x50
insmod /lib/modules/at24.ko
sh /scenario.sh 2>&1 | sed 's/^/GUEST: /'
echo "SCENARIO-END"
poweroff -f
INIT
chmod +x "$initrd/init"
echo "root:x:0:0::/:/bin/sh" > "$initrd/etc/passwd"
echo "nobody:x:65534:65534::/:/bin/sh" >> "$initrd/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$initrd/etc/group"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"

console=$work/console.log
timeout 300 qemu-system-x86_64 -M pc -m 256M -nodefaults -display none -no-reboot \
    -serial stdio -monitor none \
    -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    < /dev/null > "$console" 2>&1
qemu_status=$?

actual=$work/actual-i2c.txt
tr -d '\r' < "$console" | sed -n 's/^GUEST: //p; /^SCENARIO-END/p' > "$actual"
if [ $qemu_status -ne 0 ] || ! grep -q SCENARIO-END "$actual" || ! diff -u "$here/expected-i2c.txt" "$actual"; then
    echo "emulated PC (I2C): the guest's transcript differs from expected-i2c.txt (qemu status $qemu_status)." >&2
    echo "---- guest console ----" >&2
    tr -d '\r' < "$console" >&2
    exit 1
fi
echo "emulated PC (I2C): every register and SMBus write as expected"
