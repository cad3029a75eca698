"""zervalod with its simulator and a headless Chromium on loopback, for the web
page's test, its screenshot and its benchmarks.

Everything listens on 127.0.0.1 and the browser loads pages from there only.
"""

import importlib.util
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# A rack of twelve paired units: each unit's reset relay, then its power relay.
UNITS = ["web-01", "web-02", "db-01", "db-02", "backup", "switch-core",
         "nas-01", "git-01", "ci-01", "mq-01", "fw-01", "kvm"]
LABELS = [name for unit in UNITS for name in (unit + " 复位", unit)]
BOX_NAME = "rack-a"


def fail(message):
    print("web: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, condition, timeout=10.0, interval=0.02):
    """condition()'s first true value, checked until `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(interval)


def no_proxies():
    """Loopback goes straight, whatever proxy the environment names."""
    for name in ("http_proxy", "https_proxy", "all_proxy"):
        os.environ.pop(name, None)
        os.environ.pop(name.upper(), None)


def _ctl_module():
    path = os.path.join(HERE, "..", "ctl", "real_clients.py")
    spec = importlib.util.spec_from_file_location("ctl_real_clients", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


Box = _ctl_module().Box


def new_token(zervalod, name, role):
    """A token and its [[token]] table, from zervalod --new-token."""
    out = subprocess.run([zervalod, "--new-token", name, "--role", role],
                         capture_output=True, text=True, check=True).stdout
    lines = out.split("\n")
    return lines[1], "\n".join(lines[3:])


class Service:
    """zervalod serving one box with a label file, polling it every second.

    The first start takes a free port; start() again listens on the same one.
    With public_read set, the next start lets anyone read without a token."""

    def __init__(self, program, work, box, tokens, poll="1s"):
        self.program = program
        self.work = work
        with open(os.path.join(work, "rack-a.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(LABELS) + "\n")
        self.body = ('poll = "%s"\ntimeout = "500ms"\nretries = 0\n\n'
                     '[[box]]\nname = "%s"\naddress = "127.0.0.1"\nport = %d\n'
                     'labels = "rack-a.txt"\n\n' % (poll, BOX_NAME, box.udp))
        self.tokens = tokens
        self.port = 0
        self.process = None
        self.public_read = False
        self.start()

    def write_config(self):
        path = os.path.join(self.work, "zervalod.toml")
        with open(path, "w") as f:
            f.write('[server]\nlisten = ["127.0.0.1:%d"]\npublic_read = %s\n%s%s\n'
                    % (self.port, "true" if self.public_read else "false", self.body,
                       "\n".join(self.tokens)))
        return path

    def reload(self, tokens):
        """The config again with these [[token]] tables, read on SIGHUP."""
        self.tokens = tokens
        self.write_config()
        self.process.send_signal(signal.SIGHUP)

    def start(self):
        path = self.write_config()
        self.log = open(os.path.join(self.work, "zervalod.log"), "w+")
        self.process = subprocess.Popen([self.program, "--config", path], stderr=self.log)

        def started():
            self.log.seek(0)
            m = re.search(r"^zervalod: ports (\d+)$", self.log.read(), re.M)
            if not m and self.process.poll() is not None:
                self.log.seek(0)
                fail("zervalod did not start: " + self.log.read())
            return m and int(m.group(1))

        self.port = wait_for("zervalod to listen", started, timeout=30)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            status = self.process.wait(30)
            if status != 0:
                fail("zervalod exited with %d on SIGTERM" % status)
        self.process = None
        self.log.close()

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port


def ctl(program, box, work, *words):
    """zervalo-ctl straight at the simulator, as someone at the rack would.

    It runs in `work`, so that no name.txt of the caller's is read."""
    subprocess.run([program, "--box", "127.0.0.1:%d" % box.udp, *words],
                   check=True, capture_output=True, cwd=work)


def browser(work, width=1280, height=1000, language=None):
    """Headless Debian Chromium through chromedriver, with a fresh profile."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--hide-scrollbars",
                 "--window-size=%d,%d" % (width, height),
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=work)):
        options.add_argument(flag)
    if language:
        options.add_argument("--lang=" + language)
        options.add_experimental_option("prefs", {"intl.accept_languages": language})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = DriverService(executable_path="/usr/bin/chromedriver",
                            log_path=os.path.join(work, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


def set_language(driver, language):
    """What navigator.languages says from the next load on."""
    driver.execute_cdp_cmd("Emulation.setLocaleOverride", {"locale": language})
    driver.execute_cdp_cmd("Network.setUserAgentOverride", {
        "userAgent": driver.execute_script("return navigator.userAgent"),
        "acceptLanguage": language,
    })
