// Drives Debian's chromium, headless, through one scenario of the console's page.
//   node drive.js PAGE_URL SCENARIO SHOT_DIR [UPLOAD_FILE | READY_FILE]
// Screenshots go to SHOT_DIR/SCENARIO-<screen>.png. Prints "ok" and exits 0 when the page showed
// what the scenario expects; otherwise prints what went wrong and exits 1. The scenario "lost"
// writes READY_FILE once the progress screen shows, then waits for the failed poll.
"use strict";

const fs = require("fs");
const path = require("path");
const puppeteer = require("puppeteer-core");

const [pageUrl, scenario, shotDir, extra] = process.argv.slice(2);
const wait = { timeout: 30000 };

async function text(page, selector) {
  await page.waitForSelector(selector, wait);
  return page.$eval(selector, (e) => e.textContent);
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shotDir, scenario + "-" + name + ".png"), fullPage: true });
}

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

async function doneScreen(page) {
  await page.waitForSelector("#done", wait);
  expect((await text(page, "#done h2")).includes("The gateway is installed and running"), "done title");
  // The status card is filled from api/status.
  await page.waitForFunction(() => document.querySelector("#status").textContent.includes("Log: "), wait);
  const status = await text(page, "#status");
  expect(!status.includes("null") && !status.includes("undefined"), "status card: " + status);
  expect(status.includes("did not answer"), "the problem is shown: " + status);
  await shot(page, "done");
}

const scenarios = {
  // The bundle found beside the program, installed through its steps to the done screen.
  async found(page) {
    await page.waitForSelector("#install-found", wait);
    expect((await text(page, "#install")).includes("Plant seven"), "found bundle's design");
    await shot(page, "home");
    await page.click("#install-found");
    await page.waitForSelector("#progress", wait);
    await page.waitForFunction(() => document.querySelectorAll("ol.steps li").length >= 2, wait);
    await shot(page, "progress");
    await doneScreen(page);
    const steps = await page.$$eval("ol.steps li", (l) => l.length);
    expect(steps === 0, "the progress screen was replaced");
  },

  // A failing install: the failure's text under its title, and no more polling.
  async failed(page) {
    await page.waitForSelector("#install-found", wait);
    await page.click("#install-found");
    await page.waitForSelector("#fail-text", wait);
    expect((await text(page, "#progress-title")) === "The install did not finish", "fail title");
    expect((await text(page, "#fail-text")) === "the runtime refused the design; nothing was started",
      "fail text");
    const failedStep = await page.$eval("ol.steps li.failed", (e) => e.textContent);
    expect(failedStep.includes("Checking the design"), "the failed step is marked: " + failedStep);
    await shot(page, "failed");
  },

  // An installation found on the machine: its screen with Continue and Exit.
  async existing(page) {
    await page.waitForSelector("#existing", wait);
    const shown = await text(page, "#existing");
    for (const part of ["Plant seven", "running", "9.9.9", "Continue", "Exit"]) {
      expect(shown.includes(part), "existing screen lacks " + part + ": " + shown);
    }
    expect(shown.includes("Installing from here also updates the runtime"), "version note");
    await shot(page, "existing");
    await page.click("#continue");
    await page.waitForSelector("#install", wait);
    // The installed gateway's card, from api/status: its service runs, its API does not answer.
    await page.waitForFunction(() => !document.querySelector("#installed").textContent.includes("Asking"), wait);
    const card = await text(page, "#installed");
    expect(/The service is running\. \d+ things? to check\./.test(card), "installed card: " + card);
    await shot(page, "home");
    await page.reload();
    await page.waitForSelector("#exit", wait);
    await page.click("#exit");
    await page.waitForFunction(() => document.body.textContent.includes("Nothing was changed."), wait);
    await shot(page, "exit");
  },

  // A bundle chosen through the file chooser, uploaded and installed.
  async upload(page) {
    const input = await page.waitForSelector("#file", wait);
    await input.uploadFile(extra);
    await page.waitForSelector("#install-chosen", wait);
    const chosen = await text(page, "#chosen");
    expect(/^upload\.zip \(\d+\.\d KB\)/.test(chosen), "chosen line: " + chosen);
    await shot(page, "chosen");
    await page.click("#install-chosen");
    await doneScreen(page);
  },

  // The console goes away while the page polls.
  async lost(page) {
    await page.waitForSelector("#install-found", wait);
    await page.click("#install-found");
    await page.waitForSelector("#progress", wait);
    fs.writeFileSync(extra, "");
    await page.waitForSelector("#fail-text", { timeout: 60000 });
    const shown = await text(page, "#fail-text");
    expect(shown.startsWith("Lost contact with the installer: "), "lost text: " + shown);
    await shot(page, "lost");
  },
};

(async () => {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // The test's own browser: as root chromium runs only without its sandbox.
    args: process.getuid() === 0 ? ["--no-sandbox"] : [],
  });
  let status = 0;
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 900, height: 820 });
    const errors = [];
    page.on("console", (m) => {
      if (m.type() === "error" && !m.text().includes("Failed to load resource")) errors.push(m.text());
    });
    page.on("pageerror", (e) => errors.push(e.message));
    // Anything the page asks for elsewhere is noted.
    const foreign = [];
    page.on("request", (r) => {
      if (!r.url().startsWith(new URL(pageUrl).origin + "/")) foreign.push(r.url());
    });
    const answer = await page.goto(pageUrl, wait);
    const policy = answer.headers()["content-security-policy"] || "";
    expect(policy.startsWith("default-src 'self';"), "the page's policy: " + policy);
    await scenarios[scenario](page);
    expect(foreign.length === 0, "requests elsewhere: " + foreign.join(" "));
    if (scenario !== "lost") expect(errors.length === 0, "page errors: " + errors.join(" | "));
    console.log("ok");
  } catch (e) {
    console.log(scenario + ": " + e.message);
    status = 1;
  } finally {
    await browser.close();
  }
  process.exit(status);
})();
