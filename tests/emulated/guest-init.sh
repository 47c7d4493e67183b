#!/bin/busybox sh
# /init of the emulated PC: loads the parallel-port drivers, runs the scenario and then the boards'
# (each of their lines marked BOARDS:), powers off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run/lock && chmod 1777 /run/lock
insmod /lib/modules/parport.ko
insmod /lib/modules/parport_pc.ko io=0x378,0x278 irq=none,none
insmod /lib/modules/ppdev.ko
# For the unit's char-i2c, looked up in /proc/devices by the boards' scenario.
insmod /lib/modules/i2c-dev.ko
sh /scenario.sh 2>&1
sh /boards.sh 2>&1 | sed 's/^/BOARDS: /'
echo "SCENARIO-END"
poweroff -f
