"""Processes, configs and /proc readings for the service's figures.

Every process is started through Processes, which stops them all (SIGTERM,
then SIGKILL) when the run ends, however it ends. Every socket is on
127.0.0.1: the boxes, the service and the clients.
"""

import os
import re
import signal
import statistics
import subprocess
import time
from pathlib import Path

LOOPBACK = "127.0.0.1"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class BenchError(Exception):
    pass


class Processes:
    """The processes of one run; their output goes to files in the run's folder."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.running = []

    def start(self, name, argv, env=None):
        out = self.folder / f"{name}.out"
        err = self.folder / f"{name}.err"
        with open(out, "wb") as o, open(err, "wb") as e:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                 env=env, start_new_session=True)
        p.name, p.out, p.err = name, out, err
        self.running.append(p)
        return p

    def stop(self, p, grace=5.0):
        # The whole group: a wrapper such as heaptrack passes nothing on.
        if p.poll() is None:
            signal_group(p, signal.SIGTERM)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                signal_group(p, signal.SIGKILL)
                p.wait()
        else:
            signal_group(p, signal.SIGKILL)
        if p in self.running:
            self.running.remove(p)

    def stop_all(self):
        for p in reversed(list(self.running)):
            self.stop(p)


def signal_group(p, number):
    """Signals the process's own session, which it leads (start_new_session)."""
    try:
        os.killpg(p.pid, number)
    except ProcessLookupError:
        pass


def wait_for_lines(p, path, pattern, count=1, timeout=20.0):
    """The first `count` matches of `pattern` in the file, as the process writes it."""
    rx = re.compile(pattern, re.M)
    deadline = time.monotonic() + timeout
    while True:
        text = Path(path).read_text(errors="replace")
        found = rx.findall(text)
        if len(found) >= count:
            return found[:count]
        if p.poll() is not None:
            raise BenchError(f"{p.name} exited with {p.returncode}: {text[-500:]}")
        if time.monotonic() > deadline:
            raise BenchError(f"{p.name}: no \"{pattern}\" within {timeout} s: {text[-500:]}")
        time.sleep(0.05)


def start_boxes(procs, build, count, name="boxes"):
    """zervalo-box serving `count` boxes on free loopback ports; their UDP ports."""
    argv = [str(build / "zervalo-box"), "--address", LOOPBACK, "--port", "0"]
    if count > 1:
        argv += ["--boxes", str(count)]
    p = procs.start(name, argv)
    if count > 1:
        found = wait_for_lines(p, p.out, r"^listening box=(\d+) udp=(\d+) ", count)
        ports = [int(u) for _, u in sorted(found, key=lambda f: int(f[0]))]
    else:
        ports = [int(u) for u in wait_for_lines(p, p.out, r"^listening udp=(\d+) ")]
    return p, ports


def new_token(build):
    """A fresh operator token and the [[token]] block that admits it."""
    out = subprocess.run([str(build / "zervalod"), "--new-token", "bench", "--role", "operator"],
                         check=True, capture_output=True, text=True).stdout
    lines = out.splitlines()
    block = out[out.index("[[token]]"):]
    return lines[1].strip(), block


def write_config(path, ports, token_block, poll="5s"):
    """The service on a free loopback port, one UDP box b<K> for each port."""
    text = f'[server]\nlisten = ["{LOOPBACK}:0"]\npoll = "{poll}"\n\n'
    for k, port in enumerate(ports):
        text += f'[[box]]\nname = "b{k}"\naddress = "{LOOPBACK}"\nport = {port}\n\n'
    Path(path).write_text(text + token_block)


def start_service(procs, build, config, name="zervalod"):
    """zervalod on `config`; the process and the port it listens on."""
    p = procs.start(name, [str(build / "zervalod"), "--config", str(config)])
    port = int(wait_for_lines(p, p.err, r"^zervalod: ports (\d+)")[0])
    return p, port


def cpu_seconds(pid):
    """User and system CPU time the process has used."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def thread_cpu(pid):
    """CPU seconds of each thread, from the scheduler's nanosecond count (the
    tick counts of /proc/PID/task/*/stat round each short-lived burst away),
    and its context switches."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            ns = int((task / "schedstat").read_text().split()[0])
            switches = sum(int(line.split()[1]) for line in (task / "status").read_text().splitlines()
                           if "ctxt_switches:" in line)
        except FileNotFoundError:
            continue
        out[int(task.name)] = (ns / 1e9, switches)
    return out


def memory_kib(pid):
    """VmRSS and VmHWM in KiB."""
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def load_average():
    return Path("/proc/loadavg").read_text().split()[0]


def median(values):
    return statistics.median(values)
