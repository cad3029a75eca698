"""The real programs on loopback, for the scripted tests and benchmarks: the
box simulator, zervalod, and the checks they share.

    sys.dont_write_bytecode = True
    sys.path.insert(0, "<source>/tests/common")
    import lab

Everything listens on 127.0.0.1 on ports the system picks; nothing is sent
anywhere else.
"""

import atexit
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

LOOPBACK = "127.0.0.1"
# The name a failing script's messages start with: its file's name.
NAME = os.path.splitext(os.path.basename(sys.argv[0]))[0]


def fail(message):
    print("%s: FAIL: %s" % (NAME, message), file=sys.stderr)
    sys.exit(1)


def expect(what, got, wanted):
    if got != wanted:
        fail("%s: got %r, wanted %r" % (what, got, wanted))
    print("%s: %s: %r" % (NAME, what, got))


def wait_for(what, probe, timeout=20.0, interval=0.02):
    """probe()'s first true value, asked until `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("waited %.0f s for %s" % (timeout, what))
        time.sleep(interval)


def no_proxies():
    """Loopback goes straight, whatever proxy the environment names."""
    for name in ("http_proxy", "https_proxy", "all_proxy"):
        os.environ.pop(name, None)
        os.environ.pop(name.upper(), None)
    os.environ["no_proxy"] = LOOPBACK


class Box:
    """zervalo-box on free loopback ports, with the words it logs."""

    def __init__(self, program, *options):
        # The log goes to a file: a pipe nobody reads would stop the box once full.
        self.log = tempfile.TemporaryFile()
        self.read_to = 0
        self.process = subprocess.Popen(
            [program, "--address", LOOPBACK, "--port", "0", *options],
            stdout=self.log, stderr=subprocess.STDOUT)
        # A script that fails (sys.exit) takes its boxes with it.
        atexit.register(self._end)

        head = []

        def started():
            # Its first two lines: where it listens, and its model.
            if self.process.poll() is not None:
                fail("the simulator exited with %d" % self.process.returncode)
            head.extend(self.lines())
            return len(head) >= 2

        wait_for("the simulator to start", started)
        m = re.match(r"listening udp=(\d+) tcp=([\d,]+)", head[0])
        if not m:
            fail("the simulator said: " + head[0])
        self.udp = int(m.group(1))

    def lines(self):
        """Whole log lines since the last call."""
        self.log.seek(self.read_to)
        data = self.log.read()
        data = data[:data.rfind(b"\n") + 1]
        self.read_to += len(data)
        return data.decode("latin-1").splitlines()

    def words(self):
        """Words heard since the last call."""
        return re.findall(r'^\S+ udp \S+ "([^"]*)"', "\n".join(self.lines()), re.M)

    def send(self, word):
        """Sends a word as another program at the box would; the relays after it."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(word.encode(), (LOOPBACK, self.udp))
            reply = s.recv(64)
        if len(reply) != 11 or not reply.startswith(b"ZVBOXST1"):
            fail("the simulator replied %r" % reply)
        return int.from_bytes(reply[8:11], "big")

    def relays(self):
        return self.send("get_status")

    def _end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log.close()


def new_token(zervalod, name, role):
    """A token and its [[token]] table, from zervalod --new-token."""
    out = subprocess.run([zervalod, "--new-token", name, "--role", role],
                         capture_output=True, text=True, check=True).stdout
    lines = out.split("\n")
    return lines[1], "\n".join(lines[3:])


def start_zervalod(program, config, log):
    """zervalod with `config`, its log into the open file `log`; the process
    and the port it listens on, once it does."""
    process = subprocess.Popen([program, "--config", config], stderr=log)
    atexit.register(lambda: process.poll() is None and process.kill())

    def listening():
        log.seek(0)
        text = log.read()
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace")
        m = re.search(r"^zervalod: ports (\d+)$", text, re.M)
        if not m and process.poll() is not None:
            fail("zervalod did not start: " + text)
        return m and int(m.group(1))

    return process, wait_for("zervalod to listen", listening, timeout=30)
