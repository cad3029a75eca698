"""zervalod with its simulator and a headless Chromium on loopback, for the web
page's test, its screenshot and its benchmarks.

Everything listens on 127.0.0.1 and the browser loads pages from there only.
"""

import os
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "common"))
# What the page's test and benchmark take from here, with the rest.
from lab import Box, fail, new_token, no_proxies, start_zervalod, wait_for  # noqa: E402,F401

# A rack of twelve paired units: each unit's reset relay, then its power relay.
UNITS = ["web-01", "web-02", "db-01", "db-02", "backup", "switch-core",
         "nas-01", "git-01", "ci-01", "mq-01", "fw-01", "kvm"]
LABELS = [name for unit in UNITS for name in (unit + " 复位", unit)]
BOX_NAME = "rack-a"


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
        self.process, self.port = start_zervalod(self.program, path, self.log)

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
