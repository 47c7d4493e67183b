#!/bin/sh
# Runs inside the emulated PC after the parallel ports' scenario: USB HID relay boards made with
# uhid (hidboard), and a serial relay board behind QEMU's usb-serial, whose frames the host's
# serialboard.py takes. Every line is compared by the host with expected-boards.txt.

ctl() {
    out=$(velmoractl "$@" 2>&1)
    status=$?
    echo "CTL $* -> $(echo $out) [$status]"
}
# Waits up to 20 s for a condition (USB enumerates slowly in an emulated PC on a busy machine).
wait_for() {
    i=0
    while ! eval "$1" && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
    eval "$1" || echo "TIMEOUT waiting for: $1"
}
cat > /bin/plug <<'PLUG'
#!/bin/sh
# plug SERIAL CHANNELS: a HID relay board is plugged in; back once the kernel made its hidraw node.
hidboard "$1" "$2" &
echo $! > "/tmp/hidboard-$1.pid"
i=0
while [ ! -e "/tmp/hidboard-$1.ready" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
PLUG
cat > /bin/unplug <<'UNPLUG'
#!/bin/sh
# unplug SERIAL: the board goes (UHID_DESTROY); back once it is gone.
kill -TERM "$(cat "/tmp/hidboard-$1.pid")"
i=0
while [ -e "/tmp/hidboard-$1.ready" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
UNPLUG
chmod +x /bin/plug /bin/unplug

# The USB serial adapter enumerates while the HID boards are tried.
for m in usb-common usbcore uhci-hcd usbserial ftdi_sio cdc-acm; do insmod /lib/modules/$m.ko; done

echo "== hid"
insmod /lib/modules/hid.ko
insmod /lib/modules/hid-generic.ko
insmod /lib/modules/uhid.ko
ctl list
plug VLM01 8
ctl list
ctl --port hid get
ctl --port hid on 3
ctl --port hid:VLM01 on 1 8
ctl --port hid:VLM01 off 1
ctl --port hid:VLM01 toggle 2 3
ctl --port hid:VLM01 all-on
ctl --port hid:VLM01 set 0x81
ctl --port hid:VLM01 pulse 4 100
ctl --port hid:VLM01 all-off
ctl --port hid:VLM01 --format json get
ctl --port hid:VLM01 inputs

echo "== two boards, one of four channels"
plug VLM02 4
ctl list
ctl --port hid on 1
ctl --port hid:VLM02 on 2 4
ctl --port hid:VLM02 on 5
ctl --port hid:VLM02 set 0x1f
ctl --port hid:VLM02 all-on
ctl --port hid:VLM01 toggle 8
ctl --port hid:VLM02 get
ctl --port hid:VLM01 get
ctl --port hid:VLM03 on 1

echo "== unplug and replug"
unplug VLM01
ctl --port hid:VLM01 on 1
ctl --port hid get
plug VLM01 8
ctl --port hid:VLM01 get
ctl --port hid:VLM01 on 6
# One program keeps one board object through the unplug, as the window does: it fails while the
# board is gone and works again, found by its serial, once it is back.
relaydriver board hid:VLM02 1 '!unplug VLM02' 2 3 '!plug VLM02 4' 4 all-off
unplug VLM01
unplug VLM02

echo "== serial"
wait_for '[ -c /dev/ttyUSB0 ]'
ctl --port serial:/dev/ttyUSB0 get
ctl --port serial:/dev/ttyUSB0 on 3
ctl --port serial:/dev/ttyUSB0 get
mkdir -p /dev/serial/by-id
ln -s ../../ttyUSB0 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0
ctl --port serial:/dev/serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0 on 1 8
ctl --port serial:/dev/ttyUSB0 --format json get
ctl --port serial:/dev/ttyUSB0 --channels 4 on 5
ctl --port serial:/dev/ttyUSB0 --channels 4 all-on
ctl --port serial:/dev/ttyUSB0 pulse 6 100
ctl --port serial:/dev/ttyUSB0 get
ctl --port serial:/dev/ttyUSB0 all-off
# A board that answers 0xFF: asked, its answer is the state even when our record is gone, and
# the record learns it.
ctl --port serial:/dev/ttyUSB0 on 2 7
rm /run/lock/velmora-serial-ttyUSB0-uid0.state
ctl --port serial:/dev/ttyUSB0 get
ctl --port serial:/dev/ttyUSB0 --ask-state get
ctl --port serial:/dev/ttyUSB0 get
ctl --port serial:/dev/ttyUSB0 --frame-gap 0 all-off
ls /run/lock/velmora-serial-*

# velmorad's unit opens devices by class (DeviceAllow=char-NAME): each name must be one the kernel's
# drivers register, as /proc/devices lists them, or the service could not open those boards.
echo "== the unit's device classes"
insmod /lib/modules/ppdev.ko 2>/dev/null  # the scenario took it away to try /dev/port
for class in $(cat /etc/device-classes); do
    if sed -n '/^Character devices:/,/^$/p' /proc/devices | awk -v c="$class" '$2 == c {found = 1} END {exit !found}'; then
        echo "char-$class: a driver registers it"
    else
        echo "char-$class: no driver registers it"
    fi
done
