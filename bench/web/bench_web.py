#!/usr/bin/python3
"""zervalod's web page, measured in headless Chromium on loopback.

    bench_web.py BUILD_DIR [--loads N] [--changes N]

  load    from the start of navigation to the first lamps drawn (app.js's
          performance mark "lamps-drawn"), reloading with the browser's cache
          off, in one signed-in tab
  size    the page's own files (index.html, app.js, style.css) in bytes
  change  a switch made straight at the simulator with zervalo-ctl until the
          tile's lamp changes, with zervalod polling every second: from the
          time the simulator logs the word to the time a MutationObserver in
          the page sees the lamp change

Prints a table and exits 3 when a median misses its target.
"""

import argparse
import datetime
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
from harness import (BOX_NAME, Box, Service, browser, ctl, new_token, no_proxies,  # noqa: E402
                     wait_for)

PAGE_FILES = ("index.html", "app.js", "style.css")
CHANNEL = 8

WATCH = """
window.lampChanges = [];
const lamp = document.querySelectorAll('#box-%s .tile')[%d - 1].querySelector('.lamp');
new MutationObserver(() => window.lampChanges.push(
    [lamp.className, performance.timeOrigin + performance.now()]))
  .observe(lamp, {attributes: true, attributeFilter: ['class']});
""" % (BOX_NAME, CHANNEL)


def heard_at(box, word):
    """When the simulator logged `word`, as seconds since the epoch."""
    lines = []

    def logged():
        lines.extend(box.lines())
        return next((line for line in lines if '"%s"' % word in line), None)

    line = wait_for("the simulator to log " + word, logged)
    clock = datetime.datetime.strptime(line.split()[0], "%H:%M:%S.%f").time()
    return datetime.datetime.combine(datetime.date.today(), clock).timestamp()


def sign_in(driver, url, token):
    from selenium.webdriver.common.by import By

    driver.get(url)
    field = wait_for("the sign-in form", lambda: driver.find_element(By.ID, "token").is_displayed()
                     and driver.find_element(By.ID, "token"))
    field.send_keys(token)
    driver.find_element(By.ID, "sign-in-submit").click()
    wait_for("the tiles", lambda: driver.execute_script(
        "return document.querySelectorAll('.tile button').length") == 96)


def page_loads(driver, count):
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    times = []
    for _ in range(count):
        driver.refresh()
        mark = wait_for("the lamps drawn", lambda: driver.execute_script(
            "const m = performance.getEntriesByName('lamps-drawn')[0]; return m && m.startTime;"))
        times.append(mark)
    return times


def box_changes(driver, box, work, ctl_program, count):
    state = driver.execute_script(
        "return document.querySelectorAll('#box-%s .tile')[%d - 1].querySelector('.lamp').className"
        % (BOX_NAME, CHANNEL))
    on = state != "lamp lamp-on"
    driver.execute_script(WATCH)
    # Waits spread evenly over a second, in a shuffled order, so that the
    # changes fall at every phase of the service's one-second poll alike.
    waits = [(i + 0.5) / count for i in range(count)]
    random.Random(7).shuffle(waits)
    delays = []
    for wait in waits:
        time.sleep(wait)
        box.lines()
        verb = "on" if on else "off"
        ctl(ctl_program, box, work, verb, str(CHANNEL))
        switched = heard_at(box, "pwr_ch%02d_%s" % (CHANNEL // 2, verb))
        wanted = "lamp lamp-" + verb
        seen = wait_for("the lamp " + verb, lambda: next(
            (t for c, t in driver.execute_script("return window.lampChanges") if c == wanted),
            None), timeout=10)
        delays.append(seen - switched * 1000.0)
        driver.execute_script("window.lampChanges = [];")
        on = not on
    return delays


def row(what, unit, target, values):
    """A line of the table and whether its median meets the target."""
    median = statistics.median(values)
    return ("%-38s %8.0f %8.0f %8.0f %4d   <= %g %s %s"
            % (what, median, min(values), max(values), len(values), target, unit,
               "ok" if median <= target else "MISSED"), median <= target)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--loads", type=int, default=10)
    p.add_argument("--changes", type=int, default=15)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    zervalod, box_program, ctl_program = (os.path.join(build, n) for n in
                                          ("zervalod", "zervalo-box", "zervalo-ctl"))
    no_proxies()

    sizes = {n: os.path.getsize(os.path.join(ROOT, "daemon", "web", n)) for n in PAGE_FILES}
    work = tempfile.mkdtemp(prefix="zervalo-bench-web-")
    box = Box(box_program, "--paired")
    token, table = new_token(zervalod, "bench", "operator")
    service = Service(zervalod, work, box, [table], poll="1s")
    driver = None
    try:
        driver = browser(work, language="zh-CN")
        sign_in(driver, service.url, token)
        loads = page_loads(driver, args.loads)
        changes = box_changes(driver, box, work, ctl_program, args.changes)
    finally:
        if driver:
            driver.quit()
        service.stop()
        box.stop()
    shutil.rmtree(work, ignore_errors=True)

    total = sum(sizes.values())
    lines = [row("page load to first lamps, ms", "ms", 300, loads),
             row("box change to lamp shown, ms", "ms", 1200, changes),
             ("%-38s %8d %8s %8s %4s   <= %d B %s"
              % ("page's own files, bytes", total, "", "", "", 60 * 1024,
                 "ok" if total <= 60 * 1024 else "MISSED"), total <= 60 * 1024)]
    print()
    print("%-38s %8s %8s %8s %4s   %s" % ("zervalod's web page", "median", "min", "max", "n",
                                          "target"))
    for text, _ in lines:
        print(text)
    print("files: " + ", ".join("%s %d B" % (n, s) for n, s in sizes.items()))
    print("loads: cache off, one signed-in tab; changes: zervalod polls every 1 s")
    print("machine: %d CPUs, load average %s" % (os.cpu_count(), " ".join(
        "%.2f" % x for x in os.getloadavg())))
    if not all(ok for _, ok in lines):
        sys.exit(3)


if __name__ == "__main__":
    main()
