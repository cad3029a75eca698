#!/usr/bin/python3
"""zervalod's web page in headless Chromium, against zervalod and the simulator.

    test_web.py ZERVALOD BOX CTL --axe AXE_JS
    test_web.py ZERVALOD BOX CTL --screenshot PNG [--narrow PNG]

One browser session signs in, switches from the page, watches a switch made
at the box, lives through a restart of the service, reads without a token,
signs in as a viewer, is asked in English, sees the box go down, loses its
token to a reload and is locked out; axe-core checks the operator's view in
both languages. With --screenshot it only signs in, sets up
a rack with some channels on and a few events, and saves the page (--narrow: a
phone's width too). Nothing is sent anywhere but 127.0.0.1.
"""

import argparse
import http.client
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BOX_NAME, Box, Service, browser, ctl, fail, new_token,  # noqa: E402
                     no_proxies, set_language, wait_for)

TILE = """
const li = document.querySelectorAll('#box-%s .tile')[arguments[0] - 1];
if (!li) return null;
return {lamp: li.querySelector('.lamp').className,
        state: li.querySelector('.state').textContent,
        result: li.querySelector('.result').textContent,
        busy: li.getAttribute('aria-busy'),
        buttons: [...li.querySelectorAll('button')].map(
            b => [b.textContent, b.getAttribute('aria-label')])};
""" % BOX_NAME

PAGE = """
const text = (id) => { const e = document.getElementById(id); return e.hidden ? null : e.textContent; };
return {lang: document.documentElement.lang,
        signIn: !document.getElementById('sign-in').hidden,
        error: text('sign-in-error'),
        who: text('who'),
        away: document.getElementById('away').classList.contains('shown')
              ? document.getElementById('away').textContent : null,
        tiles: document.querySelectorAll('.tile').length,
        buttons: document.querySelectorAll('.tile button').length,
        boxStatus: [...document.querySelectorAll('.box-status')].map(e => e.textContent),
        events: [...document.querySelectorAll('#events li')].map(
            e => [...e.children].map(c => c.textContent)),
        dialog: document.getElementById('confirm').open
                ? document.getElementById('confirm-text').textContent : null,
        mark: window.zervaloTestMark || null};
"""


def expect(what, got, wanted):
    if got != wanted:
        fail("%s: got %r, wanted %r" % (what, got, wanted))
    print("web: %s: %r" % (what, got))


def kept(value, condition):
    return value if condition(value) else None


class Page:
    def __init__(self, driver):
        self.driver = driver

    def state(self):
        return self.driver.execute_script(PAGE)

    def tile(self, channel):
        return self.driver.execute_script(TILE, channel)

    def wait(self, what, condition, timeout=10.0):
        """The page's state once `condition` holds for it."""
        return wait_for(what, lambda: kept(self.state(), condition), timeout)

    def wait_tile(self, what, channel, condition, timeout=10.0):
        """The tile's state once `condition` holds for it."""
        return wait_for(what, lambda: kept(self.tile(channel), condition), timeout)

    def css(self, selector):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def sign_in(self, token):
        self.wait("the sign-in form", lambda s: s["signIn"])
        field = self.css("#token")
        field.clear()
        field.send_keys(token)
        self.css("#sign-in-submit").click()

    def button(self, channel, action):
        return self.css("#box-%s .tile:nth-child(%d) .act-%s" % (BOX_NAME, channel, action))

    def lamp(self, channel):
        t = self.tile(channel)
        return t["lamp"], t["state"]

    def axe(self, source, what):
        self.driver.execute_script(source)
        self.driver.set_script_timeout(60)
        found = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']})"
            ".then(r => done(r.violations.map(v => ({id: v.id, impact: v.impact, help: v.help,"
            " nodes: v.nodes.map(n => n.target.join(' '))}))))"
            ".catch(e => done(String(e)));")
        if isinstance(found, str):
            fail("axe-core failed: " + found)
        bad = [v for v in found if v["impact"] in ("serious", "critical")]
        for v in found:
            print("web: axe, %s: %s (%s): %s" % (what, v["id"], v["impact"], v["nodes"][:3]))
        expect("axe-core's serious or critical violations, " + what, bad, [])


