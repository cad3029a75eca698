#!/usr/bin/python3
"""Drives zervalod through labgrid, with the recipe of README.md.

    real_clients.py README ZERVALOD BOX

The labgrid environment is taken from the "The service" section of README.md
as written; only the service's address HOST:8480 is replaced by zervalod on
a free loopback port, and TOKEN by an operator token that zervalod
--new-token made. The box is zervalo-box on loopback. Nothing is sent
anywhere but 127.0.0.1.
"""

import http.client
import json
import os
import re
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from lab import Box, expect, fail, new_token, no_proxies, start_zervalod  # noqa: E402

RECIPE_ADDRESS = "HOST:8480"
RECIPE_TOKEN = "TOKEN"


def switching_words(box):
    """Words other than get_status that the box heard since the last call."""
    return [w for w in box.words() if w != "get_status"]


class Service:
    """zervalod on a free loopback port, serving rack1 with one token."""

    def __init__(self, program, work, box, block):
        path = os.path.join(work, "zervalod.toml")
        with open(path, "w") as f:
            f.write('[server]\nlisten = ["127.0.0.1:0"]\n\n'
                    '[[box]]\nname = "rack1"\naddress = "127.0.0.1"\nport = %d\n\n%s'
                    % (box.udp, block))
        self.log = open(os.path.join(work, "zervalod.log"), "w+")
        self.process, self.port = start_zervalod(program, path, self.log)

    def get(self, path, token):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", path, headers={"Authorization": "Bearer " + token})
        r = c.getresponse()
        body = r.read()
        c.close()
        if r.status != 200:
            fail("GET %s: %d %r" % (path, r.status, body))
        return json.loads(body)

    def stop(self):
        self.process.terminate()
        expect("zervalod's exit status on SIGTERM", self.process.wait(30), 0)
        self.log.close()


def recipe(readme):
    """The labgrid environment of README's "The service" section."""
    section = readme.split("\n## The service\n", 1)
    if len(section) != 2:
        fail("README.md has no section \"The service\"")
    body = section[1].split("\n## ", 1)[0]
    for block in re.findall(r"```yaml\n(.*?)```", body, re.S):
        if "NetworkPowerPort" in block:
            return block
    fail("no yaml block with NetworkPowerPort in README's section \"The service\"")


def localise(text, service, token):
    """The recipe pointed at the service on loopback, with the token."""
    if text.count(RECIPE_ADDRESS) != 1 or text.count(RECIPE_TOKEN) != 1:
        fail("the recipe must name %s and %s once each" % (RECIPE_ADDRESS, RECIPE_TOKEN))
    text = text.replace(RECIPE_ADDRESS, "127.0.0.1:%d" % service.port)
    text = text.replace(RECIPE_TOKEN, token)
    hosts = re.findall(r"host: '([^']*)'", text)
    if len(hosts) != 1 or not hosts[0].startswith("http://lab:%s@127.0.0.1:" % token):
        fail("the recipe talks to " + repr(hosts))
    return text


def labgrid_power(path, text, service, token):
    """labgrid's target and power driver for the recipe with `token`."""
    from labgrid import Environment

    with open(path, "w") as f:
        f.write(localise(text, service, token))
    target = Environment(config_file=path).get_target("main")
    return target, target.get_driver("NetworkPowerDriver")


def main():
    if len(sys.argv) != 4:
        fail("usage: real_clients.py README ZERVALOD BOX")
    readme_path, program, box_program = sys.argv[1:]
    with open(readme_path, encoding="utf-8") as f:
        text = recipe(f.read())
    channel = int(re.search(r"index: (\d+)", text).group(1))
    word = "pwr_ch%02d" % ((channel + 1) // 2)
    if channel % 2:
        fail("the recipe's channel %d is no power relay of a paired box" % channel)
    # requests, under labgrid, would take loopback through a proxy of the
    # environment's.
    no_proxies()
    import requests

    token, block = new_token(program, "lab", "operator")
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "labgrid-env.yaml")
        box = Box(box_program, "--paired")
        service = Service(program, work, box, block)
        try:
            target, power = labgrid_power(path, text, service, token)
            channel_path = "/api/v1/boxes/rack1/channels/%d" % channel

            def shown():
                c = service.get(channel_path, token)
                return c["state"], c["changed_by"]

            power.on()
            expect("labgrid on: words", switching_words(box), [word + "_on"])
            expect("labgrid on: the service shows", shown(), ("on", "lab"))
            expect("labgrid get after on", power.get(), True)
            power.off()
            expect("labgrid off: words", switching_words(box), [word + "_off"])
            expect("labgrid off: the service shows", shown(), ("off", "lab"))
            expect("labgrid get after off", power.get(), False)
            power.cycle()
            expect("labgrid cycle: words", switching_words(box), [word + "_off", word + "_on"])
            expect("labgrid cycle: the service shows", shown(), ("on", "lab"))
            expect("labgrid get after cycle", power.get(), True)
            events = service.get("/api/v1/events", token)["events"]
            expect("events", [(e["channel"], e["action"], e["by"], e["from"], e["result"])
                              for e in events],
                   [(channel, a, "lab", "127.0.0.1", "confirmed")
                    for a in ("on", "off", "off", "on")])
            target.deactivate_all_drivers()

            # labgrid checks the status of its GET only: with a wrong token
            # get() raises, on() returns as if done, and nothing is switched.
            wrong = ("y" if token[0] == "x" else "x") + token[1:]
            target, power = labgrid_power(path, text, service, wrong)
            try:
                power.get()
            except requests.HTTPError as e:
                expect("labgrid get with a wrong token: status", e.response.status_code, 401)
            else:
                fail("labgrid's get() did not raise on 401")
            power.on()
            power.off()
            expect("labgrid with a wrong token: words", switching_words(box), [])
            expect("labgrid with a wrong token: the service shows", shown(), ("on", "lab"))
            target.deactivate_all_drivers()
        finally:
            service.stop()
            box.stop()

        # A box of single relays switches another relay for the paired word:
        # the service answers 409, labgrid's on() returns all the same, and
        # only reading back shows that the channel stayed off.
        box = Box(box_program, "--single")
        service = Service(program, work, box, block)
        try:
            target, power = labgrid_power(path, text, service, token)
            power.on()
            expect("labgrid on, contradicted: words", switching_words(box), [word + "_on"])
            expect("labgrid on, contradicted: event",
                   service.get("/api/v1/events", token)["events"][-1]["result"], "contradicted")
            expect("labgrid get after a contradicted on", power.get(), False)
            target.deactivate_all_drivers()
        finally:
            service.stop()
            box.stop()
    print("real_clients: PASS")


if __name__ == "__main__":
    main()
