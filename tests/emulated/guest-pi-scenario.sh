# The emulated Raspberry Pi's scenario, run by guest-pi-init.sh. At each "STEP name" it waits for
# the host's answer, an HTTP GET to the host (10.0.2.2) that the host answers once it has read the
# BCM2835's GPIO registers through QEMU's monitor (and for the daemon, switched relays over MQTT).
# (QEMU's raspi3b passes no input to this kernel's PL011, so the console cannot carry the answer.)
board=gpio:pinctrl-bcm2835:GPIO26,GPIO20,GPIO21:active-low
arg() { sed -n "s/.*velmora_$1=\([0-9]*\).*/\1/p" /proc/cmdline; }
broker=$(arg broker) host=$(arg host)
step() {
    echo "STEP $*"
    answer=$(printf 'GET /step/%s HTTP/1.0\r\n\r\n' "$1" | nc 10.0.2.2 "$host" | tail -n 1)
    [ "$answer" = go ] || { echo "host said: $answer"; exit 1; }
}

# The window's package: it starts, on the simulated board, and runs until it is stopped.
QT_QPA_PLATFORM=offscreen velmora --lpt1 sim > /tmp/window.log 2>&1 & window=$!
for _ in $(seq 120); do grep -q 'LPT 1 is simulated board sim' /tmp/window.log && break; sleep 0.5; done
sleep 1
kill -TERM $window; wait $window; echo "WINDOW status $?"
grep -v -e QStandardPaths -e Fontconfig -e propagateSizeHints /tmp/window.log | sed 's/^/WINDOW: /'

velmoractl list > /tmp/list.txt 2>&1
echo "LIST status $? $(grep -c 'pinctrl-bcm2835' /tmp/list.txt) $(grep -o 'GPIO26' /tmp/list.txt | head -n 1)"
velmoractl --port $board get; echo "GET status $?"
# velmoractl does not hold lines after it ends: on is refused, nothing is driven.
velmoractl --port $board on 1; echo "ON status $?"
step refused
# The HTTP API off loopback wants a token: the host gives it (the host reaches the API through
# QEMU's forward of a loopback port to 10.0.2.15:8080).
(umask 077 && printf 'GET /token HTTP/1.0\r\n\r\n' | nc 10.0.2.2 "$host" | tail -n 1 > /tmp/http-token)
cat > /tmp/velmorad.toml <<TOML
node_id = "pi"
[mqtt]
host = "10.0.2.2"
port = $broker
[http]
listen = "10.0.2.15:8080"
token_file = "/tmp/http-token"
[port.hat]
port = "$board"
power_on = "off"
TOML
STATE_DIRECTORY=/var/lib/velmorad RUNTIME_DIRECTORY=/run/velmorad velmorad --config /tmp/velmorad.toml 2> /tmp/velmorad.log &
daemon=$!
step daemon
# Beside the daemon, velmoractl goes through it (its local socket in /run/velmorad).
velmoractl --port $board get; echo "GET-HELD status $?"
velmoractl --port $board on 2; echo "CTL-ON status $?"
step cli-on
velmoractl --port $board off 2; echo "CTL-OFF status $?"
bench=$(arg bench)
if [ -n "$bench" ]; then
    # Idle: the CPU all the daemon's threads ran (the scheduler's count, ns), their wake-ups and
    # its RSS over $bench seconds; then what a do-nothing shell loop costs on this emulated CPU.
    ran() { cat /proc/$daemon/task/*/schedstat | awk '{s += $1} END {print s}'; }
    woke() { cat /proc/$daemon/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }
    sleep 5
    ns=$(ran) wakes=$(woke)
    sleep "$bench"
    echo "BENCH seconds=$bench ns=$(($(ran) - ns)) wakeups=$(($(woke) - wakes)) rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$daemon/status)"
    echo "BENCH loop_ns=$(sh -c 'i=0; while [ $i -lt 100000 ]; do i=$((i + 1)); done; cut -d" " -f1 /proc/$$/schedstat')"
fi
kill -TERM $daemon; wait $daemon; echo "DAEMON status $?"
grep -iE 'error|cannot|fail' /tmp/velmorad.log | sed 's/^/VELMORAD: /'
step daemon-stopped
velmoractl --port $board get; echo "GET-AFTER status $?"
velmoractl --port $board pulse 2 60000 & pulse=$!
step pulsing
kill -TERM $pulse; wait $pulse; echo "PULSE status $?"
step pulse-ended

