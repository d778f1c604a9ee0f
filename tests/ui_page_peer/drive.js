// Drives Debian's chromium, headless, through the configuration UI of a running gateway.
//   node drive.js SHOT_DIR STEP...
// The environment names the gateway: UI_URL (as its administrator on this machine), LAN_URL (the
// same gateway reached from the local network, where a caller without sign-in may only view;
// empty when this machine has no address but loopback), and for the steps that need them
// PROJECT_ID (the deployed design), WIZARD_PORT (the second simulated device, which the devices
// view adds and the wizard commissions) and MQTT_PORT (the broker). Screenshots go to
// SHOT_DIR/<view>.png. Prints one line per step, "ok STEP ..." or "FAIL STEP: why", and exits 1
// when a step failed. A step that needs the result of another (the wizard's topic) prints it on
// its ok line.
"use strict";

const path = require("path");
const puppeteer = require("puppeteer-core");

const [shotDir, ...steps] = process.argv.slice(2);
const UI = (process.env.UI_URL || "").replace(/\/+$/, "");
const LAN = (process.env.LAN_URL || "").replace(/\/+$/, "");
const wait = { timeout: 20000 };

// Every view with a selector that shows once it has its data.
const VIEWS = [
  ["index", "/", "h1"],
  ["projects", "/projects", "h1"],
  ["devices", "/devices", "h1"],
  ["tags", "/tags", "h1"],
  ["routes", "/routes", "h1"],
  ["destinations", "/destinations", "h1"],
  ["deploy", "/deploy", "h1"],
  ["monitor", "/monitor", "#monitor-view .live-value"],
  ["trends", "/trends", "#trends-view [data-series]"],
  ["traffic", "/traffic", "#capture-state"],
  ["logs", "/logs", "#logs-view .log-line"],
  ["alarms", "/alarms", "#alarms-view tbody tr td .badge"],
  ["scan", "/scan", "#scan-view #device-choice"],
  ["test", "/test", "#test-view #device-choice"],
  ["settings", "/settings", "#settings-view #update-enabled"],
  ["wizard", "/wizard", "h1"],
];

// While views are being edited, VIEWS_ONLY=monitor,alarms limits the walk to those.
if (process.env.VIEWS_ONLY) {
  const only = process.env.VIEWS_ONLY.split(",");
  VIEWS.splice(0, VIEWS.length, ...VIEWS.filter(([name]) => only.includes(name)));
}

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

class Session {
  constructor(browser) {
    this.browser = browser;
    this.errors = [];
    // Every dialog the page opened ({type, message}), answered with `answer` (yes by default).
    this.dialogs = [];
    this.answer = true;
  }

  async open() {
    this.page = await this.browser.newPage();
    await this.page.setViewport({ width: 1280, height: 900 });
    this.page.on("console", (m) => {
      if (m.type() !== "error") return;
      const where = m.location() && m.location().url;
      this.errors.push(`${this.page.url()}: ${m.text()}${where ? ` (${where})` : ""}`);
    });
    this.page.on("pageerror", (e) => this.errors.push(`${this.page.url()}: ${e.message}`));
    this.page.on("dialog", (d) => {
      this.dialogs.push({ type: d.type(), message: d.message() });
      return this.answer ? d.accept() : d.dismiss();
    });
    return this.page;
  }

  // The view at `href` in a tab of its own, once the header has the runtime's state and the view
  // shows `ready`. A fresh tab per view: the browser keeps a page it left in its back-forward
  // cache with the page's event streams open, and six of them take every connection it allows
  // to one host.
  async view(base, href, ready) {
    if (this.page) await this.page.close();
    const page = await this.open();
    const answer = await page.goto(base + href, { ...wait, waitUntil: "domcontentloaded" });
    expect(answer && answer.status() === 200, `${href} answered ${answer && answer.status()}`);
    await page.waitForSelector('[data-field="state"]:not(.state-unknown)', wait);
    await page.waitForSelector(ready, wait);
    return page;
  }

