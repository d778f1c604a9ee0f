// Steps of drive.js that check the design views' safeguards, as a user meets them: no edit is lost
// on leaving a view, no identifier is taken twice, no running design is replaced unasked, and
// every error shows where it was made. They edit the deployed project PROJECT_ID (its saved draft;
// what runs is not changed, except by the design-file step on its own gateway, DESIGN_URL).
"use strict";

module.exports = function editSteps({ UI, wait, expect, fill, text }) {
  const P = process.env.PROJECT_ID;
  const LEAVE = "There are unsaved changes here. Leave without saving them?";

  const path = (page) => page.evaluate(() => location.pathname.replace(/\.html$/, ""));
  const value = (page, selector) => page.$eval(selector, (e) => e.value);
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));

  // The project of the view is PROJECT_ID.
  async function pick(page) {
    await page.waitForSelector('select[aria-label="Project"]', wait);
    await page.select('select[aria-label="Project"]', P);
  }

  // Waits for the n-th dialog of the session and answers it as the session says.
  async function dialog(s, n) {
    const deadline = Date.now() + 10000;
    while (s.dialogs.length < n && Date.now() < deadline) await pause(50);
    expect(s.dialogs.length >= n, `no dialog came (${s.dialogs.length} of ${n})`);
    return s.dialogs[n - 1];
  }

  // Opens, in project `project`, the record `name` of the list `section` whose identifier device
  // Pump holds first: the list marks it, its identifier field says so and can be changed.
  async function openClash(page, project, section, name, noun) {
    await page.waitForSelector(`select[aria-label="Project"] option[value="${project}"]`, wait);
    await page.select('select[aria-label="Project"]', project);
    await page.waitForSelector(`section[aria-label="${section}"] tr.row-invalid`, wait);
    await openRow(page, section, name);
    await page.waitForFunction(
      (n) => [...document.querySelectorAll(`.field-invalid [data-issue-for="${n}-id"]`)].some((e) => /identifier is also used by device Pump/.test(e.textContent)),
      wait,
      noun,
    );
    expect(!(await page.$eval(`#${noun}-id`, (e) => e.disabled)), `the clashing identifier of ${noun} ${name} cannot be changed`);
  }

  // Clicks the row of `section` whose text includes `name`.
  async function openRow(page, section, name) {
    const row = await page.waitForFunction(
      (sec, n) => [...document.querySelectorAll(`section[aria-label="${sec}"] tbody tr`)].find((r) => r.textContent.includes(n)),
      wait,
      section,
      name,
    );
    await row.click();
  }

  // The API's refusals the step provoked are noted on the console by the browser: they were asked for.
  const forget = (s, what) => {
    s.errors = s.errors.filter((e) => !e.includes(what));
  };

  return {
    // Unsaved tag and device edits: leaving through the navigation asks (no keeps the view and the
    // edit), a reload or close is held by the page, and after saving nothing is asked.
    async unsaved(s) {
      let page = await s.view(UI, "/tags", "#tag-add:not([disabled])");
      await pick(page);
      await page.click("#tag-add");
      await page.waitForSelector("#tag-name", wait);
      await fill(page, "#tag-name", "Unsaved tag");
      s.answer = false;
      await page.click('nav a[href="/devices"]');
      const asked = await dialog(s, 1);
      expect(asked.type === "confirm" && asked.message === LEAVE, "leaving asked: " + JSON.stringify(asked));
      await pause(300);
      expect((await path(page)) === "/tags", "the view was left: " + (await path(page)));
      expect((await value(page, "#tag-name")) === "Unsaved tag", "the edit is gone");
      const held = await page.evaluate(() => {
        const e = new Event("beforeunload", { cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      });
      expect(held, "a reload or close of the page with unsaved tags is not held");

      s.answer = true;
      await page.click("#tags-save");
      await page.waitForSelector('[data-field="save-report"][data-after="save"]', wait);
      const stored = (await s.api(`/api/projects/${P}`)).body;
      expect(stored.tags.some((t) => t.name === "Unsaved tag"), "the saved project lacks the tag");
      const before = s.dialogs.length;
      await page.click('nav a[href="/devices"]');
      await page.waitForFunction(() => location.pathname.replace(/\.html$/, "") === "/devices", wait);
      expect(s.dialogs.length === before, "leaving after the save asked: " + JSON.stringify(s.dialogs.slice(before)));

      // A device's open settings, changed and not saved: asked too; yes leaves and drops them.
      page = await s.view(UI, "/devices", "#new-device-protocol:not([disabled])");
      await pick(page);
      await openRow(page, "Device list", "Mixer");
      await page.waitForSelector("#device-host", wait);
      await fill(page, "#device-host", "127.0.0.9");
      s.answer = false;
      const n = s.dialogs.length;
      await page.click('nav a[href="/routes"]');
      expect((await dialog(s, n + 1)).message === LEAVE, "leaving the device asked " + JSON.stringify(s.dialogs));
      await pause(300);
      expect((await path(page)) === "/devices", "the devices view was left");
      s.answer = true;
      await page.click('nav a[href="/routes"]');
      await page.waitForFunction(() => location.pathname.replace(/\.html$/, "") === "/routes", wait);
      const kept = (await s.api(`/api/projects/${P}`)).body.devices.find((d) => d.id === "mixer");
      expect(kept.host === "127.0.0.1", "the dropped edit was saved: " + kept.host);
      return `${s.dialogs.length} question(s) asked`;
    },

    // Back (a mouse's back button, the browser's) with an unsaved tag asks like a link; no keeps
    // the view, the address and the edit.
    async back(s) {
      const page = await s.view(UI, "/devices", "#new-device-protocol:not([disabled])");
      await page.click('nav a[href="/tags"]');
      await page.waitForSelector("#tag-add:not([disabled])", wait);
      await pick(page);
      await page.click("#tag-add");
      await page.waitForSelector("#tag-name", wait);
      await fill(page, "#tag-name", "Tag left by Back");
      s.answer = false;
      await page.evaluate(() => history.back());
      const asked = await dialog(s, 1);
      expect(asked.type === "confirm" && asked.message === LEAVE, "Back asked: " + JSON.stringify(asked));
      await pause(500);
      expect((await path(page)) === "/tags", "Back left the view: " + (await path(page)));
      expect((await value(page, "#tag-name")) === "Tag left by Back", "the edit is gone");
      // Asked again on the next Back: the guard holds as long as the edit is unsaved.
      await page.evaluate(() => history.back());
      await dialog(s, 2);
      await pause(300);
      expect((await path(page)) === "/tags", "the second Back left the view");
      const stored = (await s.api(`/api/projects/${P}`)).body;
      expect(!stored.tags.some((t) => t.name === "Tag left by Back"), "the unsaved tag was stored");
      return `${s.dialogs.length} question(s) asked`;
    },

    // A restored backup cannot bring two records of one identifier; a project stored with them
    // before opens with the later one marked and its identifier free to change; Delete removes the
    // device it names and says where the tags stay.
    async mend(s) {
      const [OLD, OLD2, OLD3] = (process.env.OLD_PROJECTS || "").split(",");
      expect(OLD && OLD2 && OLD3, "no OLD_PROJECTS");
      let page = await s.view(UI, "/devices", "#new-device-protocol:not([disabled])");
      const restore = await page.evaluate(async (old) => {
        const p = await (await fetch(`/api/projects/${old}`)).json();
        const backup = { format: "tarveloquin-gateway-backup", version: 1, encrypted: false, projects: [{ ...p, id: "restored", name: "Restored" }] };
        const r = await fetch("/api/restore", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ backup, passphrase: "" }) });
        return { status: r.status, body: await r.json() };
      }, OLD);
      forget(s, "status of 400");
      expect(restore.status === 400 && /identifier is also used by device Pump/.test(restore.body.error), "restore: " + JSON.stringify(restore));
      expect(!(await s.api("/api/projects")).body.some((p) => p.id === "restored"), "the backup's project was stored");

      await openClash(page, OLD, "Device list", "Pump 2", "device");
      expect(await page.$eval("#device-save", (b) => b.disabled), "the clashing device can be saved as it is");
      await s.shot("mend-marked");
      await fill(page, "#device-id", "pump-2");
      await page.waitForFunction(() => !document.querySelector("#device-save").disabled, wait);
      await page.click("#device-save");
      await page.waitForSelector('[data-field="save-report"][data-after="save"]', wait);
      const mended = (await s.api(`/api/projects/${OLD}`)).body;
      expect(JSON.stringify(mended.devices.map((d) => [d.name, d.id])) === '[["Pump","pump"],["Pump 2","pump-2"]]', "stored: " + JSON.stringify(mended.devices));
      const report = await page.evaluate(async (old) => (await fetch(`/api/projects/${old}/validate`, { method: "POST" })).json(), OLD);
      expect(!report.issues.some((x) => x.field === "id"), "still a clash: " + JSON.stringify(report.issues));
      await openRow(page, "Device list", "Pump");
      expect(await page.$eval("#device-id", (e) => e.disabled), "a stored identifier without a clash can be changed");

      page = await s.view(UI, "/devices", "#new-device-protocol:not([disabled])");
      await page.waitForSelector(`select[aria-label="Project"] option[value="${OLD2}"]`, wait);
      await page.select('select[aria-label="Project"]', OLD2);
      await page.waitForSelector('section[aria-label="Device list"] tr.row-invalid', wait);
      await openRow(page, "Device list", "Pump 2");
      await page.waitForSelector("#device-id", wait);
      const n = s.dialogs.length;
      s.answer = true;
      await page.click('section[aria-label="Device settings"] button.danger');
      const asked = await dialog(s, n + 1);
      expect(/“Pump 2”/.test(asked.message) && /“Pump” has the same identifier and keeps the 1 tag/.test(asked.message), "Delete asked: " + asked.message);
      await page.waitForFunction(() => !document.querySelector('section[aria-label="Device settings"]'), wait);
      const left = (await s.api(`/api/projects/${OLD2}`)).body;
      expect(JSON.stringify(left.devices.map((d) => d.name)) === '["Pump"]', "left: " + JSON.stringify(left.devices.map((d) => d.name)));
      expect(left.tags[0].source.deviceId === "pump", "the tag moved: " + JSON.stringify(left.tags[0].source));

      // The identifier of a destination that a device held first is marked and can change; the
      // form names the device while the identifier is still the device's.
      page = await s.view(UI, "/destinations", "#new-destination-type:not([disabled])");
      await openClash(page, OLD3, "Destination list", "Line broker", "destination");
      const held = await text(page, '[data-issue-for="destination-id"][role="alert"]');
      expect(/device “Pump”/.test(held), "the holder of the identifier: " + held);
      await fill(page, "#destination-id", "line-broker");
      await page.waitForFunction(() => !document.querySelector("#destination-save").disabled, wait);
      await page.click("#destination-save");
      await page.waitForSelector('[data-field="save-report"][data-after="save"]', wait);
      const third = (await s.api(`/api/projects/${OLD3}`)).body;
      expect(third.destinations[0].id === "line-broker" && third.devices[0].id === "pump", "stored: " + JSON.stringify([third.devices[0].id, third.destinations[0].id]));
      return asked.message;
    },

    // A new device cannot take an existing device's identifier: the form says whose it is and does
    // not save; the project PUT answers 400 naming it.
    async ids(s) {
      const page = await s.view(UI, "/devices", "#new-device-protocol:not([disabled])");
      await pick(page);
      await page.select("#new-device-protocol", "modbus-tcp");
      await page.waitForSelector("#device-id", wait);
      await fill(page, "#device-id", "mixer");
      await page.waitForSelector('[data-issue-for="device-id"]', wait);
      const said = await text(page, '[data-issue-for="device-id"]');
      expect(said.includes("“Mixer”"), "the taken identifier: " + said);
      expect(await page.$eval("#device-save", (b) => b.disabled), "a taken identifier can be saved");
      await fill(page, "#device-id", "mixer-2");
      await page.waitForFunction(() => !document.querySelector('[data-issue-for="device-id"]'), wait);
      expect(!(await page.$eval("#device-save", (b) => b.disabled)), "a free identifier cannot be saved");

      const put = await page.evaluate(async (pid) => {
        const p = await (await fetch(`/api/projects/${pid}`)).json();
        p.devices.push({ ...p.devices[0], name: "Copy" });
        const r = await fetch(`/api/projects/${pid}`, { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify(p) });
        return { status: r.status, body: await r.json() };
      }, P);
      forget(s, "status of 400");
      expect(put.status === 400 && put.body.error === 'device "Copy" (id "mixer"): identifier is also used by device Mixer', "PUT: " + JSON.stringify(put));
      const stored = (await s.api(`/api/projects/${P}`)).body;
      expect(stored.devices.filter((d) => d.id === "mixer").length === 1, "a second mixer was stored");
      return said;
    },

    // Deploying another project than the running one asks first, naming the running design; no
    // keeps it running.
    async replace(s) {
      const page = await s.view(UI, "/deploy", "#deploy-validate");
      const other = await page.evaluate(async () => {
        const r = await fetch("/api/projects", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name: "Other plant" }) });
        return (await r.json()).id;
      });
      const before = (await s.api("/api/deployments")).body.length;
      const view = await s.view(UI, "/deploy", "#deploy-validate");
      await view.select('select[aria-label="Project"]', other);
      // Each project has its own Fast, Normal and Slow groups: alike, they are no difference.
      await view.waitForSelector("#deploy-validate:not([disabled])", wait);
      await view.click("#deploy-validate");
      await view.waitForFunction(() => /draft of Other plant/.test(document.querySelector('section[aria-label="Differences"]')?.textContent || ""), wait);
      const differences = await text(view, 'section[aria-label="Differences"]');
      expect(!/pollGroup/.test(differences), "the differences list poll groups: " + differences);
      s.answer = false;
      await view.waitForSelector("#deploy-run:not([disabled])", wait);
      await view.click("#deploy-run");
      const asked = await dialog(s, 1);
      const running = process.env.DESIGN_NAME;
      expect(
        asked.type === "confirm" && asked.message.includes(`“${running}” is running now`) && asked.message.includes("“Other plant”"),
        "the question: " + asked.message,
      );
      await pause(500);
      const rt = (await s.api("/api/runtime")).body.runtime;
      expect(rt.projectId === P && rt.state === "running", "the running design changed: " + JSON.stringify(rt).slice(0, 200));
      expect((await s.api("/api/deployments")).body.length === before, "a version was deployed");
      expect(!(await view.$('[data-field="deploy-result"]')), "a deploy result is shown");
      return asked.message;
    },

    // Errors where they are made: number fields keep what was typed and refuse to save it; the
    // save's check marks fields and rows; the findings lead to their records; a rack of 0 is set;
    // an S7 PLC has no unit; banners are words.
    async check(s) {
      let page = await s.view(UI, "/tags", "#tag-add:not([disabled])");
      await pick(page);
      await openRow(page, "Tag table", "Level");
      await page.waitForSelector("#tag-address", wait);
      await fill(page, "#tag-address", "");
      expect((await value(page, "#tag-address")) === "", "the emptied address shows " + (await value(page, "#tag-address")));
      expect((await text(page, '[data-issue-for="tag-address"]')).includes("needs a number"), "the empty address is not marked");
      await page.type("#tag-address", "abc");
      expect((await value(page, "#tag-address")) === "abc", "the typed address became " + (await value(page, "#tag-address")));
      await page.click("#tags-save");
      await page.waitForSelector(".error .error-text", wait);
      const refusal = await text(page, ".error");
      expect(/is not a number/.test(refusal) && !/^\s*\d{3}/.test(refusal), "the refusal: " + refusal);
      expect((await s.api(`/api/projects/${P}`)).body.tags.find((t) => t.tagId === "level").source.address === 1, "the address was stored");

      await fill(page, "#tag-address", "1");
      await fill(page, "#tag-name", "Temperature");
      await page.click("#tags-save");
      await page.waitForSelector('[data-field="save-report"][data-after="save"] a.issue-link', wait);
      await page.waitForSelector('section[aria-label="Tag table"] tr.row-invalid', wait);
      const onName = await text(page, '[data-issue-for="tag-name"]');
      expect(/twice/.test(onName), "the name field says " + onName);
      await s.shot("check-tags");
      // The finding leads to its tag, named by its device, in the view that edits it.
      const link = await page.evaluateHandle(() =>
        [...document.querySelectorAll('[data-field="save-report"][data-after="save"] a.issue-link')].find((a) => a.textContent.includes("Mixer.Temperature")),
      );
      const href = await link.evaluate((a) => a && a.getAttribute("href"));
      expect(href && /\/tags\?project=.*&tag=(level|temperature)/.test(href), "the finding's link: " + href);
      await Promise.all([page.waitForNavigation({ ...wait, waitUntil: "domcontentloaded" }), link.click()]);
      expect((await page.evaluate(() => location.search)) === href.slice(href.indexOf("?")), "the link led to " + page.url());
      await page.waitForSelector('section[aria-label="Tag settings"] #tag-name', wait);
      const opened = await value(page, "#tag-name");
      expect(opened === "Temperature", "the link opened " + opened);

      // A device: an emptied host and a port of letters, then one out of range.
      page = await s.view(UI, "/devices", "#new-device-protocol:not([disabled])");
      await pick(page);
      await openRow(page, "Device list", "Mixer");
      await page.waitForSelector("#device-port", wait);
      await fill(page, "#device-host", "");
      await fill(page, "#device-port", "5o2");
      expect((await value(page, "#device-port")) === "5o2", "the port shows " + (await value(page, "#device-port")));
      await page.click("#device-save");
      await page.waitForFunction(() => /not a number/.test((document.querySelector(".error") || {}).textContent || ""), wait);
      const named = await text(page, ".error");
      expect(/Port of device Mixer is not a number/.test(named), "the refusal names " + named);
      await fill(page, "#device-port", "99999");
      await page.click("#device-save");
      await page.waitForSelector('[data-field="save-report"][data-after="save"]', wait);
      await page.waitForSelector('[data-issue-for="device-port"]', wait);
      await page.waitForSelector('[data-issue-for="device-host"]', wait);
      const marks = await page.$$eval(".field-invalid [data-issue-for]", (l) => l.map((e) => `${e.dataset.issueFor}: ${e.textContent}`));
      await s.shot("check-devices");

      // The deploy view's check leads to the device as well.
      const deploy = await s.view(UI, "/deploy", "#deploy-validate");
      await pick(deploy);
      await deploy.click("#deploy-validate");
      await deploy.waitForSelector(`a.issue-link[href*="device=mixer"]`, wait);

      // An S7 PLC: its rack of 0 is set, and it has no unit in the list.
      page = await s.view(UI, "/devices", "#new-device-protocol:not([disabled])");
      await pick(page);
      await page.select("#new-device-protocol", "siemens-s7");
      await page.waitForSelector("#device-host", wait);
      await fill(page, "#device-name", "Press");
      await fill(page, "#device-host", "127.0.0.1");
      await page.click("#device-save");
      await page.waitForFunction(() => document.querySelector('section[aria-label="Device list"]').textContent.includes("Press"), wait);
      await page.waitForSelector('[data-field="save-report"][data-after="save"]', wait);
      const settings = await text(page, 'section[aria-label="Device settings"]');
      expect(!settings.includes("Still needed"), "after saving rack 0: " + settings.slice(settings.indexOf("Still needed"), 80));
      expect((await value(page, "#device-rack")) === "0", "the rack shows " + JSON.stringify(await value(page, "#device-rack")));
      const unit = await page.$$eval('section[aria-label="Device list"] tbody tr', (rows) => {
        const r = rows.find((x) => x.textContent.includes("Press"));
        return r ? r.querySelectorAll("td")[3].textContent : null;
      });
      expect(unit === "", "the S7 PLC's unit shows " + JSON.stringify(unit));
      forget(s, "status of 4");
      return marks.join("; ");
    },

    // A finding of the deploy view's check leads to its tag, which opens with the finding on its
    // field (the view checks the stored project as it opens).
    async checklink(s) {
      const page = await s.view(UI, "/deploy", "#deploy-validate");
      await pick(page);
      await page.click("#deploy-validate");
      await page.waitForSelector('a.issue-link[href*="tag="]', wait);
      // The link is looked up as it is clicked: the findings may render again once the
      // comparison is in, and a link found before that is no longer on the page.
      const links = 'a.issue-link[href*="tag="]';
      const href = await page.$$eval(links, (l) => l.find((a) => a.textContent.includes("Temperature"))?.getAttribute("href"));
      expect(href, "no finding on the tag Temperature");
      await Promise.all([
        page.waitForNavigation({ ...wait, waitUntil: "domcontentloaded" }),
        page.$$eval(links, (l) => l.find((a) => a.textContent.includes("Temperature")).click()),
      ]);
      await page.waitForSelector('section[aria-label="Tag settings"] .field-invalid [data-issue-for="tag-name"]', wait);
      const said = await text(page, '[data-issue-for="tag-name"]');
      expect(/twice/.test(said), "the name field says " + said);
      await page.waitForSelector('section[aria-label="Tag table"] tr.row-invalid', wait);
      expect(!(await page.$('.error')), "a refusal shows beside the findings");
      await s.shot("checklink-tag");
      return `${href}: ${said}`;
    },

    // A finding on a clash leads to the record it names: of two tags "current" (Current, then
    // Current2), the check's link opens Current2, marked, with its identifier free to change;
    // mended there, the stored project keeps Current as it was.
    async clashlink(s) {
      const [, , , OLD4] = (process.env.OLD_PROJECTS || "").split(",");
      expect(OLD4, "no fourth OLD_PROJECTS");
      const page = await s.view(UI, `/tags?project=${OLD4}`, '[data-field="save-report"] a.issue-link');
      const links = '[data-field="save-report"] a.issue-link';
      const href = await page.$$eval(links, (l) => l.find((a) => a.textContent.includes("Current2"))?.getAttribute("href"));
      expect(href && /tag=current/.test(href) && /at=1/.test(href), "the clash's link: " + href);
      await Promise.all([
        page.waitForNavigation({ ...wait, waitUntil: "domcontentloaded" }),
        page.$$eval(links, (l) => l.find((a) => a.textContent.includes("Current2")).click()),
      ]);
      await page.waitForSelector('section[aria-label="Tag settings"] .field-invalid [data-issue-for="tag-id"]', wait);
      expect((await value(page, "#tag-name")) === "Current2", "the link opened " + (await value(page, "#tag-name")));
      const said = await text(page, '[data-issue-for="tag-id"]');
      expect(/identifier is also used by tag Current/.test(said), "the identifier field says " + said);
      expect(!(await page.$eval("#tag-id", (e) => e.disabled)), "the clashing identifier cannot be changed");
      await s.shot("clash-link");
      await fill(page, "#tag-id", "current-2");
      await page.click("#tags-save");
      await page.waitForSelector('[data-field="save-report"][data-after="save"]', wait);
      const stored = (await s.api(`/api/projects/${OLD4}`)).body;
      expect(JSON.stringify(stored.tags.map((t) => [t.name, t.tagId])) === '[["Current","current"],["Current2","current-2"]]', "stored: " + JSON.stringify(stored.tags.map((t) => [t.name, t.tagId])));
      return `${href}: ${said}`;
    },

    // One banner per view: a refused save, then a good one, leaves only the word of the good one.
    async banner(s) {
      for (const [view, row, input, save, table, settings] of [
        ["/tags", "Speed", "#tag-address", "#tags-save", "Tag table", "Tag settings"],
      ]) {
        const page = await s.view(UI, view, `${save}`);
        await pick(page);
        await openRow(page, table, row);
        await page.waitForSelector(`section[aria-label="${settings}"] ${input}`, wait);
        await fill(page, input, "x1");
        await page.click(save);
        await page.waitForSelector(".error .error-text", wait);
        const refusal = await text(page, ".error");
        expect(/is not a number/.test(refusal), "the refusal: " + refusal);
        await fill(page, input, "2");
        await page.click(save);
        await page.waitForSelector('[data-field="save-report"][data-after="save"]', wait);
        await pause(300);
        const banners = await page.$$eval(".error", (l) => l.map((e) => e.textContent));
        expect(banners.length === 0, `${view}: after a good save the page still says ` + JSON.stringify(banners));
        await s.shot("banner-after-save");
      }
      return "only the save's word shows";
    },

    // An address naming no project says so, opens none and offers no save.
    async nope(s) {
      const page = await s.view(UI, "/tags?project=nope", '[data-field="missing-project"]');
      const said = await text(page, '[data-field="missing-project"]');
      expect(/no project “nope”/.test(said), "the view says " + said);
      await pause(500);
      expect(!(await page.$("#tags-save")), "Save is offered with no project open");
      expect(!(await page.$('section[aria-label="Tag table"]')), "a project's tags are shown");
      const chosen = await page.$eval('select[aria-label="Project"]', (e) => e.value);
      expect(chosen === "", "the picker chose " + chosen);
      await s.shot("no-such-project");
      return said.trim();
    },

    // Progress bars of jobs that have not started are still.
    async idle(s) {
      const moving = (page) =>
        page.$$eval(".progress-bar", (l) =>
          l.filter((b) => b.classList.contains("indeterminate") || getComputedStyle(b.firstElementChild).animationName !== "none").length,
        );
      let page = await s.view(UI, "/devices", "#new-device-protocol:not([disabled])");
      await pick(page);
      await openRow(page, "Device list", "Mixer");
      await page.waitForSelector(".discovery .progress-bar", wait);
      expect((await moving(page)) === 0, "an idle bar moves in the devices view");
      page = await s.view(UI, "/wizard", "#discover-start-button:not([disabled])");
      const bars = (await page.$$(".progress-bar")).length;
      expect((await moving(page)) === 0, "an idle bar moves in the wizard");
      return `${bars} bar(s) in the wizard, still`;
    },

    // A gateway started with a design file and --listen: the header says where the design comes
    // from, and a deploy says that the file's design returns at the next start.
    async designfile(s) {
      const D = (process.env.DESIGN_URL || "").replace(/\/+$/, "");
      expect(D, "no DESIGN_URL");
      let page = await s.view(D, "/", '[data-field="design-source"]');
      const source = await text(page, '[data-field="design-source"]');
      expect(source.includes("design file (--config)"), "the header: " + source);
      page = await s.view(D, "/deploy", "#deploy-run:not([disabled])");
      await page.click("#deploy-run");
      const asked = await dialog(s, 1);
      expect(/design file \(--config\)/.test(asked.message) && /next start the file's design returns/.test(asked.message), "the question: " + asked.message);
      await page.waitForSelector('[data-field="deploy-result"]', wait);
      const said = await text(page, '[data-field="deploy-result"]');
      expect(/Deployed version \d+/.test(said) && /design file \(--config\) runs again/.test(said), "after the deploy: " + said);
      await page.waitForFunction(() => !document.querySelector('[data-field="design-source"]'), wait);
      await s.shot("design-file-deployed");
      return said;
    },
  };
};
