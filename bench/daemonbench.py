"""What velmorad's benchmarks share: free loopback ports, a broker's start, a throw-away port
tree and the daemon's peak memory."""
import os
import re
import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


def port_tree(work, name):
    """parport0 at 0x378 and parport1 at 0x278 without ppdev nodes, and the port file."""
    root = os.path.join(work, name)
    for port, base in (("parport0", 888), ("parport1", 632)):
        os.makedirs(os.path.join(root, "proc", port))
        with open(os.path.join(root, "proc", port, "base-addr"), "w") as f:
            f.write(f"{base}\t0\n")
    os.makedirs(os.path.join(root, "dev"))
    with open(os.path.join(root, "port"), "wb") as f:
        f.write(bytes(1024))
    return root


def cpu_seconds(pid):
    """User and system CPU time a process has used, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_ns(pid):
    """Nanoseconds all of a process's threads have run on a CPU (the scheduler's own count, finer
    than the clock ticks of cpu_seconds)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total
