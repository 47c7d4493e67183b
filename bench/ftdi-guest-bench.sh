#!/bin/sh
# In the emulated PC of tests/emulated/run-emulated-ftdi.sh: the time of velmoractl commands on an
# FT245R made with FunctionFS on dummy_hcd, through libftdi1, libusb, usbfs and ftdi_sio's probe
# after each release; beside them, the time of a process that does nothing (busybox true).
wait_for() {
    i=0
    while ! eval "$1" && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
}
g=/sys/kernel/config/usb_gadget/board
mkdir -p $g/strings/0x409 $g/configs/c.1 $g/functions/ffs.board
echo 0x0403 > $g/idVendor; echo 0x6001 > $g/idProduct; echo 0x0600 > $g/bcdDevice
echo FTDI > $g/strings/0x409/manufacturer; echo "FT245R USB FIFO" > $g/strings/0x409/product
echo BENCH1 > $g/strings/0x409/serialnumber
ln -s $g/functions/ffs.board $g/configs/c.1/
mkdir -p /dev/ffs-board && mount -t functionfs board /dev/ffs-board
ft245board /dev/ffs-board BENCH1 > /dev/null &
wait_for "[ -e /tmp/ft245-BENCH1.ready ]"
echo dummy_udc.0 > $g/UDC
wait_for "ls /sys/bus/usb/devices/1-1:1.0/ 2>/dev/null | grep -q ttyUSB"
velmoractl --port ftdi:BENCH1 all-off
rounds=50
now() { read up idle < /proc/uptime; echo ${up%.*}${up#*.}; }  # hundredths of a second
start=$(now)
i=0; while [ $i -lt $rounds ]; do velmoractl --port ftdi:BENCH1 toggle $((i % 8 + 1)) || echo FAILED; i=$((i + 1)); done
toggles=$(now)
i=0; while [ $i -lt $rounds ]; do velmoractl --port ftdi:BENCH1 get > /dev/null || echo FAILED; i=$((i + 1)); done
gets=$(now)
i=0; while [ $i -lt $rounds ]; do velmoractl list > /dev/null || echo FAILED; i=$((i + 1)); done
lists=$(now)
i=0; while [ $i -lt $rounds ]; do velmoractl --port sim get > /dev/null 2>&1; i=$((i + 1)); done
sims=$(now)
ms() { echo $(( ($2 - $1) * 10 / rounds )); }
echo "BENCH ftdi_toggle_ms=$(ms $start $toggles) ftdi_get_ms=$(ms $toggles $gets) list_ms=$(ms $gets $lists) sim_get_ms=$(ms $lists $sims)"
