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
# velmoractl inputs against an independent read of the status register (base + 1): input 1..5
# are bits 6, 7 (inverted), 5, 4 and 3.
inputs_agree() {
    s=$(dd if=/dev/port bs=1 skip=$(($2 + 1)) count=1 2>/dev/null | hexdump -v -e '1/1 "%u"')
    want="$(( (s >> 6) & 1 )) $(( 1 - ((s >> 7) & 1) )) $(( (s >> 5) & 1 )) $(( (s >> 4) & 1 )) $(( (s >> 3) & 1 ))"
    got=$(velmoractl --port "$1" inputs 2>&1 | head -1)
    if [ "$got" = "$want" ]; then echo "INPUTS $1 through $3: agree"; else echo "INPUTS $1 through $3: velmoractl '$got', base+1 = $s gives '$want'"; fi
}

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
ctl --port 0xcf9 set 0x0e
relaydriver hold /dev/parport1 3 &
sleep 1
relaydriver write 632 0x23 > /tmp/busy
grep STEP /tmp/busy
elapsed=$(sed -n 's/^ELAPSED //p' /tmp/busy)
if [ "$elapsed" -lt 1500 ]; then echo "BUSY gave up in time"; else echo "BUSY took ${elapsed} ms"; fi
wait
relaydriver write 632 0x24 | grep STEP
regs

echo "== many programs, one port"
# Writers and read-modify-writes at once: each takes its turn, none fails as busy, none loses
# another's channel. The trace after a marker of 0x10 or more is counted: one write per command.
marker 16
for k in 1 2 3 4 5 6 7 8; do
    ( i=0; while [ $i -lt 10 ]; do relaydriver write 632 $k | grep -c "in use"; i=$((i + 1)); done ) > /tmp/writer$k &
done
wait
echo "WRITERS 8 x 10 at once, in use: $(cat /tmp/writer* | awk '{ n += $1 } END { print n }')"
lost=0 failed=0 round=0
while [ $round -lt 20 ]; do
    velmoractl set 0
    for k in 1 2 3 4 5 6 7 8; do ( velmoractl on $k; echo $? > /tmp/on$k ) & done
    wait
    [ "$(reg 888)" = ff ] || lost=$((lost + 1))
    for k in 1 2 3 4 5 6 7 8; do [ "$(cat /tmp/on$k)" = 0 ] || failed=$((failed + 1)); done
    round=$((round + 1))
done
echo "ON-RACE 20 rounds of 8 at once: rounds without ff $lost, failed commands $failed"
marker 5
velmoractl set 0
velmoractl pulse 1 1500 &
sleep 0.5
velmoractl on 8
wait
echo "PULSE with on 8 during it: $(reg 888)"
velmoractl pulse 4 5000 &
pulse=$!
sleep 0.5
kill -TERM $pulse
wait $pulse
echo "PULSE ended by SIGTERM: status $? $(reg 888)"
# velmorad's read-back through ppdev gives what velmoractl wrote.
velmoractl set 0x5a
velmoractl --port lpt2 set 0xa5
hubreadback
inputs_agree lpt1 888 ppdev
inputs_agree lpt2 632 ppdev

echo "== /dev/port"
rmmod ppdev
ls /dev/parport* 2>/dev/null
marker 4
sentinels
regs
relaydriver --after regs replay $STEPS
inputs_agree lpt1 888 /dev/port
inputs_agree lpt2 632 /dev/port
