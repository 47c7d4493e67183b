#!/usr/bin/env bash
# Boots a Debian kernel in QEMU with QEMU's usb-serial (an FTDI chip to the guest's ftdi_sio, which
# makes /dev/ttyUSB0) whose other end is a Modbus RTU relay board that pymodbus plays on the host
# (modbusboard.py, through a pty pair socat makes), and runs guest-modbus.sh there with our
# velmoractl, linked against Debian's libmodbus as the package's is. The guest's lines and the
# board's (each write as pymodbus's datastore took it, then its coils) are compared with
# expected-modbus.txt.
#
#   run-modbus-pc.sh VELMORACTL WORKDIR
#
# The kernel package is fetched once per WORKDIR (shared with the emulated PC's other runner).
# Exit 77 (skipped) when it cannot be had, except under CI, where that is a failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ctl=$1 work=$2
mkdir -p "$work"

skip_or_fail() {
    echo "emulated Modbus PC: $*" >&2
    if [ "${CI:-}" = true ]; then exit 1; fi
    exit 77
}

for p in qemu-system-x86 busybox-static cpio socat python3-pymodbus python3-serial-asyncio; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || skip_or_fail "$p is not installed"
done

. "$here/guest-kernel.sh"
fetch_kernel "$work"

# The initramfs: busybox, the USB serial modules, velmoractl with the shared libraries it loads.
initrd=$work/initramfs-modbus
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,lib/modules,etc,tmp,proc,sys,dev,run}
cp /bin/busybox "$initrd/bin/busybox"
cp "$ctl" "$initrd/bin/velmoractl"
for lib in $(ldd "$ctl" | awk '/=> \// {print $3} /^\t\/lib/ {print $1}'); do
    mkdir -p "$initrd$(dirname "$lib")" && cp -L "$lib" "$initrd$lib"
done
add_modules "$initrd" drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/usb/host/uhci-hcd \
    drivers/usb/serial/usbserial drivers/usb/serial/ftdi_sio
cp "$here/guest-modbus.sh" "$initrd/init"
echo "root:x:0:0::/:/bin/sh" > "$initrd/etc/passwd"
echo "root:x:0:" > "$initrd/etc/group"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd-modbus.gz"

console=$work/console-modbus.log transcript=$work/modbus.txt
rm -f "$console" "$transcript"
# The board's end of QEMU's usb-serial: a socket in a short path (a UNIX socket's is limited).
sockdir=$(mktemp -d /tmp/velmora-modbus.XXXXXX)
/usr/bin/python3 "$here/modbusboard.py" "$sockdir" "$transcript" &
board_pid=$!
for _ in $(seq 600); do [ -e "$sockdir/ready" ] && break; sleep 0.05; done
[ -e "$sockdir/ready" ] || { kill $board_pid; rm -rf "$sockdir"; echo "emulated Modbus PC: the board did not start" >&2; exit 1; }
timeout 600 qemu-system-x86_64 -M pc -m 256M -nodefaults -display none -no-reboot \
    -serial stdio -monitor none \
    -device piix3-usb-uhci,id=usb -chardev socket,id=modbus,path="$sockdir/line" \
    -device usb-serial,bus=usb.0,chardev=modbus \
    -kernel "$vmlinuz" -initrd "$work/initrd-modbus.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    < /dev/null > "$console" 2>&1
qemu_status=$?
touch "$sockdir/done"
wait $board_pid
rm -rf "$sockdir"

actual=$work/actual-modbus.txt
{ tr -d '\r' < "$console" | sed -n 's/^MODBUS: //p'; cat "$transcript" 2>/dev/null; } > "$actual"
if [ $qemu_status -ne 0 ] || ! diff -u "$here/expected-modbus.txt" "$actual"; then
    echo "emulated Modbus PC: the transcript differs from expected-modbus.txt (qemu status $qemu_status)." >&2
    echo "---- guest console ----" >&2
    tr -d '\r' < "$console" >&2
    exit 1
fi
echo "emulated Modbus PC: every command, write and coil as expected"
