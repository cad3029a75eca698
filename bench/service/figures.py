"""The service's figures. Each function runs its rounds and returns rows:
(figure, [one value a round], target text, test on the median or None).
"""

import http.client
import json
import re
import socket
import subprocess
import time

from harness import (LOOPBACK, BenchError, cpu_seconds, load_average, median, memory_kib,
                     new_token, start_boxes, start_service, thread_cpu, write_config)
from abuse import body_abuse, header_abuse, idle_abuse

MIB = 1024.0


class Api:
    """One keep-alive connection to the service with a token."""

    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection(LOOPBACK, port, timeout=10)
        self.headers = {"Authorization": f"Bearer {token}"}

    def call(self, method, path):
        self.conn.request(method, path, headers=self.headers)
        r = self.conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise BenchError(f"{method} {path}: {r.status} {body[:200]!r}")
        return json.loads(body)

    def close(self):
        self.conn.close()


def service_with_boxes(procs, build, folder, ports, poll, name="zervalod"):
    token, block = new_token(build)
    config = folder / f"{name}.toml"
    write_config(config, ports, block, poll)
    service, port = start_service(procs, build, config, name)
    return service, Api(port, token), port, token


def wait_until_up(api, boxes, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        up = sum(b["up"] for b in api.call("GET", "/api/v1/boxes")["boxes"])
        if up == boxes:
            return
        if time.monotonic() > deadline:
            raise BenchError(f"only {up} of {boxes} boxes answered the service")
        time.sleep(0.2)


def switch_latency(procs, build, folder, rounds, ctl_runs, http_per_ctl, loads):
    """Figure 1: a confirmed switch through the service on a kept connection,
    and zervalo-ctl's whole run, taken in turns so that both see the same load."""
    box, ports = start_boxes(procs, build, 1, "switch-box")
    service, api, _, _ = service_with_boxes(procs, build, folder, ports, "5s", "switch-zervalod")
    wait_until_up(api, 1)
    ctl = [str(build / "zervalo-ctl"), "--box", f"{LOOPBACK}:{ports[0]}", "on", "5"]
    on = False

    def switch():
        nonlocal on
        on = not on
        start = time.perf_counter()
        answer = api.call("POST", f"/api/v1/boxes/b0/channels/1/{'on' if on else 'off'}")
        took = time.perf_counter() - start
        if answer["result"] != "confirmed" or answer["state"] != ("on" if on else "off"):
            raise BenchError(f"switch not confirmed: {answer}")
        return took

    def run_ctl():
        start = time.perf_counter()
        done = subprocess.run(ctl, cwd=folder, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        took = time.perf_counter() - start
        if done.returncode != 0:
            raise BenchError(f"zervalo-ctl exited with {done.returncode}: {done.stderr}")
        return took

    for _ in range(5):
        switch()
    run_ctl()
    service_ms, ctl_ms, ratio = [], [], []
    for _ in range(rounds):
        loads.append(load_average())
        s, c = [], []
        for _ in range(ctl_runs):
            for _ in range(http_per_ctl):
                s.append(switch())
                # Each switch on an idle service, as a user's would be.
                time.sleep(0.005)
            c.append(run_ctl())
        service_ms.append(1000 * median(s))
        ctl_ms.append(1000 * median(c))
        ratio.append(service_ms[-1] / ctl_ms[-1])
    api.close()
    procs.stop(service)
    procs.stop(box)
    return [
        ("1. confirmed switch over HTTP, median (ms)", service_ms, "", None),
        ("1. zervalo-ctl on 5, spawn to exit, median (ms)", ctl_ms, "", None),
        ("1. HTTP / zervalo-ctl", ratio, "<= 0.2", lambda m: m <= 0.2),
    ]


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def start_pdudaemon(procs, folder):
    """pdudaemon's HTTP listener with one PDU whose commands are `true`."""
    port = free_port()
    config = folder / "pdudaemon.conf"
    # Errors only: its INFO line per request would cost it time the service
    # does not spend either.
    config.write_text(json.dumps({
        "daemon": {"hostname": LOOPBACK, "port": port, "logging_level": "ERROR",
                   "listener": "http"},
        "pdus": {"bench": {"driver": "localcmdline", "cmd_on": "true %s", "cmd_off": "true %s"}},
    }, indent=2))
    p = procs.start("pdudaemon", ["/usr/sbin/pdudaemon", "--conf", str(config)])
    deadline = time.monotonic() + 20
    while True:
        try:
            conn = http.client.HTTPConnection(LOOPBACK, port, timeout=10)
            conn.request("GET", "/power/control/on?hostname=bench&port=1")
            r = conn.getresponse()
            body = r.read()
            conn.close()
            if r.status != 200:
                raise BenchError(f"pdudaemon answered {r.status}: {body!r}")
            return p, port
        except ConnectionRefusedError:
            if p.poll() is not None or time.monotonic() > deadline:
                raise BenchError(f"pdudaemon did not start: {p.err.read_text()[-500:]}")
            time.sleep(0.1)


WRK_RATE = re.compile(r"^Requests/sec:\s+([\d.]+)", re.M)
WRK_BAD = re.compile(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)")


def wrk(url, seconds, token=None):
    """Requests a second over 32 kept connections, from one wrk thread: the
    other core is the server's."""
    argv = ["wrk", "-t1", "-c32", f"-d{seconds}s", "--timeout", "5s"]
    if token:
        argv += ["-H", f"Authorization: Bearer {token}"]
    out = subprocess.run(argv + [url], check=True, capture_output=True, text=True).stdout
    bad = WRK_BAD.search(out)
    rate = WRK_RATE.search(out)
    if bad or not rate:
        raise BenchError(f"wrk {url}: not every answer was a 200:\n{out}")
    return float(rate.group(1))


def read_rate(procs, build, folder, rounds, seconds, loads):
    """Figure 2: GET of one box with wrk, beside pdudaemon's request URL."""
    box, ports = start_boxes(procs, build, 1, "read-box")
    service, api, port, token = service_with_boxes(procs, build, folder, ports, "5s",
                                                   "read-zervalod")
    wait_until_up(api, 1)
    if api.call("GET", "/api/v1/boxes/b0")["name"] != "b0":
        raise BenchError("GET /api/v1/boxes/b0 is not box b0")
    api.close()
    pdu, pdu_port = start_pdudaemon(procs, folder)
    ours = f"http://{LOOPBACK}:{port}/api/v1/boxes/b0"
    theirs = f"http://{LOOPBACK}:{pdu_port}/power/control/on?hostname=bench&port=1"
    wrk(ours, 1, token)
    wrk(theirs, 1)
    service_rate, pdu_rate, ratio = [], [], []
    for r in range(rounds):
        loads.append(load_average())
        # Turn about which goes first: neither always has the fresher machine.
        if r % 2 == 0:
            service_rate.append(wrk(ours, seconds, token))
            pdu_rate.append(wrk(theirs, seconds))
        else:
            pdu_rate.append(wrk(theirs, seconds))
            service_rate.append(wrk(ours, seconds, token))
        ratio.append(service_rate[-1] / pdu_rate[-1])
    procs.stop(pdu)
    procs.stop(service)
    procs.stop(box)
    return [
        ("2. zervalod GET /api/v1/boxes/b0 (requests/s)", service_rate, "", None),
        ("2. pdudaemon 0.0.8 /power/control/on (requests/s)", pdu_rate, "", None),
        ("2. zervalod / pdudaemon", ratio, ">= 5", lambda m: m >= 5),
    ]


def idle_cost(procs, build, folder, rounds, boxes, warmup, window, loads, notes):
    """Figure 3: the service polling `boxes` boxes every second, left alone."""
    sim, ports = start_boxes(procs, build, boxes, "many-boxes")
    cpu, rss, hwm = [], [], []
    for r in range(rounds):
        service, api, _, _ = service_with_boxes(procs, build, folder, ports, "1s",
                                                f"idle-zervalod-{r}")
        wait_until_up(api, boxes)
        time.sleep(warmup)
        loads.append(load_average())
        words_before = count_lines(sim.out)
        threads_before = thread_cpu(service.pid)
        used_before = cpu_seconds(service.pid)
        started = time.monotonic()
        time.sleep(window)
        used = cpu_seconds(service.pid) - used_before
        threads = thread_cpu(service.pid)
        elapsed = time.monotonic() - started
        words = count_lines(sim.out) - words_before
        # A quiet service that has stopped polling would pass; this one must poll.
        if words < 0.9 * boxes * elapsed:
            raise BenchError(f"{words} words reached the boxes in {elapsed:.0f} s, "
                             f"not one a box a second")
        # On a new connection: the service closes one idle as long as the window.
        api.close()
        wait_until_up(api, boxes, 0)
        api.close()
        r_kib, h_kib = memory_kib(service.pid)
        cpu.append(100 * used / elapsed)
        rss.append(r_kib / MIB)
        hwm.append(h_kib / MIB)
        procs.stop(service)
        # Where the time goes: the service's own thread, or the links' threads.
        spent = {tid: (t - threads_before[tid][0], n - threads_before[tid][1])
                 for tid, (t, n) in threads.items() if tid in threads_before}
        main = spent.pop(service.pid)
        others = (sum(t for t, _ in spent.values()), sum(n for _, n in spent.values()))
        notes.append(f"round {r + 1}: {words / elapsed:.0f} words a second; main thread "
                     f"{100 * main[0] / elapsed:.2f} % of a core, {len(spent)} other threads "
                     f"{100 * others[0] / elapsed:.2f} %; "
                     f"{(main[1] + others[1]) / words:.1f} context switches a word")
    procs.stop(sim)
    return [
        (f"3. {boxes} boxes polled every 1 s: CPU (% of a core)", cpu, "<= 2",
         lambda m: m <= 2),
        (f"3. {boxes} boxes polled every 1 s: VmRSS (MiB)", rss, "<= 50", lambda m: m <= 50),
        (f"3. {boxes} boxes polled every 1 s: VmHWM (MiB)", hwm, "<= 50", lambda m: m <= 50),
    ]


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


# Each abuse as asked, and with twice what its clients send.
ABUSES = [
    ("1,000 idle connections", "2,000",
     lambda port, token: idle_abuse(port, 1000),
     lambda port, token: idle_abuse(port, 2000)),
    ("a 1 GiB body announced", "2 GiB, sent for twice as long",
     lambda port, token: body_abuse(port, token, 1 << 30, 3.0),
     lambda port, token: body_abuse(port, token, 2 << 30, 6.0)),
    ("100 KiB of headers on 200 connections", "200 KiB on each",
     lambda port, token: header_abuse(port, 200, 100 * 1024),
     lambda port, token: header_abuse(port, 200, 200 * 1024)),
]
# Two fresh services under the same abuse differ by up to about this much at
# their peak (how many clients the event loop happens to serve in one pass);
# memory that grew with what the clients send would be many times more.
HWM_SLACK_MIB = 2.0


def abuse_memory(procs, build, folder, rounds, loads, notes):
    """Figure 4: the service's peak memory while clients abuse it, each abuse
    in a fresh service, as asked and doubled."""
    box, ports = start_boxes(procs, build, 1, "abuse-box")
    rows = []
    for what, more, once, doubled in ABUSES:
        peaks = {"once": [], "doubled": []}
        for r in range(rounds):
            loads.append(load_average())
            for size, abuse in (("once", once), ("doubled", doubled)):
                service, api, port, token = service_with_boxes(
                    procs, build, folder, ports, "5s", f"abuse-zervalod-{len(rows)}-{r}-{size}")
                wait_until_up(api, 1)
                api.call("GET", "/api/v1/boxes/b0")
                api.close()
                before = memory_kib(service.pid)[1] / MIB
                seen = abuse(port, token)
                if service.poll() is not None:
                    raise BenchError(f"zervalod exited during {what}")
                peaks[size].append(memory_kib(service.pid)[1] / MIB)
                procs.stop(service)
                if r == rounds - 1:
                    notes.append(f"{what if size == 'once' else '... ' + more}: VmHWM at rest "
                                 f"{before:.1f} MiB, then " +
                                 ", ".join(f"{v:.1f}" for v in peaks[size]) + f"; {seen}")
        growth = [d - o for o, d in zip(peaks["once"], peaks["doubled"])]
        rows.append((f"4. VmHWM, {what} (MiB)", peaks["once"], "bounded", None))
        rows.append((f"4. ... {more}: VmHWM grows by (MiB)", growth,
                     f"<= {HWM_SLACK_MIB:g}", lambda m: m <= HWM_SLACK_MIB))
    procs.stop(box)
    return rows
