#!/usr/bin/env bash
# Boots a Debian kernel in QEMU in which an FTDI FT245R relay board is made with FunctionFS on
# dummy_hcd (ft245board: the chip's side, printing every request and every change of its pins), and
# a second FTDI chip stands for a user's serial console on ftdi_sio; runs guest-ftdi.sh there with
# the velmoractl we ship (libftdi1 and libusb as shared libraries, copied in), and compares the
# guest's transcript with expected-ftdi.txt.
#
#   run-emulated-ftdi.sh VELMORACTL FT245BOARD WORKDIR KERNELWORK [GUEST-SCRIPT]
#
# The kernel is the one fetched into KERNELWORK (emulated_pc's work folder), once. With
# GUEST-SCRIPT (bench/ftdi-guest-bench.sh) that script runs instead, and its console is printed
# without any comparison.
# Exit 77 (skipped) when it cannot be had,
# except under CI, where that is a failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ctl=$1 board=$2 work=$3 kernel_work=$4 guest=${5:-$here/guest-ftdi.sh}
mkdir -p "$work"

skip_or_fail() {
    echo "emulated FTDI board: $*" >&2
    if [ "${CI:-}" = true ]; then exit 1; fi
    exit 77
}

for p in qemu-system-x86 busybox-static cpio; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || skip_or_fail "$p is not installed"
done

. "$here/guest-kernel.sh"
mkdir -p "$kernel_work"
fetch_kernel "$kernel_work"

initrd=$work/initramfs
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,lib/modules,lib64,etc,tmp,proc,sys,dev,run}
cp /bin/busybox "$initrd/bin/busybox"
cp "$board" "$initrd/bin/ft245board"
cp "$ctl" "$initrd/bin/velmoractl"
# velmoractl's shared libraries where the dynamic loader looks for them.
ldd "$ctl" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\/lib64\// {print $1}' | while read -r lib; do
    mkdir -p "$initrd$(dirname "$lib")"
    cp -L "$lib" "$initrd$lib"
done
[ -e "$initrd/lib64/ld-linux-x86-64.so.2" ] || skip_or_fail "no dynamic loader found for $ctl"
add_modules "$initrd" drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/usb/gadget/udc/udc-core \
    fs/configfs/configfs drivers/usb/gadget/libcomposite drivers/usb/gadget/function/usb_f_fs \
    drivers/usb/gadget/udc/dummy_hcd drivers/usb/serial/usbserial drivers/usb/serial/ftdi_sio
cat > "$initrd/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run/lock && chmod 1777 /run/lock
for m in usb-common usbcore udc-core configfs libcomposite usb_f_fs; do insmod /lib/modules/$m.ko; done
# Two emulated host controllers: the relay board on the first, the console cable on the second.
insmod /lib/modules/dummy_hcd.ko num=2
insmod /lib/modules/usbserial.ko
insmod /lib/modules/ftdi_sio.ko
mount -t configfs none /sys/kernel/config
sh /ftdi.sh 2>&1
echo "SCENARIO-END"
poweroff -f
INIT
chmod +x "$initrd/init"
cp "$guest" "$initrd/ftdi.sh"
echo "root:x:0:0::/:/bin/sh" > "$initrd/etc/passwd"
echo "root:x:0:" > "$initrd/etc/group"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"

console=$work/console.log
rm -f "$console"
timeout 300 qemu-system-x86_64 -M pc -m 256M -nodefaults -display none -no-reboot \
    -serial stdio -monitor none \
    -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    < /dev/null > "$console" 2>&1
qemu_status=$?

if [ $# -ge 5 ]; then
    tr -d '\r' < "$console"
    exit $qemu_status
fi
actual=$work/actual-ftdi.txt
tr -d '\r' < "$console" | grep -E '^(==|CTL|FT245|CHECK|TIMEOUT|SCENARIO-END)' > "$actual"
if [ $qemu_status -ne 0 ] || ! grep -q SCENARIO-END "$actual" || ! diff -u "$here/expected-ftdi.txt" "$actual"; then
    echo "emulated FTDI board: the guest's transcript differs from expected-ftdi.txt (qemu status $qemu_status)." >&2
    echo "---- guest console ----" >&2
    tr -d '\r' < "$console" >&2
    exit 1
fi
echo "emulated FTDI board: every request, pin byte and command as expected; ftdi_sio back on the board and never off the console"
