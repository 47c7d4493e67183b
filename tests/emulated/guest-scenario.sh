#!/bin/sh
# Runs inside the emulated PC. Prints what the host compares with expected.txt.

reg() { dd if=/dev/port bs=1 skip="$1" count=1 2>/dev/null | hexdump -v -e '1/1 "%02x"'; }
poke() { printf "\\$(printf %o "$2")" | dd of=/dev/port bs=1 seek="$1" count=1 conv=notrunc 2>/dev/null; }
# Three writes (a5 5a N) to LPT 1's data register that the host finds in QEMU's trace of
# data-register writes: everything after them, up to the next marker, is the scenario's. Each
# marker is followed by writes that set LPT 1 again.
marker() { poke 888 165; poke 888 90; poke 888 "$1"; }
sentinels() { poke 888 170; poke 632 85; }
ctl() {
    out=$(velmoractl "$@" 2>&1)
    status=$?
    echo "CTL $* -> $(echo $out) [$status]"
}
as_user() { su -s /bin/sh velmora -c "$*" 2>&1; }

cat > /bin/regs <<'REGS'
#!/bin/sh
echo "REGS 888=$(dd if=/dev/port bs=1 skip=888 count=1 2>/dev/null | hexdump -v -e '1/1 "%02x"') 632=$(dd if=/dev/port bs=1 skip=632 count=1 2>/dev/null | hexdump -v -e '1/1 "%02x"')"
REGS
chmod +x /bin/regs
STEPS="1 8 1 all-on all-on 3 all-off 1 lpt2 2 lpt1 lpt1 5"

echo "== ppdev"
ls /dev/parport0 /dev/parport1
marker 1
sentinels
regs
relaydriver --after regs replay $STEPS

echo "== velmoractl"
marker 2
ctl set 0x81
ctl get
ctl on 2 3
ctl off 8
ctl get
ctl --port lpt2 set 0x40
ctl --port /dev/parport1 toggle 1
ctl pulse 5 100
ctl --format json get
ctl get
ctl list
regs

echo "== errors"
marker 3
echo "velmora:x:1000:1000::/:/bin/sh" >> /etc/passwd
echo "velmora:x:1000:" >> /etc/group
echo "lp:x:7:velmora" >> /etc/group
as_user relaydriver write 888 0x21
chgrp lp /dev/parport0 && chmod 660 /dev/parport0
as_user relaydriver write 888 0x22 | grep STEP
as_user velmoractl --port 0x3bc set 1
echo "status $?"
relaydriver hold /dev/parport1 3 &
sleep 1
relaydriver write 632 0x23 > /tmp/busy
grep STEP /tmp/busy
elapsed=$(sed -n 's/^ELAPSED //p' /tmp/busy)
if [ "$elapsed" -lt 1500 ]; then echo "BUSY gave up in time"; else echo "BUSY took ${elapsed} ms"; fi
wait
relaydriver write 632 0x24 | grep STEP
regs

echo "== /dev/port"
rmmod ppdev
ls /dev/parport* 2>/dev/null
marker 4
sentinels
regs
relaydriver --after regs replay $STEPS
