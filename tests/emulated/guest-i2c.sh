#!/bin/sh
# The I2C boards' scenario in the emulated PC: i2c-stub plays expanders at 0x20 (an MCP23008
# board, active-low, 4 relays), 0x21 (a PCA9554 board, active-high, 8 relays) and 0x27 (where
# only a PCF8574's sent bytes can be shown), which are
# plain register files: each register starts as the chip's does at power-on, set here with
# busybox's i2cset. velmoractl drives them through i2c-dev; busybox's i2cget reads the registers
# back, and the kernel's smbus_write trace event shows every write in the order the chip took it.
T=/sys/kernel/tracing
mount -t tracefs nodev $T
echo 1 > $T/events/smbus/smbus_write/enable

bus=
for d in /sys/class/i2c-dev/i2c-*; do
    [ "$(cat "$d/name")" = "SMBus stub driver" ] && bus=${d##*/i2c-}
done
echo "I2C stub bus: i2c-$bus"

# The SMBus writes since the last call, as "WRITE 0x20 reg 0a=0d" (a PCF8574's byte: "SEND 0x27 fa"),
# then the trace emptied.
writes() {
    awk '/smbus_write:/ {
        for (i = 1; i <= NF; i++) {
            if ($i ~ /^a=/) a = substr($i, 3)
            if ($i ~ /^c=/) c = substr($i, 3)
        }
        d = $NF; gsub(/[][]/, "", d)
        if (length(c) == 1) c = "0" c
        if ($0 ~ / BYTE l=/) printf "SEND 0x%s %s\n", substr(a, 2), c
        else printf "WRITE 0x%s reg %s=%s\n", substr(a, 2), c, d
    }' $T/trace
    echo > $T/trace
}
regs() {
    at=$1
    shift
    line="REGS $at"
    for r in "$@"; do line="$line $r=$(i2cget -y "$bus" "$at" "$r" b)"; done
    echo "$line"
}
ctl() {
    echo "CTL velmoractl $*"
    velmoractl "$@"
    echo "status $?"
}

# The MCP23008 at power-on: IODIR all inputs, OLAT 0; its pins read high through the board's pull-ups.
i2cset -y "$bus" 0x20 0x00 0xff b
i2cset -y "$bus" 0x20 0x0a 0x00 b
i2cset -y "$bus" 0x20 0x09 0xff b
# The PCA9554: configuration all inputs, output register 0xff; the pins read low (pull-downs).
i2cset -y "$bus" 0x21 0x03 0xff b
i2cset -y "$bus" 0x21 0x01 0xff b
i2cset -y "$bus" 0x21 0x00 0x00 b
echo > $T/trace

echo "== list"
velmoractl list
velmoractl --format json list

echo "== MCP23008, active-low, 4 relays"
B="--port i2c:$bus:0x20:mcp23008:active-low --channels 4"
# Reading writes nothing: the relays rest where the pull-ups hold them.
ctl $B get
writes
regs 0x20 0x00 0x0a
# The first command: the latch first, then the direction, for the relays' pins alone.
ctl $B on 2
writes
regs 0x20 0x00 0x0a
ctl $B on 1 3
writes
ctl $B toggle 2
writes
ctl $B get
ctl $B off 1
writes
ctl $B all-on
writes
ctl $B all-off
writes
ctl $B pulse 4 300
writes
regs 0x20 0x00 0x0a
# Written by the name's other spellings, it is the same board.
ctl --port "i2c:/dev/i2c-$bus:32:mcp23008:active-low" --channels 4 set 0x09
writes
regs 0x20 0x00 0x0a

echo "== velmorad's start (its port side), MCP23008 active-low, 4 relays"
# Each run is a boot's first start, on a chip at power-on: the relays rest at the pull-ups but
# relay 2, whose pin something outside holds low.
hub() {
    i2cset -y "$bus" 0x20 0x00 0xff b
    i2cset -y "$bus" 0x20 0x0a 0x00 b
    i2cset -y "$bus" 0x20 0x09 0xfd b
    echo > $T/trace
    rm -rf /tmp/hub-run && mkdir /tmp/hub-run
    echo "HUB power_on = $1"
    RUNTIME_DIRECTORY=/tmp/hub-run i2chub "i2c:$bus:0x20:mcp23008:active-low" 4 "$1" 2>&1 | grep -v '^velmorad:'
    writes
    regs 0x20 0x00 0x0a
}
hub keep
hub off
hub 0x05
# A chip already set up: only the latch is written.
mkdir -p /tmp/hub-run2
RUNTIME_DIRECTORY=/tmp/hub-run2 i2chub "i2c:$bus:0x20:mcp23008:active-low" 4 0x08 2>&1 | grep -v '^velmorad:'
writes

echo "== PCA9554, 8 relays, eight programs at once"
P="--port i2c:$bus:0x21:pca9554"
for k in 1 2 3 4 5 6 7 8; do
    (velmoractl $P on $k > /dev/null; echo "exit $?" > /tmp/exit-$k) &
done
wait
cat /tmp/exit-* | sort | uniq -c | sed 's/^ */PROGRAMS /'
# Each took the latch as the one before had left it: eight latch writes, one direction write
# after the first latch write, and every relay on in the end.
writes > /tmp/pca-writes
echo "LATCH WRITES $(grep -c 'reg 01=' /tmp/pca-writes)"
echo "DIRECTION WRITES $(grep 'reg 03=' /tmp/pca-writes)"
echo "FIRST WRITE $(head -n 1 /tmp/pca-writes | sed 's/=.*//')"
echo "DIRECTION WRITE IS WRITE NUMBER $(grep -n 'reg 03=' /tmp/pca-writes | cut -d: -f1)"
regs 0x21 0x01 0x03
ctl $P --format json get

echo "== PCF8574, active-low"
# i2c-stub has no PCF8574: it takes a sent byte as a register pointer, so only what is sent is
# shown. set writes without reading: one byte, the pins beyond the channels 1 (inputs).
ctl --port "i2c:$bus:0x27:pcf8574:active-low" set 0x05
writes
ctl --port "i2c:$bus:0x27:pcf8574:active-low" --channels 4 set 0x0f
writes

echo "== errors"
ctl --port "i2c:$bus:0x30:mcp23008" get
ctl --port "i2c:7:0x20:mcp23008" on 1
# A kernel driver bound to an address: at24 takes 0x50 as an EEPROM.
echo 24c02 0x50 > "/sys/bus/i2c/devices/i2c-$bus/new_device"
ctl --port "i2c:$bus:0x50:pcf8574" on 1
# Only root may open the bus here (the devtmpfs default, as on plain Debian).
echo "CTL (as nobody) velmoractl --port i2c:$bus:0x20:mcp23008 get"
su -s /bin/sh nobody -c "velmoractl --port i2c:$bus:0x20:mcp23008 get"
echo "status $?"
writes
regs 0x20 0x00 0x0a
for class in i2c; do
    if sed -n '/^Character devices:/,/^$/p' /proc/devices | awk -v c="$class" '$2 == c {found = 1} END {exit !found}'; then
        echo "char-$class: a driver registers it"
    else
        echo "char-$class: no driver registers it"
    fi
done
