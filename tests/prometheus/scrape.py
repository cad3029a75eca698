#!/usr/bin/python3
"""zervalod's /metrics through promtool and a real Prometheus.

    scrape.py ZERVALOD BOX PROMTOOL PROMETHEUS RULES

Two simulated boxes on loopback: rack1 of paired relays with a label file
(Chinese, a quote, backslashes), rack2 of single relays. zervalod serves
them; a Prometheus started here scrapes it every second, once with a Bearer
token and once with the token as the Basic password, and evaluates RULES.
After switches through the service and one at the box itself:
- promtool check metrics accepts the page;
- the page's lamps, and Prometheus's answer to `zervalo_relay_on`, are the
  simulator's relays, with the labels read back intact;
- the counters say what was done, and the outside-change alert fires;
- with rack2's simulator gone, the box-down alert is pending for rack2.
Every socket is on 127.0.0.1.
"""

import base64
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from lab import LOOPBACK, Box, expect, fail, new_token, start_zervalod, wait_for  # noqa: E402

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# Line N is channel N's label; the metric carries it trimmed.
RACK1_LABELS = ["路由器", "交换机 2", 'say "hi"', "C:\\boot\\new", "", "  padded  ", "a\\\"b"]
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def wait_for_value(probe, wanted, timeout=20.0):
    """probe()'s value once it is `wanted`, or its last one after `timeout`."""
    deadline = time.monotonic() + timeout
    got = probe()
    while got != wanted and time.monotonic() < deadline:
        time.sleep(0.05)
        got = probe()
    return got


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def http_get(port, path, headers=None):
    c = http.client.HTTPConnection(LOOPBACK, port, timeout=30)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    except OSError:
        return None, None, b""
    finally:
        c.close()


def lamp_relay(mode, channel):
    """The relay behind channel 1..24's lamp, or None where the mode has none."""
    if mode == "--paired":
        return channel - 1
    group, slot = divmod(channel - 1, 8)
    return 8 * group + 2 * slot if slot < 4 else None


class Service:
    def __init__(self, program, work, boxes, block):
        labels = os.path.join(work, "rack1-name.txt")
        with open(labels, "w", encoding="utf-8") as f:
            f.write("\r\n".join(RACK1_LABELS) + "\r\n")
        config = os.path.join(work, "zervalod.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write('[server]\nlisten = ["%s:0"]\npoll = "1s"\ntimeout = "500ms"\nretries = 1\n\n'
                    % LOOPBACK)
            f.write('[[box]]\nname = "rack1"\naddress = "%s"\nport = %d\nlabels = "%s"\n\n'
                    % (LOOPBACK, boxes["rack1"].udp, labels))
            f.write('[[box]]\nname = "rack2"\naddress = "%s"\nport = %d\nchannels = 12\n\n'
                    % (LOOPBACK, boxes["rack2"].udp))
            f.write(block)
        self.log = open(os.path.join(work, "zervalod.log"), "w+")
        self.process, self.port = start_zervalod(program, config, self.log)

    def request(self, method, path, token, body=None):
        c = http.client.HTTPConnection(LOOPBACK, self.port, timeout=30)
        c.request(method, path, body=body, headers={"Authorization": "Bearer " + token})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def api(self, method, path, token, body=None):
        status, data = self.request(method, path, token, body)
        if status != 200:
            fail("%s %s: %d %r" % (method, path, status, data))
        return json.loads(data)

    def stop(self):
        self.process.terminate()
        expect("zervalod's exit status on SIGTERM", self.process.wait(30), 0)
        self.log.close()


def parse_metrics(text):
    """{(name, frozenset of label pairs): value}, the label values unescaped."""
    out = {}
    unescape = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}
    for line in text.split("\n"):
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            fail("not a sample line: %r" % line)
        labels = {}
        for name, raw in LABEL.findall(m.group(2) or ""):
            labels[name] = re.sub(r'\\[\\"n]', lambda e: unescape[e.group(0)], raw)
        out[(m.group(1), frozenset(labels.items()))] = float(m.group(3))
    return out


def pick(samples, name, **labels):
    """{labels minus those given: value} of the samples of `name` matching `labels`."""
    out = {}
    for (n, pairs), v in samples.items():
        d = dict(pairs)
        if n == name and all(d.get(k) == w for k, w in labels.items()):
            out[tuple(sorted((k, w) for k, w in d.items() if k not in labels))] = v
    return out


