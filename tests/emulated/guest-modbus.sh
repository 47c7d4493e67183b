#!/bin/busybox sh
# /init of the emulated PC for Modbus: the USB serial drivers, then velmoractl on the RTU board at
# the other end of /dev/ttyUSB0 (the host's pymodbus, unit 1; unit 2 is nobody). Every line the
# host compares is marked MODBUS:.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run/lock && chmod 1777 /run/lock
for m in usb-common usbcore uhci-hcd usbserial ftdi_sio; do insmod /lib/modules/$m.ko; done
n=0
while [ ! -c /dev/ttyUSB0 ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
ctl() {
    echo "\$ velmoractl $*"
    velmoractl "$@" 2>&1
    echo "status $?"
}
{
    ctl --port modbus:/dev/ttyUSB0:1 get
    ctl --port modbus:/dev/ttyUSB0:1 on 3
    ctl --port modbus:/dev/ttyUSB0:1 set 0xa5
    ctl --port modbus:/dev/ttyUSB0:1 toggle 1
    ctl --port modbus:/dev/ttyUSB0:1 get
    ctl --port modbus:/dev/ttyUSB0:2 on 1
    ctl --port modbus:/dev/ttyUSB0:1 --channels 4 off 3
    ctl --port modbus:/dev/ttyUSB0:1 get
} | sed 's/^/MODBUS: /'
poweroff -f