  async shot(name) {
    // A page scrolled by a click would show the sticky header in the middle of the picture.
    await this.page.evaluate(() => window.scrollTo(0, 0));
    await this.page.screenshot({ path: path.join(shotDir, name + ".png"), fullPage: true });
  }

  // GET of an API path from the page, with the page's own origin and cookies.
  async api(pathName) {
    return this.page.evaluate(async (p) => {
      const r = await fetch(p);
      return { status: r.status, body: await r.json().catch(() => null) };
    }, pathName);
  }
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

// Replaces the text of an input as a user types it.
async function fill(page, selector, value) {
  await page.waitForSelector(selector, wait);
  await page.click(selector, { clickCount: 3 });
  await page.keyboard.press("Backspace");
  await page.type(selector, String(value));
}

const stepFns = {
  // The edit and deploy safeguards of the design views (edit_steps.js).
  ...require("./edit_steps")({ UI, wait, expect, fill, text }),

  // Each view loads without a console error; a screenshot of each.
  async views(s) {
    const slow = [];
    for (const [name, href, ready] of VIEWS) {
      const before = s.errors.length;
      const started = Date.now();
      try {
        await s.view(UI, href, ready);
      } catch (e) {
        await s.shot(name).catch(() => {});
        throw new Error(`${href}: ${e.message}`);
      }
      // Let the first poll and stream frames land before the picture.
      await new Promise((r) => setTimeout(r, 300));
      await s.shot(name);
      expect(s.errors.length === before, `${href}: ${s.errors.slice(before).join(" | ")}`);
      if (Date.now() - started > 2500) slow.push(`${name} ${((Date.now() - started) / 1000).toFixed(1)} s`);
    }
    return `${VIEWS.length} views${slow.length ? `; slow: ${slow.join(", ")}` : ""}`;
  },

  // The header's counters are those of GET /api/runtime.
  async header(s) {
    await s.view(UI, "/", '[data-counter="devices"]');
    const page = s.page;
    // The counters that only move when the design changes must match exactly; the moving ones
    // within the second that passes between the frame and the request.
    const deadline = Date.now() + 10000;
    let last = "";
    while (Date.now() < deadline) {
      const shown = await page.$$eval("[data-counter]", (l) =>
        Object.fromEntries(l.map((e) => [e.dataset.counter, e.querySelector(".counter-value").textContent])),
      );
      const doc = (await s.api("/api/runtime")).body;
      const rt = doc.runtime;
      const want = {
        devices: String(rt.devices.length),
        tags: String(rt.activeTags),
        buffered: String(rt.buffered),
        alarms: String(rt.activeAlarms),
      };
      const same = Object.entries(want).every(([k, v]) => shown[k] === v);
      const published = Number(shown.published);
      const close = Math.abs(published - rt.published) <= rt.published * 0.2 + 10;
      last = `shown ${JSON.stringify(shown)}, API ${JSON.stringify({ ...want, published: rt.published })}`;
      if (same && close && rt.state === "running" && shown.devices !== "0") return last;
      await new Promise((r) => setTimeout(r, 500));
    }
    throw new Error(last);
  },

  // Live values move in the monitor.
  async monitor(s) {
    const page = await s.view(UI, "/monitor", '#monitor-view .live-value[data-tag="level"]');
    const first = await text(page, '.live-value[data-tag="level"]');
    await page.waitForFunction(
      (was) => {
        const e = document.querySelector('.live-value[data-tag="level"]');
        return e && e.textContent !== was;
      },
      { timeout: 15000 },
      first,
    );
    const now = await text(page, '.live-value[data-tag="level"]');
    const quality = await text(page, "#monitor-view tbody tr .badge");
    expect(quality === "GOOD", "quality shown: " + quality);
    await s.shot("monitor");
    return `level ${first.trim()} -> ${now.trim()}`;
  },

  // An alarm that waits for acknowledgement is acknowledged from the alarms view.
  async alarms(s) {
    const page = await s.view(UI, "/alarms", "#alarms-view");
    await page.waitForSelector("#alarms-view button.ack:not([disabled])", { timeout: 45000 });
    await s.shot("alarms-unacknowledged");
    await page.click("#alarms-view button.ack");
    await page.waitForFunction(
      () => !document.querySelector("#alarms-view button.ack") && document.body.textContent.includes("acknowledged"),
      wait,
    );
    const doc = (await s.api("/api/alarms")).body;
    const acked = doc.states.filter((a) => a.ackedBy);
    expect(acked.length > 0, "no alarm acknowledged: " + JSON.stringify(doc.states));
    expect(doc.events.some((e) => e.event === "acknowledged"), "no acknowledged event in the history");
    await page.waitForFunction(() => document.querySelector("#alarms-view").textContent.includes("acknowledged"), wait);
    await s.shot("alarms");
    return `${acked[0].alarmId} acknowledged by ${acked[0].ackedBy}`;
  },

  // The Modbus frames of the running device show while the capture is on; switched off, no
  // more arrive.
  async traffic(s) {
    const page = await s.view(UI, "/traffic", "#capture-state");
    if (await page.$("#capture-off")) {
      await page.click("#capture-off");
      await page.waitForSelector("#capture-on:not([disabled])", wait);
    }
    await page.click("#capture-on");
    await page.waitForFunction(() => document.querySelector("#capture-state").textContent.includes("on"), wait);
    await page.waitForFunction(
      () => [...document.querySelectorAll("#traffic-view tbody td.mono")].some((e) => /^[0-9A-F]{2}( [0-9A-F]{2})+$/.test(e.textContent)),
      wait,
    );
    await s.shot("traffic");
    await page.click("#capture-off");
    await page.waitForFunction(() => document.querySelector("#capture-state").textContent.includes("off"), wait);
    const doc = (await s.api("/api/traffic")).body;
    expect(doc.enabled === false && doc.modbus.length > 0, "after the stop: " + JSON.stringify(doc).slice(0, 200));
    return `${doc.modbus.length} frames`;
  },

  // A register scan of the running device finds its registers, with progress.
  async scan(s) {
    const page = await s.view(UI, "/scan", "#device-choice:not([disabled])");
    // A range the API refuses: its own sentence is shown.
    await fill(page, "#scan-end", "70000");
    await page.click("#scan-start-button");
    await page.waitForSelector("#scan-view .error-text", wait);
    const refused = await text(page, "#scan-view .error-text");
    expect(refused === "address range must be within 0-65535", "the refusal shown: " + refused);
    s.errors = s.errors.filter((e) => !e.includes("status of 400"));
    await fill(page, "#scan-end", "19");
    await page.click("#scan-start-button");
    await page.waitForFunction(() => !document.querySelector("#scan-view .error-text"), wait);
    await page.waitForFunction(
      () => document.querySelector(".progress .badge") && /done|error/.test(document.querySelector(".progress .badge").textContent),
      { timeout: 30000 },
    );
    const state = await text(page, ".progress .badge");
    expect(state === "done", "the scan ended " + state + ": " + (await text(page, "#scan-view")));
    await page.waitForFunction(() => document.querySelector("#scan-view tbody").textContent.includes("0=") , wait);
    await s.shot("scan");
    return (await text(page, "#scan-counters")).trim();
  },

  // Test reads of the running device's tags, and the re-interpretation of raw words.
  async test(s) {
    const page = await s.view(UI, "/test", "#device-choice:not([disabled])");
    await page.waitForSelector("#test-read:not([disabled])", wait);
    await page.click("#test-device");
    await page.waitForSelector("#test-device-result", wait);
    const conn = await text(page, "#test-device-result");
    expect(conn.includes("Device answered in"), "connection test: " + conn);
    await page.click("#test-read");
    await page.waitForFunction(() => document.querySelectorAll("#test-view tbody tr .badge").length >= 4, wait);
    const qualities = await page.$$eval("#test-view tbody tr .badge", (l) => l.map((e) => e.textContent));
    expect(qualities.every((q) => q === "GOOD"), "test reads: " + qualities.join(","));
    await page.click("#interpret-button");
    await page.waitForSelector("#interpret-result", wait);
    const shown = await text(page, "#interpret-result");
    expect(shown.includes("Decoded50") && shown.includes("GOOD"), "0x4248 0x0000 as float32: " + shown);
    await s.shot("test");
    return `${qualities.length} tags read; ${conn}`;
  },

  // Logs by level: from "warning" up only warnings and errors are listed.
  async logs(s) {
    const page = await s.view(UI, "/logs", "#logs-view .log-line");
    const all = await page.$$eval("#logs-view .log-line .badge", (l) => l.map((e) => e.textContent));
    await page.select("#log-level", "warning");
    await page.waitForFunction(
      () => [...document.querySelectorAll("#logs-view .log-line .badge")].every((e) => /warning|error/.test(e.textContent)),
      wait,
    );
    const shown = await page.$$eval("#logs-view .log-line .badge", (l) => l.map((e) => e.textContent));
    expect(shown.length > 0 && shown.length < all.length, `levels: all ${all.length}, from warning ${shown.length}`);
    await s.shot("logs-warning");
    return `${all.length} entries from info, ${shown.length} from warning`;
  },

  // Trends: the history of the trended tags is drawn; zooming in narrows the window.
  async trends(s) {
    const page = await s.view(UI, "/trends", "#trends-view [data-series] path");
    const before = await page.$$eval("svg text", (l) => l.map((e) => e.textContent).join(" "));
    await page.click("#zoom-in");
    await page.waitForFunction((was) => [...document.querySelectorAll("svg text")].map((e) => e.textContent).join(" ") !== was, wait, before);
    await page.click("#own-scales");
    await s.shot("trends");
    return `${await page.$$eval("[data-series]", (l) => l.length)} series drawn`;
  },

  // A device made through the devices view (the second simulated device) is validated and
  // deployed from the deploy view; the runtime then runs it.
  async device(s) {
    const project = process.env.PROJECT_ID;
    let page = await s.view(UI, "/devices", "#new-device-protocol:not([disabled])");
    await page.select('select[aria-label="Project"]', project).catch(() => {});
    await page.select("#new-device-protocol", "modbus-tcp");
    await page.waitForSelector("#device-name", wait);
    await fill(page, "#device-name", "Second mixer");
    await fill(page, "#device-host", "127.0.0.1");
    await fill(page, "#device-port", process.env.WIZARD_PORT);
    await page.click("#device-test");
    await page.waitForSelector('[data-field="test-result"]', wait);
    const test = await text(page, '[data-field="test-result"]');
    expect(test.startsWith("Connected"), "the device's connection test: " + test);
    await page.click("#device-save");
    await page.waitForFunction(() => document.querySelector('section[aria-label="Device list"]').textContent.includes("Second mixer"), wait);
    await s.shot("devices-new");
    const stored = (await s.api(`/api/projects/${project}`)).body;
    expect(stored.devices.some((d) => d.name === "Second mixer"), "the device was not stored");

    page = await s.view(UI, "/deploy", "#deploy-validate");
    await page.select('select[aria-label="Project"]', project).catch(() => {});
    await page.click("#deploy-validate");
    await page.waitForSelector('[data-field="validation"]', wait);
    const validation = await text(page, '[data-field="validation"]');
    expect(!/error/i.test(await page.$eval('[data-field="validation"]', (e) => e.className)), "validation: " + validation);
    // The check's result shows before its comparison has come back: Deploy is pressed once the
    // check is over (a press on the disabled button is lost).
    await page.waitForSelector("#deploy-run:not([disabled])", wait);
    await page.click("#deploy-run");
    await page.waitForSelector('[data-field="deploy-result"]', wait);
    const result = await text(page, '[data-field="deploy-result"]');
    expect(/Deployed version \d+/.test(result), "deploy: " + result);
    await page.waitForFunction(
      async () => {
        const r = await (await fetch("/api/runtime")).json();
        return r.runtime.state === "running" && r.runtime.devices.some((d) => d.name === "Second mixer");
      },
      { ...wait, polling: 500 },
    );
    await s.shot("deploy");

    // Back to the last known-good version: the notice names the version the runtime went to.
    await page.waitForSelector("#deploy-rollback:not([disabled])", wait);
    const target = (await s.api("/api/runtime")).body.rollbackTarget;
    expect(target && target.version, "no known-good version to roll back to");
    await page.click("#deploy-rollback");
    const rolled = await page.waitForFunction(
      () => {
        const e = document.querySelector('[data-field="deploy-result"]');
        return e && e.textContent.startsWith("Rolled back") && e.textContent;
      },
      wait,
    );
    const rollback = await rolled.jsonValue();
    expect(rollback === `Rolled back to version ${target.version}.`, "rollback: " + rollback);
    return `${validation.trim()}; ${result.trim()}; ${rollback}`;
  },

  // The wizard: discovery finds the second simulated device, a scan its registers, two of them
  // become tags, a test read, then a project with an MQTT destination is deployed. The broker's
  // side is checked by the caller under the topic printed here.
  async wizard(s) {
    const port = process.env.WIZARD_PORT;
    const page = await s.view(UI, "/wizard", "#discover-start-button:not([disabled])");
    await fill(page, "#discover-start", "127.0.0.1");
    await fill(page, "#discover-end", "127.0.0.1");
    await fill(page, "#discover-port", port);
    await page.click("#discover-start-button");
    const use = await page.waitForFunction(
      () => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Use this device"),
      { timeout: 30000 },
    );
    await s.shot("wizard-discovery");
    await use.click();
    await page.waitForSelector("#wizard-device-name", wait);
    await fill(page, "#wizard-device-name", "Wizard mixer");
    await page.click("#wizard-next");
    await page.waitForSelector("#wizard-scan:not([disabled])", wait);
    await fill(page, "#scan-end", "9");
    await page.click("#wizard-scan");
    await page.waitForFunction(() => document.body.textContent.includes("Readable:"), { timeout: 30000 });
    await page.click("#wizard-next");
    await page.waitForSelector(".found button", wait);
    for (const address of ["0", "1"]) {
      const b = await page.waitForFunction(
        (a) => [...document.querySelectorAll(".found button")].find((x) => x.textContent.startsWith(a + ":") && !x.disabled),
        wait,
        address,
      );
      await b.click();
    }
    await page.waitForFunction(() => document.querySelectorAll('section[aria-label="Mapping"] tbody tr').length === 2, wait);
    await s.shot("wizard-mapping");
    await page.click("#wizard-next");
    await page.waitForSelector("#wizard-test:not([disabled])", wait);
    await page.click("#wizard-test");
    await page.waitForFunction(() => document.querySelectorAll('section[aria-label="Test"] tbody .badge.state-ok').length === 2, wait);
    await page.click("#wizard-next"); // polling
    await page.click("#wizard-next"); // conversion
    await page.click("#wizard-next"); // deploy
    await page.waitForSelector("#wizard-deploy:not([disabled])", wait);
    s.dialogs.length = 0;
    await fill(page, "#wizard-project-name", "Wizard plant");
    await fill(page, "#wizard-destination-brokerUrl", `mqtt://127.0.0.1:${process.env.MQTT_PORT}`);
    await fill(page, "#wizard-topic", "wizard/{device}/{tag}");
    await page.click("#wizard-deploy");
    await page.waitForSelector('[data-field="wizard-result"]', { timeout: 30000 });
    await page.waitForFunction(
      () => {
        const rows = [...document.querySelectorAll('[data-field="wizard-result"] + .table-wrap tbody tr')].filter((r) =>
          r.textContent.startsWith("Wizard mixer."),
        );
        return rows.length === 2 && rows.every((r) => r.textContent.includes("GOOD"));
      },
      wait,
    );
    await s.shot("wizard");
    // The deploy replaced the running design of another project: it asked first, naming it.
    const running = (process.env.DESIGN_NAME || "").trim();
    expect(
      s.dialogs.some((d) => d.type === "confirm" && d.message.includes(`“${running}” is running now`) && d.message.includes("“Wizard plant”")),
      "the wizard replaced the running design without asking: " + JSON.stringify(s.dialogs),
    );
    return `${(await text(page, '[data-field="wizard-result"]')).trim()} topic=wizard/`;
  },

  // A viewer on the local network: every action that changes something is disabled in every
  // view, and the API refuses it too.
  async viewer(s) {
    if (!LAN) return "skipped: this machine has no address but loopback";
    const session = (await (async () => {
      await s.view(LAN, "/", '[data-field="role"]');
      return s.api("/api/session");
    })()).body;
    expect(session.role === "viewer", "the LAN caller is " + JSON.stringify(session));
    // Through the navigation of the header, as a user moves between the views.
    let checked = 0;
    let pressed = 0;
    for (const [name, href, ready] of VIEWS) {
      const before = s.errors.length;
      await s.page.click(`nav a[href="${href}"]`);
      await s.page.waitForFunction((h) => location.pathname.replace(/\.html$/, "") === h, wait, href);
      await s.page.waitForSelector(href === "/scan" || href === "/test" ? "h1" : ready, wait);
      await new Promise((r) => setTimeout(r, 300));
      const open = await s.page.$$eval("[data-needs]", (l) =>
        l.filter((e) => e.dataset.needs !== "viewer" && !e.disabled).map((e) => e.id || e.textContent),
      );
      expect(open.length === 0, `${href}: a viewer can reach ${open.join(", ")}`);
      checked += await s.page.$$eval("[data-needs]", (l) => l.length);
      // Every button the view leaves enabled is pressed: none may send a change the API refuses.
      const refused = [];
      const onAnswer = (r) => {
        if (r.request().method() !== "GET" && r.status() === 403) refused.push(`${r.request().method()} ${r.url()}`);
      };
      s.page.on("response", onAnswer);
      const buttons = await s.page.$$("main button:not([disabled])");
      for (const button of buttons) {
        const label = await button.evaluate((e) => (e.isConnected && !e.disabled && e.offsetParent ? e.textContent : null));
        if (label === null || /sign in/i.test(label)) continue;
        await button.click().catch(() => {});
        pressed++;
      }
      await new Promise((r) => setTimeout(r, 300));
      s.page.off("response", onAnswer);
      expect(refused.length === 0, `${href}: a viewer could send ${refused.join(", ")}`);
      if ((await s.page.evaluate(() => location.pathname.replace(/\.html$/, ""))) !== href) {
        await s.page.goBack();
      }
      const role = await text(s.page, '[data-field="role"]');
      expect(role.includes("viewer"), `${href}: the header shows ${role}`);
      // A viewer's page may show the API's refusals (403) of reads it cannot make, never a fault.
      // Over plain http to a network address the browser also notes every download (an export
      // pressed above) as insecure: that is the local-network mode, not the view.
      const faults = s.errors
        .slice(before)
        .filter((e) => !e.includes("403") && !e.includes("was loaded over an insecure connection"));
      expect(faults.length === 0, `${href}: ${faults.join(" | ")}`);
      s.errors.length = before;
      if (name === "alarms" || name === "settings" || name === "traffic") await s.shot("viewer-" + name);
    }
    const tried = await s.page.evaluate(async () => {
      const r = await fetch("/api/alarms/ack", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
      return r.status;
    });
    expect(tried === 403, "the API let a viewer acknowledge: " + tried);
    // The browser notes that refusal on the console; it was asked for.
    s.errors = s.errors.filter((e) => !e.includes("/api/alarms/ack"));
    return `${checked} actions disabled and ${pressed} other buttons pressed over ${VIEWS.length} views`;
  },
};

(async () => {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // The test's own browser: as root chromium runs only without its sandbox.
    args: process.getuid() === 0 ? ["--no-sandbox"] : [],
  });
  let failed = 0;
  try {
    for (const step of steps) {
      const s = new Session(browser);
      const started = Date.now();
      try {
        const note = await stepFns[step](s);
        expect(s.errors.length === 0, "console errors: " + s.errors.join(" | "));
        console.log(`ok ${step} (${((Date.now() - started) / 1000).toFixed(1)} s) ${note || ""}`);
      } catch (e) {
        failed++;
        if (s.page) await s.shot("failed-" + step).catch(() => {});
        console.log(`FAIL ${step}: ${e.message}`);
      } finally {
        if (s.page) await s.page.close().catch(() => {});
      }
    }
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