def lamps_of_simulator(boxes, modes, service, token):
    """{(box, channel, label): 1|0} of the simulator's relays, for each channel
    with a lamp; the service must show the same."""
    out = {}
    for name, box in boxes.items():
        relays = box.relays()
        for ch in service.api("GET", "/api/v1/boxes/" + name, token)["channels"]:
            relay = lamp_relay(modes[name], ch["channel"])
            if relay is None:
                if ch["state"] != "unknown":
                    fail("%s channel %d has no lamp but shows %s" % (name, ch["channel"],
                                                                    ch["state"]))
                continue
            on = (relays >> relay) & 1
            if ch["state"] != ("on" if on else "off"):
                fail("%s channel %d: the service shows %s, the simulator %d"
                     % (name, ch["channel"], ch["state"], on))
            labels = RACK1_LABELS if name == "rack1" else []
            label = labels[ch["channel"] - 1].strip() if ch["channel"] <= len(labels) else ""
            out[(name, str(ch["channel"]), label)] = on
    return out


def page_lamps(samples):
    return {(d["box"], d["channel"], d["label"]): int(v)
            for d, v in ((dict(k), v) for k, v in pick(samples, "zervalo_relay_on").items())}


def check_page(service, token, promtool, lamps):
    status, kind, body = http_get(service.port, "/metrics")
    expect("/metrics without a token", status, 401)
    basic = base64.b64encode(("prometheus:" + token).encode()).decode()
    status, kind, body = http_get(service.port, "/metrics", {"Authorization": "Basic " + basic})
    expect("/metrics with the token as the Basic password", status, 200)
    status, kind, body = http_get(service.port, "/metrics",
                                  {"Authorization": "Bearer " + token})
    expect("/metrics with a Bearer token", status, 200)
    expect("/metrics Content-Type", kind, CONTENT_TYPE)
    lint = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True)
    if lint.returncode != 0:
        fail("promtool check metrics: %s%s\n%s" % (lint.stdout.decode(), lint.stderr.decode(),
                                                   body.decode()))
    print("prometheus_scrape: promtool check metrics: accepted %d bytes" % len(body))
    samples = parse_metrics(body.decode("utf-8"))
    expect("the page's lamps are the simulator's", page_lamps(samples), lamps)
    return samples


def switch(service, boxes, token):
    """Switches through the service, then one relay at the box itself."""
    for name, ch, verb in (("rack1", 1, "on"), ("rack1", 3, "on"), ("rack1", 4, "on"),
                           ("rack1", 3, "off"), ("rack2", 2, "on"), ("rack2", 10, "on")):
        result = service.api("POST", "/api/v1/boxes/%s/channels/%d/%s" % (name, ch, verb),
                             token)["result"]
        expect("%s %s %d" % (name, verb, ch), result, "confirmed")
    result = service.api("POST", "/api/v1/boxes/rack1/channels/7/cycle", token,
                         '{"off_ms": 50}')["result"]
    expect("rack1 cycle 7", result, "confirmed")
    # pwr_ch05 is rack1's channel 10; the service sees it at a poll.
    boxes["rack1"].send("pwr_ch05_on")
    wait_for("the outside change seen", lambda: any(
        e["by"] == "outside" for e in service.api("GET", "/api/v1/events", token)["events"]))


def check_counters(samples):
    """The page's counters against what switch() did."""
    expect("rack1's switches", {k: v for k, v in pick(
        samples, "zervalo_switch_total", box="rack1", result="confirmed").items() if v},
        {(("action", "on"),): 3, (("action", "off"),): 1, (("action", "cycle"),): 1})
    expect("rack1's outside changes",
           pick(samples, "zervalo_outside_change_total", box="rack1"), {(): 1})
    expect("boxes up", pick(samples, "zervalo_box_up"),
           {(("box", "rack1"),): 1, (("box", "rack2"),): 1})
    polls = pick(samples, "zervalo_poll_total", result="ok")
    replies = pick(samples, "zervalo_box_reply_duration_seconds_count")
    if not all(polls[b] >= 1 and replies[b] >= polls[b] for b in replies) or len(polls) != 2:
        fail("polls %r, replies %r" % (polls, replies))
    if len(pick(samples, "zervalo_build_info")) != 1:
        fail("no zervalo_build_info")


def prometheus_config(work, service, token, rules):
    """Two jobs on the same service: the token as Bearer credentials, and as
    the Basic password."""
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write(token + "\n")
    target = "['%s:%d']" % (LOOPBACK, service.port)
    path = os.path.join(work, "prometheus.yml")
    with open(path, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "  evaluation_interval: 1s\n"
                "rule_files: ['%s']\n"
                "scrape_configs:\n"
                "  - job_name: bearer\n"
                "    authorization: {credentials_file: '%s'}\n"
                "    static_configs: [{targets: %s}]\n"
                "  - job_name: basic\n"
                "    basic_auth: {username: prometheus, password_file: '%s'}\n"
                "    static_configs: [{targets: %s}]\n"
                % (rules, token_file, target, token_file, target))
    return path


