#!/bin/busybox sh
# /init of the emulated PC for GPIO boards: a CP2112 made with uhid (cp2112board, which prints
# every write that can change a pin), bound by the kernel's own hid-cp2112 as the gpiochip
# cp2112_gpio, and our programs on it: the window's board (relaydriver), velmoractl and velmorad.
# The host compares every line with expected-gpio.txt; lines starting KERNEL are for a failure's
# reading alone.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run/lock /tmp/state /tmp/run && chmod 1777 /run/lock
ip link set lo up

cat > /bin/ctl <<'CTL'
#!/bin/sh
out=$(velmoractl "$@" 2>&1)
status=$?
echo "CTL $* -> $(echo $out) [$status]"
CTL
# http METHOD PATH [BODY]: a request to the daemon; its status, and the error's sentence if any.
cat > /bin/http <<'HTTP'
#!/bin/sh
body=${3:-}
answer=$(printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$1" "$2" "${#body}" "$body" | nc 127.0.0.1 8080 | tr -d '\r')
code=$(echo "$answer" | head -n 1 | cut -d ' ' -f 2)
error=$(echo "$answer" | sed -n 's/.*"error":"\([^"]*\)".*/ \1/p')
echo "HTTP $* -> $code$error"
HTTP
chmod +x /bin/ctl /bin/http

# Waits up to 30 s for a condition.
wait_for() {
    i=0
    while ! eval "$1" && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
    eval "$1" || echo "TIMEOUT waiting for: $1"
}
port_has() { wget -q -O - "http://127.0.0.1:8080/api/v1/ports/$1" 2>/dev/null | grep -q "$2"; }
# daemon CONFIG PORT [TEXT]: velmorad started on a configuration of the guest's, back once its port
# is online (and its state has TEXT).
daemon() {
    printf 'node_id = "guest"\n[mqtt]\nenabled = false\n[http]\nlisten = "127.0.0.1:8080"\n%s\n' "$1" > /tmp/velmorad.toml
    STATE_DIRECTORY=/tmp/state RUNTIME_DIRECTORY=/tmp/run velmorad --config /tmp/velmorad.toml 2> /tmp/velmorad.log &
    echo $! > /tmp/velmorad.pid
    wait_for "port_has $2 '\"status\":\"online\"' && port_has $2 '${3:-}'"
}
state() { echo "STATE $1: $(wget -q -O - "http://127.0.0.1:8080/api/v1/ports/$1" | sed -n 's/.*"byte":\([0-9]*\).*/byte \1/p')"; }
# inputs PORT: the port's input lines as the daemon publishes them.
inputs() {
    echo "INPUTS $1: $(wget -q -O - "http://127.0.0.1:8080/api/v1/ports/$1" \
        | grep -o '"input":[0-9]*,"line":"[^"]*","name":"[^"]*","on":[a-z]*' \
        | sed 's/"input":\([0-9]*\),"line":"\([^"]*\)","name":"\([^"]*\)","on":\([a-z]*\)/\3 (line \2) \4/' | tr '\n' ' ')"
}
# history PORT: the daemon's changes of the port's byte, each with its source.
history() {
    echo "HISTORY $1: $(wget -q -O - "http://127.0.0.1:8080/api/v1/ports/$1/history" | sed 's/},{/}\n{/g' \
        | sed -n 's/.*"source":"\([^"]*\)","byte":\([0-9]*\),"previous":\([0-9a-z]*\).*/\3 -> \2 (\1)/p' | tr '\n' ' ')"
}
stop_daemon() {
    kill -TERM "$(cat /tmp/velmorad.pid)"
    wait "$(cat /tmp/velmorad.pid)"
    echo "velmorad ended with status $?"
    # The read that meets an unplug fails with the chip gone or, should the unplug come in the
    # middle of its transfer, with an I/O error: its line is left out.
    grep -v 'Cannot read from' /tmp/velmorad.log | sed 's/^/DAEMON: /'
}

insmod /lib/modules/hid.ko
insmod /lib/modules/uhid.ko
insmod /lib/modules/hid-cp2112.ko

echo "== plug"
cp2112board /tmp/cp2112.ctl &
wait_for "[ -e /tmp/cp2112.ready ]"
ctl list

# The window on an active-low board of a chip fresh from its reset: its start takes lines 4-6 as
# they are (inputs the pull-ups hold high: relays off), reads them and drives them at those levels,
# so each pin's first level is the off one it already had; every click then sets the three lines.
# While it holds them, velmoractl sees the holder and cannot take them.
echo "== window, active-low"
relaydriver board gpio:cp2112_gpio:4,5,6:active-low open 1 2 1 all-on \
    '!ctl list' '!ctl --port gpio:cp2112_gpio:4,5,6:active-low get' all-off 3
ctl --port gpio:cp2112_gpio:4,5,6:active-low get

# Lines requested as outputs at the off level on the same fresh chip, active-high: the kernel's
# gpiolib asks the driver for each line's direction with its value, and hid-cp2112 turns the pin
# into an output first (AN495 ignores a value written to an input) and writes the value after it,
# so for that moment the pin drives the latch the chip's reset left at 1. The value written
# first is the off level; an active-high relay on a CP2112 fresh from a reset sees the latch first.
echo "== window, active-high, lines requested at off"
relaydriver board gpio:cp2112_gpio:0,1,2 all-off 2 all-off
# The driver leaves a pin let go as it was (an output at its level): the next request finds it so.
echo "== again, the pins outputs already"
relaydriver board gpio:cp2112_gpio:0,1,2 all-off 1 3
relaydriver board gpio:cp2112_gpio:0,1,2 all-off

# velmoractl: get reads without driving; a pulse takes the lines as they are, drives them at the
# levels read with its channel on, and lets go after the off; a lasting switch is refused.
echo "== velmoractl"
ctl --port gpio:cp2112_gpio:0,1,2 get
ctl --port gpio:cp2112_gpio:0,1,2 pulse 2 200
ctl --port gpio:cp2112_gpio:0,1,2 on 1
ctl --port gpio:cp2112_gpio:0,1,2 get
# --hold: the switch is made and the lines kept until a signal, which switches the relays off.
velmoractl --port gpio:cp2112_gpio:0,1,2 --hold on 1 3 &
held=$!
wait_for "velmoractl list | grep -q 'in use by velmoractl'"
ctl list
kill -TERM $held
wait $held
echo "CTL --port gpio:cp2112_gpio:0,1,2 --hold on 1 3, ended by SIGTERM -> [$?]"
ctl --port gpio:cp2112_gpio:0,1,2 get

# velmorad with power_on = "keep": it takes the lines as they are, reads them and drives them at
# those levels: no write changes a pin. Then it holds them for its life: velmoractl list names it
# and another program is refused with its name; HTTP changes the pins exactly.
echo "== velmorad, keep"
relaydriver board gpio:cp2112_gpio:0,1,2 3
echo "== velmorad starts"
daemon '[port.blinds]
port = "gpio:cp2112_gpio:0,1,2"
power_on = "keep"
interlock = [[1, 2]]' blinds
echo "== velmorad started"
ctl list
ctl --port gpio:cp2112_gpio:0,1,2 get
relaydriver board gpio:cp2112_gpio:0,1,2 1
http PUT /api/v1/ports/blinds/relays/3 '{"on":false}'
http PUT /api/v1/ports/blinds/relays/3 '{"on":true}'

# An interlock: channel 1 (line 0) and channel 2 (line 1) are never on together in the chip's
# log, whichever is switched on; a byte with both is refused and writes nothing.
echo "== interlock"
http PUT /api/v1/ports/blinds/relays/1 '{"on":true}'
http PUT /api/v1/ports/blinds/relays/2 '{"on":true}'
http PUT /api/v1/ports/blinds/relays/1 '{"on":true}'
http POST /api/v1/ports/blinds/relays/2/toggle
http PUT /api/v1/ports/blinds/byte '{"value":3}'
http POST /api/v1/ports/blinds/relays/1/pulse '{"ms":200}'
wait_for "port_has blinds '\"byte\":4'"
# velmoractl through the running daemon's local socket (VELMORA_RUNTIME_DIR names the daemon's
# runtime directory, which velmoractl looks in): the daemon carries its commands out, the
# interlock included, and its history names them CLI.
echo "== velmoractl through velmorad"
export VELMORA_RUNTIME_DIR=/tmp/run
ctl --port gpio:cp2112_gpio:0,1,2 get
ctl --port gpio:cp2112_gpio:0,1,2 on 2
ctl --port gpio:cp2112_gpio:0,1,2 on 1
ctl --port gpio:cp2112_gpio:0,1,2 set 3
ctl --port gpio:cp2112_gpio:0,1,2 toggle 1 3
unset VELMORA_RUNTIME_DIR
echo "== interlock end"
history blinds
# A reload keeps the board and its lines: no pin is written.
echo "== velmorad reloads"
kill -HUP "$(cat /tmp/velmorad.pid)"
wait_for "grep -q 'reloading the configuration' /tmp/velmorad.log"
wait_for "port_has blinds '\"status\":\"online\"'"
state blinds
stop_daemon
# What the daemon's stop leaves: the lines let go, the pins as they were.
ctl list

# velmorad with power_on = "off" on the active-low board the window left with relay 3 on: the
# lines are taken as they are, driven at the levels read, then the off state is written: each
# relay changes once.
echo "== velmorad, off"
daemon '[port.hat]
port = "gpio:cp2112_gpio:4,5,6:active-low"
power_on = "off"' hat '"source":"power-on"'
echo "== velmorad started"
http PUT /api/v1/ports/hat/relays/2 '{"on":true}'
# The chip unplugged while the daemon holds its lines: the port goes offline, a command is
# refused (503) with the reason; plugged in again, the chip is fresh from its reset and the daemon
# takes its lines as they are (inputs held high: relays off) and says another program changed them.
kill -TERM "$(pidof cp2112board)"
wait_for "[ ! -e /tmp/cp2112.ready ]"
wait_for "port_has hat '\"status\":\"offline\"'"
http PUT /api/v1/ports/hat/relays/1 '{"on":true}'
cp2112board /tmp/cp2112.ctl &
wait_for "[ -e /tmp/cp2112.ready ]"
wait_for "port_has hat '\"status\":\"online\"'"
http PUT /api/v1/ports/hat/relays/3 '{"on":true}'
history hat
stop_daemon
ctl --port gpio:cp2112_gpio:4,5,6:active-low get

# Input lines beside a relay: requested as inputs with both edges (the driver's configuration
# writes leave every output as it is), and each level the emulator's outside gives them arrives
# through the kernel's edges (hid-cp2112 polls the pins for them) and is published. The kernel
# refuses its debounce here (EINVAL: the chip's interrupts are nested in a thread, which the
# kernel's debounce does not take), so line 3 is made an input twice: the request with debounce
# and the one without it, whose edges the daemon debounces.
echo "== velmorad, input lines"
daemon '[port.door]
port = "gpio:cp2112_gpio:4:active-low"
power_on = "keep"
inputs = [3, 7]
input_names = ["Door", "Button"]
inputs_active_low = [false, true]' door '"name":"Button","on":false'
inputs door
echo "input 3 0" > /tmp/cp2112.ctl
wait_for "port_has door '\"name\":\"Door\",\"on\":false'"
inputs door
echo "input 7 0" > /tmp/cp2112.ctl
wait_for "port_has door '\"name\":\"Button\",\"on\":true'"
inputs door
echo "input 3 1" > /tmp/cp2112.ctl
echo "input 7 1" > /tmp/cp2112.ctl
wait_for "port_has door '\"name\":\"Door\",\"on\":true' && port_has door '\"name\":\"Button\",\"on\":false'"
inputs door
ctl list
stop_daemon

echo "== unplug"
kill -TERM "$(pidof cp2112board)"
wait_for "[ ! -e /tmp/cp2112.ready ]"
ctl --port gpio:cp2112_gpio:0 get
dmesg | grep -i -E 'cp2112|gpio' | sed 's/^/KERNEL: /'
echo "SCENARIO-END"
poweroff -f
