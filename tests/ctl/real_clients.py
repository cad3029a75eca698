#!/usr/bin/python3
"""Drives zervalo-ctl through the real lab tools, with the recipes of README.md.

    real_clients.py README CTL BOX

The labgrid environment and the pdudaemon configuration are taken from the
"Scripting" section of README.md as written; only the box address 10.0.0.7 is
replaced by a simulator on loopback, and zervalo-ctl by the program just built.
Nothing is sent anywhere but 127.0.0.1.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from lab import Box, expect, fail  # noqa: E402

RECIPE_BOX = "10.0.0.7"


def recipe(readme, language, marker):
    """The fenced block of `language` in README's Scripting section holding `marker`."""
    section = readme.split("\n## Scripting", 1)
    if len(section) != 2:
        fail("README.md has no Scripting section")
    body = section[1].split("\n## ", 1)[0]
    for block in re.findall(r"```" + language + r"\n(.*?)```", body, re.S):
        if marker in block:
            return block
    fail("no %s block with %s in README's Scripting section" % (language, marker))


def localise(text, ctl, box):
    """The recipe pointed at the simulator and the built program."""
    text = text.replace(RECIPE_BOX, "127.0.0.1:%d" % box.udp)
    text = re.sub(r"(?<![\w/-])zervalo-ctl(?![\w-])", ctl, text)
    if RECIPE_BOX in text or "192.168.1.199" in text:
        fail("a recipe still names a real box")
    for target in re.findall(r"--box[ =](\S+)", text):
        if not target.startswith("127.0.0.1:"):
            fail("a recipe talks to " + target)
    return text


def ctl_get(ctl, box, channel):
    out = subprocess.run([ctl, "--box", "127.0.0.1:%d" % box.udp, "get", str(channel)],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def labgrid_run(readme, ctl, program, work):
    from labgrid import Environment

    text = recipe(readme, "yaml", "ExternalPowerDriver")
    channel = int(re.search(r"cmd_on:.*\son (\d+)", text).group(1))

    box = Box(program, "--paired")
    try:
        path = os.path.join(work, "labgrid-env.yaml")
        with open(path, "w") as f:
            f.write(localise(text, ctl, box))
        env = Environment(config_file=path)
        target = env.get_target("main")
        power = target.get_driver("PowerProtocol")
        power.on()
        expect("labgrid on", ctl_get(ctl, box, channel), "on")
        power.off()
        expect("labgrid off", ctl_get(ctl, box, channel), "off")
        box.words()
        power.cycle()
        heard = [w for w in box.words() if w != "get_status"]
        expect("labgrid cycle words", heard, ["pwr_ch03_off", "pwr_ch03_on"])
        expect("labgrid cycle", ctl_get(ctl, box, channel), "on")
        target.deactivate_all_drivers()
    finally:
        box.stop()

    # A box of single channels switches another relay for pwr_ch03_on: the
    # read-back fails, zervalo-ctl exits 1, and labgrid raises. labgrid 0.4.1
    # runs the command through its processwrapper, whose error is
    # subprocess.CalledProcessError (not labgrid's ExecutionError).
    box = Box(program, "--single")
    try:
        with open(path, "w") as f:
            f.write(localise(text, ctl, box))
        env = Environment(config_file=path)
        power = env.get_target("main").get_driver("PowerProtocol")
        try:
            power.on()
        except subprocess.CalledProcessError as e:
            expect("labgrid's error on a failed read-back, exit status", e.returncode, 1)
        else:
            fail("labgrid did not see the failed read-back")
    finally:
        box.stop()


def pdudaemon_run(readme, ctl, program, work):
    text = recipe(readme, "json", "localcmdline")
    box = Box(program, "--paired")
    try:
        conf = json.loads(localise(text, ctl, box))
        daemon = conf.get("daemon", {})
        if daemon.get("hostname") != "127.0.0.1":
            fail("the pdudaemon recipe must listen on 127.0.0.1 only")
        name = next(iter(conf["pdus"]))
        path = os.path.join(work, "pdudaemon.conf")
        with open(path, "w") as f:
            json.dump(conf, f)

        def drive(request, port=6, retries=5):
            subprocess.run(["/usr/bin/python3", "/usr/sbin/pdudaemon", "--conf", path,
                            "--drive", "--hostname", name, "--retries", str(retries),
                            "--port", str(port), "--request", request],
                           check=True, timeout=120)

        drive("on")
        expect("pdudaemon on", ctl_get(ctl, box, 6), "on")
        drive("off")
        expect("pdudaemon off", ctl_get(ctl, box, 6), "off")
        box.words()
        drive("reboot")
        heard = [w for w in box.words() if w != "get_status"]
        expect("pdudaemon reboot words", heard, ["pwr_ch03_off", "pwr_ch03_on"])
        expect("pdudaemon reboot", ctl_get(ctl, box, 6), "on")

        # The port reaches localcmdline as text: a %d recipe never runs.
        with open(path, "w") as f:
            json.dump(json.loads(json.dumps(conf).replace("%s", "%d")), f)
        box.words()
        drive("off", retries=1)
        expect("pdudaemon with %d: words heard", box.words(), [])
        expect("pdudaemon with %d", ctl_get(ctl, box, 6), "on")
    finally:
        box.stop()

    # localcmdline ignores the command's exit status: a failed read-back
    # (single channels, no reset relay) still ends pdudaemon with 0.
    box = Box(program, "--single")
    try:
        conf = json.loads(localise(text, ctl, box))
        with open(path, "w") as f:
            json.dump(conf, f)
        drive("on")
        expect("pdudaemon on a box that does not switch", ctl_get(ctl, box, 6), "off")
    finally:
        box.stop()


def main():
    if len(sys.argv) != 4:
        fail("usage: real_clients.py README CTL BOX")
    readme_path, ctl, program = sys.argv[1:]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    with tempfile.TemporaryDirectory() as work:
        # No name.txt of the caller's is read by the recipes.
        os.chdir(work)
        labgrid_run(readme, ctl, program, work)
        pdudaemon_run(readme, ctl, program, work)
    print("real_clients: PASS")


if __name__ == "__main__":
    main()
