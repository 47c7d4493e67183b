#!/bin/busybox sh
# /init of the emulated Raspberry Pi 3: brings up QEMU's USB network (the broker is the host's, at
# 10.0.2.2), runs the scenario, says it is done. QEMU's raspi3b does not stop at a poweroff: the
# host ends QEMU when it reads PI-DONE.
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run/lock /tmp /var/lib/velmorad /run/velmorad && chmod 1777 /run/lock /tmp
for m in usb-common roles udc-core usbcore dwc2 mii usbnet cdc_ether; do insmod /lib/modules/$m.ko; done
# The USB controller takes some seconds to find QEMU's network device.
for _ in $(seq 120); do [ -e /sys/class/net/usb0 ] && break; sleep 0.5; done
ip link set lo up
ip link set usb0 up && ip addr add 10.0.2.15/24 dev usb0 && ip route add default via 10.0.2.2
sh /scenario.sh 2>&1
echo "PI-DONE"
while :; do sleep 60; done