def switched(box):
    """The words other than get_status the box heard since the last call."""
    return [w for w in box.words() if w != "get_status"]


def heard(box, count):
    """The next `count` switching words the box hears."""
    words = []
    wait_for("%d words at the box" % count,
             lambda: words.extend(switched(box)) or len(words) >= count)
    return words


def no_csp_refusals(driver):
    for entry in driver.get_log("browser"):
        if "Content Security Policy" in entry["message"] or "Refused to" in entry["message"]:
            fail("the browser refused something: " + entry["message"])


def post(service, token, path):
    c = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    c.request("POST", path, headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def wrong(token):
    return ("y" if token[0] == "x" else "x") + token[1:]


def scenarios(args, work, box, service, tokens, driver):
    page = Page(driver)
    operator, viewer = tokens
    tables = service.tokens
    start = time.monotonic()

    # Signing in: a wrong token is refused, the operator's shows 24 tiles of buttons.
    driver.get(service.url)
    expect("the page's language", page.state()["lang"], "zh-CN")
    page.sign_in(wrong(operator))
    page.wait("the wrong-token message", lambda s: s["error"] == "令牌不正确，请重新输入。")
    page.sign_in(operator)
    s = page.wait("the operator's tiles", lambda s: s["buttons"] == 96 and s["who"])
    expect("tiles", s["tiles"], 24)
    expect("who", s["who"], "alice · 操作员")
    driver.execute_script("window.zervaloTestMark = 'no reload';")
    expect("channel 6's buttons", page.tile(6)["buttons"],
           [["开关", "06 db-01 开关"], ["开机", "06 db-01 开机"],
            ["关机", "06 db-01 关机"], ["重启", "06 db-01 重启"]])
    t = page.wait_tile("channel 6 read", 6, lambda t: t["state"] != "未知")
    expect("channel 6's lamp", (t["lamp"], t["state"]), ("lamp lamp-off", "关"))
    page.axe(args.axe_source, "Chinese")

    # On asks nothing; off asks, and its cancel sends nothing.
    switched(box)
    page.button(6, "on").click()
    expect("on: words", heard(box, 1), ["pwr_ch03_on"])
    page.wait_tile("channel 6 lit", 6, lambda t: t["lamp"] == "lamp lamp-on" and t["result"] == "已确认")
    expect("on: dialog", page.state()["dialog"], None)
    page.button(6, "off").click()
    expect("off: the question", page.wait("the dialog", lambda s: s["dialog"])["dialog"],
           "关闭 rack-a 的 06 号通道（db-01）？")
    page.css("#confirm-cancel").click()
    page.wait("the dialog to close", lambda s: s["dialog"] is None)
    page.button(6, "off").click()
    page.wait("the dialog", lambda s: s["dialog"])
    page.css("#confirm-ok").click()
    expect("off after a cancel: words", heard(box, 1), ["pwr_ch03_off"])
    page.wait_tile("channel 6 unlit", 6, lambda t: t["lamp"] == "lamp lamp-off" and t["result"] == "已确认")

    # A cycle shows its tile busy for the two seconds it takes.
    page.button(4, "cycle").click()
    page.wait("the dialog", lambda s: s["dialog"])
    page.css("#confirm-ok").click()
    t = page.wait_tile("channel 4 busy", 4, lambda t: t["busy"] == "true")
    expect("cycle in flight", t["result"], "重启…")
    t = page.wait_tile("channel 4 done", 4, lambda t: t["busy"] == "false", timeout=15)
    expect("cycle: result", (t["lamp"], t["result"]), ("lamp lamp-on", "已确认"))
    expect("cycle: words", heard(box, 2), ["pwr_ch02_off", "pwr_ch02_on"])
    events = page.wait("the cycle's event", lambda s: len(s["events"]) >= 3)["events"]
    expect("newest event", events[0][1:], ["alice", "rack-a 04 web-02 重启", "已确认"])

    # A switch made at the box shows without a reload.
    ctl(args.ctl, box, work, "on", "8")
    page.wait_tile("channel 8 lit by zervalo-ctl", 8, lambda t: t["state"] == "开", timeout=5)
    events = page.wait("the outside event", lambda s: s["events"][0][1] == "外部")["events"]
    expect("outside event", events[0][1:], ["外部", "rack-a 08 db-02 开机", "现场变化"])

    # The service restarts on the same port, from now on open to readers
    # without a token: the page comes back by itself.
    service.stop()
    s = page.wait("the away banner", lambda s: s["away"])
    if not s["away"].startswith("服务不可达（自 "):
        fail("away banner: " + s["away"])
    service.public_read = True
    service.start()
    s = page.wait("the page back", lambda s: s["away"] is None and s["buttons"] == 96, timeout=20)
    expect("after the restart: no reload", s["mark"], "no reload")
    # The new service may greet before it has read the box.
    lamps = wait_for("the lamps after the restart", lambda: kept(
        [page.lamp(c)[1] for c in (4, 6, 8)], lambda l: "未知" not in l))
    expect("after the restart: lamps", lamps, ["开", "关", "开"])
    switched(box)
    page.button(10, "on").click()
    expect("after the restart: words", heard(box, 1), ["pwr_ch05_on"])
    page.wait_tile("channel 10 lit", 10, lambda t: t["state"] == "开")

    # Signed out, anyone reads the lamps and may sign in; a viewer sees no buttons either.
    page.css("#sign-out").click()
    s = page.wait("read without a token", lambda s: s["who"] == "只读浏览")
    expect("without a token: tiles, buttons, form", (s["tiles"], s["buttons"], s["signIn"]),
           (24, 0, False))
    expect("without a token: channel 8", page.lamp(8), ("lamp lamp-on", "开"))
    page.css("#sign-in-open").click()
    page.sign_in(viewer)
    s = page.wait("the viewer's tiles", lambda s: s["tiles"] == 24 and s["who"] == "wall · 只读")
    expect("viewer: buttons", s["buttons"], 0)
    expect("viewer: channel 8", page.lamp(8), ("lamp lamp-on", "开"))

    # English when the browser asks for it.
    page.css("#sign-out").click()
    page.wait("signed out", lambda s: s["who"] == "只读浏览")
    set_language(driver, "en-US")
    driver.refresh()
    expect("the page's language", page.wait("English", lambda s: s["lang"] == "en")["lang"],
           "en")
    page.css("#sign-in-open").click()
    expect("the token's label", page.css("label[for=token]").text, "Token")
    page.sign_in(operator)
    page.wait("the operator's tiles", lambda s: s["buttons"] == 96)
    expect("channel 6's buttons in English", page.tile(6)["buttons"],
           [["Press", "06 db-01 Press"], ["On", "06 db-01 On"],
            ["Off", "06 db-01 Off"], ["Cycle", "06 db-01 Cycle"]])
    expect("channel 8's lamp in English", page.lamp(8), ("lamp lamp-on", "on"))
    page.axe(args.axe_source, "English")

    # The box stops answering: it shows down, its lamps unknown.
    box.stop()
    s = page.wait("the box down", lambda s: s["boxStatus"][0].startswith("down"), timeout=10)
    if "last reply" not in s["boxStatus"][0]:
        fail("the down box's status: " + s["boxStatus"][0])
    expect("a down box's lamp", page.lamp(8), ("lamp lamp-unknown", "unknown"))

    # A reload that withdraws the token ends its stream: the page asks again.
    service.reload(tables[1:])
    s = page.wait("the withdrawn token's message", lambda s: s["signIn"] and s["error"])
    expect("withdrawn token", (s["error"], s["who"], s["buttons"]),
           ("Your token is no longer valid. Please enter it again.", "read-only", 0))

    # Locked out after ten wrong tokens: the page says how long to wait.
    for _ in range(10):
        post(service, wrong(operator), "/api/v1/boxes/%s/channels/1/on" % BOX_NAME)
    page.sign_in(wrong(operator))
    s = page.wait("the lock-out message", lambda s: s["error"] and "wait" in s["error"])
    if not s["error"].startswith("Too many wrong tokens: please wait "):
        fail("lock-out message: " + s["error"])
    print("web: lock-out: %r" % s["error"])

    no_csp_refusals(driver)
    print("web: the browser's part took %.1f s" % (time.monotonic() - start))


def screenshot(args, work, box, service, tokens, driver):
    """A rack in use: some channels on, a few events, one tile still answering."""
    page = Page(driver)
    operator = tokens[0]
    for ch in (2, 4, 12, 14, 16, 20):
        post(service, operator, "/api/v1/boxes/%s/channels/%d/on" % (BOX_NAME, ch))
    ctl(args.ctl, box, work, "on", "22")
    ctl(args.ctl, box, work, "off", "16")
    driver.get(service.url)
    page.sign_in(operator)
    page.wait("the operator's tiles", lambda s: s["buttons"] == 96)
    page.wait_tile("channel 22 lit", 22, lambda t: t["state"] == "开", timeout=5)
    page.wait_tile("channel 16 unlit", 16, lambda t: t["state"] == "关", timeout=5)
    page.button(8, "on").click()
    page.wait_tile("channel 8 lit", 8, lambda t: t["result"] == "已确认")
    page.button(10, "off").click()
    page.wait("the dialog", lambda s: s["dialog"])
    page.css("#confirm-ok").click()
    page.wait_tile("channel 10 answered", 10, lambda t: t["result"] == "已确认")
    page.wait("the events", lambda s: len(s["events"]) >= 10)
    driver.execute_script("document.activeElement.blur()")

    def viewport(width, height, mobile):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

    viewport(1280, 800, False)
    height = driver.execute_script("return document.documentElement.scrollHeight")
    viewport(1280, height, False)
    driver.save_screenshot(args.screenshot)
    print("web: saved %s (1280 x %d)" % (args.screenshot, height))
    if args.narrow:
        viewport(390, 844, True)
        driver.save_screenshot(args.narrow)
        print("web: saved %s (390 x 844)" % args.narrow)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("zervalod")
    p.add_argument("box")
    p.add_argument("ctl")
    p.add_argument("--axe", help="axe-core's axe.min.js")
    p.add_argument("--screenshot")
    p.add_argument("--narrow")
    args = p.parse_args()
    if not args.axe and not args.screenshot:
        p.error("--axe is needed for the test")
    for name in ("zervalod", "box", "ctl"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if not args.screenshot:
        with open(args.axe, encoding="utf-8") as f:
            args.axe_source = f.read()
    no_proxies()

    work = tempfile.mkdtemp(prefix="zervalo-web-")
    box = Box(args.box, "--paired")
    operator, operator_table = new_token(args.zervalod, "alice", "operator")
    viewer, viewer_table = new_token(args.zervalod, "wall", "viewer")
    service = Service(args.zervalod, work, box, [operator_table, viewer_table])
    driver = None
    try:
        driver = browser(work, language="zh-CN")
        run = screenshot if args.screenshot else scenarios
        run(args, work, box, service, (operator, viewer), driver)
    finally:
        if driver:
            driver.quit()
        service.stop()
        box.stop()
    shutil.rmtree(work, ignore_errors=True)
    print("web: PASS")


if __name__ == "__main__":
    main()