class Prometheus:
    def __init__(self, program, work, config):
        self.port = free_port()
        self.log = open(os.path.join(work, "prometheus.log"), "w")
        self.process = subprocess.Popen(
            [program, "--config.file=" + config,
             "--web.listen-address=%s:%d" % (LOOPBACK, self.port),
             "--storage.tsdb.path=" + os.path.join(work, "tsdb"),
             "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)

        def ready():
            if self.process.poll() is not None:
                fail("prometheus exited with %d; see its log" % self.process.returncode)
            return http_get(self.port, "/-/ready")[0] == 200
        wait_for("prometheus's /-/ready", ready)

    def api(self, path, **params):
        status, kind, body = http_get(self.port, path + "?" + urllib.parse.urlencode(params))
        if status != 200:
            fail("prometheus %s %r: %s %r" % (path, params, status, body))
        return json.loads(body)["data"]

    def query(self, expr):
        """{labels minus __name__: value} of an instant vector."""
        out = {}
        for r in self.api("/api/v1/query", query=expr)["result"]:
            labels = dict(r["metric"])
            labels.pop("__name__", None)
            out[tuple(sorted(labels.items()))] = float(r["value"][1])
        return out

    def alerts(self, name):
        return {(a["labels"]["box"], a["state"]) for a in self.api("/api/v1/alerts")["alerts"]
                if a["labels"]["alertname"] == name}

    def stop(self):
        self.process.terminate()
        self.process.wait(30)
        self.log.close()


def main():
    if len(sys.argv) != 6:
        fail("usage: scrape.py ZERVALOD BOX PROMTOOL PROMETHEUS RULES")
    zervalod, box_program, promtool, prometheus_program, rules = sys.argv[1:]
    token, block = new_token(zervalod, "prometheus", "operator")
    modes = {"rack1": "--paired", "rack2": "--single"}
    with tempfile.TemporaryDirectory() as work:
        boxes = {name: Box(box_program, mode) for name, mode in modes.items()}
        service = prometheus = None
        try:
            service = Service(zervalod, work, boxes, block)
            wait_for("both boxes read", lambda: all(
                b["up"] and b["last_reply"]
                for b in service.api("GET", "/api/v1/boxes", token)["boxes"]))
            prometheus = Prometheus(prometheus_program, work,
                                    prometheus_config(work, service, token, rules))
            # The outside change must come after a scrape, or the first
            # sample Prometheus has of the counter already holds it.
            wait_for("a scrape by both jobs", lambda: len(prometheus.query("up == 1")) == 2)

            switch(service, boxes, token)

            lamps = lamps_of_simulator(boxes, modes, service, token)
            expect("rack1's channel 10 switched at the box", lamps[("rack1", "10", "")], 1)
            expect("rack1's labels on the lamps",
                   [lamps[("rack1", str(i + 1), RACK1_LABELS[i].strip())]
                    for i in range(len(RACK1_LABELS))], [1, 0, 0, 1, 0, 0, 1])
            expect("rack2's channels with a lamp",
                   sorted(int(c) for b, c, _ in lamps if b == "rack2"),
                   [1, 2, 3, 4, 9, 10, 11, 12, 17, 18, 19, 20])
            check_counters(check_page(service, token, promtool, lamps))

            # Prometheus keeps no label of an empty value.
            for job in ("bearer", "basic"):
                def scraped():
                    got = prometheus.query('zervalo_relay_on{job="%s"}' % job)
                    return {(d["box"], d["channel"], d.get("label", "")): int(v)
                            for d, v in ((dict(k), v) for k, v in got.items())}
                expect("prometheus's lamps of job %s are the simulator's" % job,
                       wait_for_value(scraped, lamps), lamps)
            expect("alert ZervaloRelaySwitchedOutside", wait_for("the outside alert", lambda:
                   prometheus.alerts("ZervaloRelaySwitchedOutside")), {("rack1", "firing")})

            boxes["rack2"].stop()
            expect("alert ZervaloBoxDown with rack2 gone", wait_for("the box-down alert", lambda:
                   prometheus.alerts("ZervaloBoxDown")), {("rack2", "pending")})
            # Each job scrapes on its own clock: the alert may come from either.
            for job in ("bearer", "basic"):
                def up():
                    return {dict(k)["box"]: v for k, v in prometheus.query(
                        'zervalo_box_up{job="%s"}' % job).items()}
                wanted = {"rack1": 1, "rack2": 0}
                expect("zervalo_box_up of job %s with rack2 gone" % job,
                       wait_for_value(up, wanted), wanted)
        finally:
            if prometheus:
                prometheus.stop()
            if service:
                service.stop()
            for b in boxes.values():
                if b.process.poll() is None:
                    b.stop()
    print("prometheus_scrape: PASS")


if __name__ == "__main__":
    main()
