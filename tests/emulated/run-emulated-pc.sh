#!/usr/bin/env bash
# Boots a Debian kernel in QEMU with parallel ports at 0x378 and 0x278, runs
# guest-scenario.sh there with our port layer (relaydriver) and velmoractl, and compares what the
# guest read back from the data registers, and what QEMU saw written to them, with expected.txt.
# Then guest-boards.sh drives USB HID relay boards made with uhid (hidboard) and a serial relay
# board on QEMU's usb-serial, whose frames serialboard.py takes on the host: compared with
# expected-boards.txt.
#
#   run-emulated-pc.sh RELAYDRIVER VELMORACTL HUBREADBACK WORKDIR HIDBOARD
#
# The kernel package is fetched once per WORKDIR. Exit 77 (skipped) when it cannot be had,
# except under CI, where that is a failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
driver=$1 ctl=$2 hub=$3 work=$4 hidboard=$5
mkdir -p "$work"

skip_or_fail() {
    echo "emulated PC: $*" >&2
    if [ "${CI:-}" = true ]; then exit 1; fi
    exit 77
}

# What it needs from Debian, and the kernel linux-image-amd64 points at, with its parport,
# parport_pc and ppdev modules.
. "$here/guest-kernel.sh"
need_packages qemu-system-x86 busybox-static cpio python3
fetch_kernel "$work"

# The initramfs: busybox, the modules, our static programs and the scenarios.
initrd=$work/initramfs
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,lib/modules,etc,tmp,proc,sys,dev}
cp /bin/busybox "$initrd/bin/busybox"
cp "$driver" "$initrd/bin/relaydriver"
cp "$ctl" "$initrd/bin/velmoractl"
cp "$hub" "$initrd/bin/hubreadback"
cp "$hidboard" "$initrd/bin/hidboard"
add_modules "$initrd" drivers/parport/parport drivers/parport/parport_pc drivers/char/ppdev \
    drivers/hid/hid drivers/hid/hid-generic drivers/hid/uhid \
    drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/usb/host/uhci-hcd \
    drivers/usb/serial/usbserial drivers/usb/serial/ftdi_sio drivers/usb/class/cdc-acm \
    drivers/i2c/i2c-dev
cp "$here/guest-init.sh" "$initrd/init"
cp "$here/guest-scenario.sh" "$initrd/scenario.sh"
cp "$here/guest-boards.sh" "$initrd/boards.sh"
# The device classes velmorad's unit allows, which the guest looks up in its /proc/devices.
sed -n 's/^DeviceAllow=char-\([^ ]*\) .*/\1/p' "$here/../../packaging/velmorad.service.in" > "$initrd/etc/device-classes"
echo "root:x:0:0::/:/bin/sh" > "$initrd/etc/passwd"
echo "root:x:0:" > "$initrd/etc/group"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"

console=$work/console.log trace=$work/trace.log serial=$work/serial.txt
rm -f "$console" "$trace" "$serial"
# The serial board's end of QEMU's usb-serial: a socket in a short path (a UNIX socket's is limited).
sockdir=$(mktemp -d /tmp/velmora-serial.XXXXXX)
python3 "$here/serialboard.py" "$sockdir/board" "$serial" &
board_pid=$!
for _ in $(seq 100); do [ -e "$sockdir/board.ready" ] && break; sleep 0.05; done
timeout 600 qemu-system-x86_64 -M pc -m 256M -nodefaults -display none -no-reboot \
    -serial stdio -monitor none \
    -parallel null -parallel null \
    -device piix3-usb-uhci,id=usb -chardev socket,id=relayboard,path="$sockdir/board" \
    -device usb-serial,bus=usb.0,chardev=relayboard \
    -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    -trace parallel_ioport_write -D "$trace" \
    < /dev/null > "$console" 2>&1
qemu_status=$?
wait $board_pid
rm -rf "$sockdir"

# The transcript: what the guest printed (without the kernel's own lines), then the data-register
# writes QEMU traced after each marker.
actual=$work/actual.txt
tr -d '\r' < "$console" | grep -E '^(==|STEP|REGS|CTL|BUSY|WRITERS|ON-RACE|PULSE|HUB|INPUTS|status|/dev/|Cannot|velmoractl:|SCENARIO-END)' > "$actual"
awk '
    /parallel_ioport_write/ && / addr 0x00 / {
        v = $NF; sub(/^0x/, "", v); if (length(v) == 1) v = "0" v
        w[n++] = v
    }
    # Segments whose marker is 0x10 or more come from programs running at once: their order
    # varies, so only the number of writes is shown.
    function flush() {
        if (seg == "") return
        print counted ? seg " " count " writes" : seg
    }
    END {
        seg = ""
        for (i = 0; i < n; i++) {
            if (i + 2 < n && w[i] == "a5" && w[i + 1] == "5a") {
                flush()
                seg = "TRACE after marker " w[i + 2] ":"
                counted = w[i + 2] >= "10"; count = 0
                i += 2
            } else if (seg != "") { seg = counted ? seg : seg " " w[i]; count++ }
        }
        flush()
    }' "$trace" >> "$actual"

# The boards: what the guest printed (the HID boards' emulator among it), then the serial board's frames.
boards=$work/actual-boards.txt
{ tr -d '\r' < "$console" | sed -n 's/^BOARDS: //p'; cat "$serial" 2>/dev/null; } > "$boards"

if [ $qemu_status -ne 0 ] || ! grep -q SCENARIO-END "$actual" || ! diff -u "$here/expected.txt" "$actual" \
    || ! diff -u "$here/expected-boards.txt" "$boards"; then
    echo "emulated PC: the guest's transcript differs from expected.txt or expected-boards.txt (qemu status $qemu_status)." >&2
    echo "---- guest console ----" >&2
    tr -d '\r' < "$console" >&2
    exit 1
fi
echo "emulated PC: every byte, address and write count as expected; every board command, frame and state too"
