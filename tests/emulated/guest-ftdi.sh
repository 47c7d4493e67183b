#!/bin/sh
# Runs inside the emulated PC: an FT245R relay board (serial VLM245A1) on the first dummy_hcd
# controller and an FT232R that stands for a user's serial console (CONSOLE1) on the second, both
# made by ft245board through FunctionFS. Every line is compared by the host with expected-ftdi.txt.

ctl() {
    out=$(velmoractl "$@" 2>&1)
    status=$?
    echo "CTL $* -> $(echo $out | sed 's/process [0-9]*/process PID/g') [$status]"
}
# Waits up to 20 s for a condition (USB enumerates slowly in an emulated PC on a busy machine).
wait_for() {
    i=0
    while ! eval "$1" && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
    eval "$1" || echo "TIMEOUT waiting for: $1"
}
# gadget NAME SERIAL PRODUCT UDC: an FTDI chip plugged into that controller.
gadget() {
    g=/sys/kernel/config/usb_gadget/$1
    mkdir -p $g/strings/0x409 $g/configs/c.1 $g/functions/ffs.$1
    echo 0x0403 > $g/idVendor
    echo 0x6001 > $g/idProduct
    echo 0x0600 > $g/bcdDevice
    echo 0x0200 > $g/bcdUSB
    echo FTDI > $g/strings/0x409/manufacturer
    echo "$3" > $g/strings/0x409/product
    echo "$2" > $g/strings/0x409/serialnumber
    echo 90 > $g/configs/c.1/MaxPower
    ln -s $g/functions/ffs.$1 $g/configs/c.1/
    mkdir -p /dev/ffs-$1
    mount -t functionfs $1 /dev/ffs-$1
    ft245board /dev/ffs-$1 "$2" "$3" &
    wait_for "[ -e /tmp/ft245-$2.ready ]"
    plug $1 $4
}
# plug NAME UDC / unplug NAME: the chip's cable; back once ftdi_sio has made (or dropped) its tty.
plug() {
    echo $2 > /sys/kernel/config/usb_gadget/$1/UDC
    bus=$(( ${2#dummy_udc.} + 1 ))
    wait_for "ls /sys/bus/usb/devices/$bus-1:1.0/ 2>/dev/null | grep -q ttyUSB"
}
unplug() {
    echo "" > /sys/kernel/config/usb_gadget/$1/UDC
    wait_for "[ ! -e /sys/bus/usb/devices/$2-1 ]"
}
# What drives a chip's interface now, and its tty: "ftdi_sio ttyUSB0", or "none".
driver() {
    d=$(basename "$(readlink /sys/bus/usb/devices/$1-1:1.0/driver 2>/dev/null)" 2>/dev/null)
    t=$(ls /sys/bus/usb/devices/$1-1:1.0/ 2>/dev/null | grep ttyUSB)
    echo "${d:-none} ${t:-no-tty}"
}

# Every uevent of the kernel (busybox's uevent runs the logger for each at once, so that the lines
# come in any order: their numbers tell the kernel's).
cat > /bin/uevent-log <<'LOG'
#!/bin/sh
echo "$SEQNUM $ACTION $DEVPATH" >> /tmp/uevents
LOG
chmod +x /bin/uevent-log
uevent /bin/uevent-log &

echo "== two FTDI chips: the relay board and a console cable in use"
gadget board VLM245A1 "FT245R USB FIFO" dummy_udc.0
gadget console CONSOLE1 "FT232R USB UART" dummy_udc.1
console_tty=$(ls /sys/bus/usb/devices/2-1:1.0/ | grep ttyUSB)
board_tty=$(ls /sys/bus/usb/devices/1-1:1.0/ | grep ttyUSB)
# Someone's terminal on the console cable, open all through.
cat /dev/$console_tty > /dev/null &
console_reader=$!
wait_for "ls -l /proc/$console_reader/fd 2>/dev/null | grep -q $console_tty"
echo "CHECK board $(driver 1), console $(driver 2)"
ctl list
ctl --port ftdi on 1

echo "== ftdi:VLM245A1: a chip not driven yet, then one driven"
ctl --port ftdi:VLM245A1 get
before=$(cat /sys/kernel/uevent_seqnum)
ctl --port ftdi:VLM245A1 on 1
# ftdi_sio let go of the board's interface for the command and took it again after; nothing of
# the console's moved: the events since the command began, once none of them is missing, of what
# hangs on either chip's interface.
since() { sort -n /tmp/uevents | awk -v n=$before '$1 > n { if ($1 != ++n) exit 1; print }'; }
wait_for "since > /tmp/since && grep -q ' bind .*/1-1:1.0\$' /tmp/since"
echo "CHECK uevents of the command: $(grep -- '-1:1.0' /tmp/since | sed 's|^[0-9]* \([a-z]*\) .*/\([12]-1:1.0\)|\1 \2|' | tr '\n' ',')"
echo "CHECK board $(driver 1), console $(driver 2)"
ctl --port ftdi:VLM245A1 on 3
ctl --port ftdi:VLM245A1 toggle 1 8
ctl --port ftdi:VLM245A1 get
ctl --port ftdi:VLM245A1 set 0x5a
ctl --port ftdi:VLM245A1 --channels 4 get
ctl --port ftdi:VLM245A1 all-off
echo "CHECK lock files: $(ls /run/lock | grep velmora-ftdi | tr '\n' ' ')"

echo "== the board's own tty open in another program: it is not taken from it"
cat /dev/$board_tty > /dev/null &
reader=$!
wait_for "ls -l /proc/$reader/fd 2>/dev/null | grep -q $board_tty"
ctl --port ftdi:VLM245A1 on 2
kill $reader
wait $reader 2>/dev/null

echo "== a user who may not open the chip's USB node, then one in the group the udev rule gives it to"
echo "user:x:1000:1000::/:/bin/sh" >> /etc/passwd
echo "user:x:1000:" >> /etc/group
as_user() {
    out=$(su -s /bin/sh -c "velmoractl $*" user 2>&1)
    status=$?
    echo "CTL (user) $* -> $(echo $out) [$status]"
}
as_user --port ftdi:VLM245A1 on 4
# What 60-velmora.rules does for an FT245R (no udevd in this guest): group lp, 0660.
echo "lp:x:7:user" >> /etc/group
node=/dev/bus/usb/001/$(printf %03d $(cat /sys/bus/usb/devices/1-1/devnum))
chgrp 7 $node && chmod 0660 $node
as_user --port ftdi:VLM245A1 on 4
ctl --port ftdi:VLM245A1 get

echo "== unplugged and plugged in again: a fresh chip at a new address"
unplug board 1
ctl --port ftdi:VLM245A1 get
plug board dummy_udc.0
ctl --port ftdi:VLM245A1 on 2
ctl --port ftdi get
echo "CHECK lock files: $(ls /run/lock | grep velmora-ftdi | tr '\n' ' ')"

echo "== the console cable all along"
echo "CHECK board $(driver 1), console $(driver 2), its terminal $( [ -d /proc/$console_reader ] && echo still open || echo gone)"
kill $console_reader
wait $console_reader 2>/dev/null

echo "== the board alone: ftdi takes it"
unplug console 2
ctl --port ftdi get
# ftdi_sio stays off the board all through a pulse, so that nothing writes pin bytes to its tty,
# and is back once velmoractl ends (here by SIGTERM, which ends the pulse first).
velmoractl --port ftdi pulse 1 60000 &
pulse=$!
wait_for "[ \"\$(driver 1)\" = 'none no-tty' ]"
# Another command meanwhile takes its turn after the pulse's "on", finds ftdi_sio taken already
# and gives nothing back: the pulse's process took it and gives it back.
ctl --port ftdi:VLM245A1 get
echo "CHECK during the pulse: board $(driver 1)"
kill -TERM $pulse
wait $pulse
echo "CHECK pulse ended by SIGTERM: status $?, board $(driver 1)"
