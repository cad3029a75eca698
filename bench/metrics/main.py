"""Times zervalod's GET /metrics with 200 boxes beside the same text served
as a file by nginx, and prints a table. Run through scripts/bench-metrics.sh,
which builds the programs and installs nginx first.

The boxes are zervalo-box --boxes N, polled by zervalod every second, every
one read before the clock starts. A request's time runs from its first byte
sent to the last byte of the answer read, for requests in a row on one
keep-alive connection, and again on a new connection each. nginx serves the
text of one of zervalod's answers, saved to a file. Every socket is on
127.0.0.1, and every process started is stopped at the end.
"""

import argparse
import http.client
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "service"))

from figures import free_port, service_with_boxes, wait_until_up  # noqa: E402
from harness import (LOOPBACK, BenchError, Processes, cpu_seconds, load_average,  # noqa: E402
                     median, start_boxes)

TARGET_MS = 20.0
NGINX_CONF = """\
worker_processes 1;
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/nginx.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {folder}/nginx-body;
    proxy_temp_path {folder}/nginx-proxy;
    fastcgi_temp_path {folder}/nginx-fastcgi;
    uwsgi_temp_path {folder}/nginx-uwsgi;
    scgi_temp_path {folder}/nginx-scgi;
    keepalive_requests 1000000;
    sendfile on;
    server {{
        listen {address}:{port};
        root {folder}/www;
        location / {{ default_type "text/plain; version=0.0.4; charset=utf-8"; }}
    }}
}}
"""


class Client:
    """GETs of one path, each timed from the request sent to the last byte read;
    on one kept connection unless `fresh`, when each request has its own."""

    def __init__(self, port, path, headers, fresh):
        self.port, self.path, self.headers, self.fresh = port, path, headers, fresh
        self.conn = None

    def get(self):
        if self.conn is None or self.fresh:
            if self.conn:
                self.conn.close()
            self.conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=30)
            if not self.fresh:
                self.conn.connect()  # the connection is set up once, off the clock
        started = time.perf_counter()
        self.conn.request("GET", self.path, headers=self.headers)
        r = self.conn.getresponse()
        body = r.read()
        elapsed = time.perf_counter() - started
        if r.status != 200:
            raise BenchError(f"GET {self.path} on port {self.port}: {r.status} {body[:200]!r}")
        return elapsed * 1000, body

    def close(self):
        if self.conn:
            self.conn.close()


def start_nginx(procs, folder, text):
    """nginx serving `text` as /metrics from a folder of its own."""
    www = folder / "www"
    www.mkdir()
    (www / "metrics").write_bytes(text)
    # Run as root, nginx's worker reads as nobody.
    for path in (folder, www, www / "metrics"):
        path.chmod(0o755 if path.is_dir() else 0o644)
    port = free_port()
    conf = folder / "nginx.conf"
    conf.write_text(NGINX_CONF.format(folder=folder, address=LOOPBACK, port=port))
    p = procs.start("nginx", ["/usr/sbin/nginx", "-p", str(folder), "-c", str(conf),
                              "-e", str(folder / "nginx.log")])
    deadline = time.monotonic() + 10
    while True:
        try:
            Client(port, "/metrics", {}, True).get()
            return p, port
        except (OSError, http.client.HTTPException):
            if p.poll() is not None or time.monotonic() > deadline:
                raise BenchError("nginx did not start: " + (folder / "nginx.log").read_text())
            time.sleep(0.05)


def spread(values):
    """Median, 90th percentile and largest."""
    ordered = sorted(values)
    return median(ordered), statistics.quantiles(ordered, n=10, method="inclusive")[8], ordered[-1]


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", type=Path, required=True, help="folder with the programs")
    p.add_argument("--boxes", type=int, default=200)
    p.add_argument("--requests", type=int, default=200, help="requests a round and server")
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    build = a.build.resolve()

    # A stopped run still stops what it started.
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="bench-metrics-") as folder:
        folder = Path(folder)
        procs = Processes(folder)
        try:
            _, ports = start_boxes(procs, build, a.boxes)
            service, api, port, token = service_with_boxes(procs, build, folder, ports, "1s")
            wait_until_up(api, a.boxes, 60)
            api.close()
            auth = {"Authorization": f"Bearer {token}"}
            _, text = Client(port, "/metrics", auth, True).get()
            lamps = text.count(b"\nzervalo_relay_on{")
            if lamps != 24 * a.boxes:
                raise BenchError(f"/metrics shows {lamps} lamps, not 24 for each of "
                                 f"{a.boxes} boxes")
            nginx, nginx_port = start_nginx(procs, folder, text)
            servers = (("zervalod /metrics", port, auth), ("nginx, the same text as a file",
                                                           nginx_port, {}))
            times = {(name, fresh): [] for name, _, _ in servers for fresh in (False, True)}
            sizes = []
            loads = []
            cpu_ms = []  # zervalod's CPU time a request, polling included
            for _ in range(a.rounds):
                loads.append(load_average())
                # In turns, so that both servers see the same machine.
                for fresh in (False, True):
                    for name, server_port, headers in servers:
                        client = Client(server_port, "/metrics", headers, fresh)
                        for _ in range(5):  # warm-up
                            client.get()
                        used = cpu_seconds(service.pid)
                        for _ in range(a.requests):
                            ms, body = client.get()
                            times[(name, fresh)].append(ms)
                            if server_port == port:
                                sizes.append(len(body))
                        if server_port == port:
                            cpu_ms.append(1000 * (cpu_seconds(service.pid) - used) / a.requests)
                        client.close()
            loads.append(load_average())
        except BenchError as e:
            print(f"bench-metrics: {e}", file=sys.stderr)
            return 1
        finally:
            procs.stop_all()

    print(f"/metrics of {a.boxes} boxes polled every 1 s: {len(text)} bytes saved for nginx, "
          f"zervalod's answers {min(sizes)} to {max(sizes)} bytes; "
          f"{a.rounds} rounds of {a.requests} requests each; load {min(loads)} to {max(loads)}; "
          f"zervalod's CPU time a request {median(cpu_ms):.2f} ms (median of the batches, "
          f"its polling included)")
    print()
    print("| server | connection | median (ms) | p90 (ms) | max (ms) | target | met |")
    print("|---|---|---:|---:|---:|---|---|")
    met = True
    for (name, fresh), values in times.items():
        m, p90, top = spread(values)
        target, ok = "", ""
        if name == servers[0][0]:
            target = f"<= {TARGET_MS:.0f} ms"
            ok = "yes" if m <= TARGET_MS else "NO"
            met = met and m <= TARGET_MS
        print(f"| {name} | {'new each' if fresh else 'kept'} | {m:.2f} | {p90:.2f} | "
              f"{top:.2f} | {target} | {ok} |")
    return 0 if met else 3


if __name__ == "__main__":
    sys.exit(main())
