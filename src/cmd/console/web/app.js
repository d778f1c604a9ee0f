// The console's page: install a design bundle, or see what the installed gateway does. Every
// address is relative to the page's own, which carries the console's token.
"use strict";

const app = document.getElementById("app");
let info = null;
let continued = false; // the user went past the existing installation
let screenId = 0; // a new screen stops the loops of the one before
let statusTimer = null;

// An element with attributes ("text" for its text, "on<event>" for listeners) and children.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child);
  }
  return node;
}

// JSON when the answer says so, else text; a failure raises the trimmed text, the JSON's
// "error" or the status text.
async function request(path, options) {
  const answer = await fetch(path, options);
  const type = answer.headers.get("content-type") || "";
  const body = type.includes("json") ? await answer.json().catch(() => null) : await answer.text();
  if (!answer.ok) {
    let message = typeof body === "string" ? body.trim() : (body && body.error) || "";
    if (!message) message = answer.statusText || "HTTP " + answer.status;
    throw new Error(message);
  }
  return body;
}

function ping() {
  fetch("api/ping", { method: "POST" }).catch(() => {});
}
setInterval(ping, 5000);
ping();

// Replaces the children of `node` with those given, leaving out the empty ones.
function fill(node, ...children) {
  node.replaceChildren(...children.filter((c) => c !== undefined && c !== null && c !== false));
}

function show(...nodes) {
  screenId++;
  if (statusTimer) clearInterval(statusTimer);
  statusTimer = null;
  fill(app, ...nodes);
  return screenId;
}

function dot(colour) {
  return el("span", { class: "dot " + colour });
}

function setButtons(enabled) {
  for (const b of app.querySelectorAll("button")) b.disabled = !enabled;
}

function goodbye(text) {
  fetch("api/bye", { method: "POST" }).catch(() => {});
  show(el("div", { class: "card" }, el("p", { text })));
  window.close();
}

async function start() {
  try {
    info = await request("api/info");
  } catch (e) {
    show(el("p", { class: "error", text: "The console does not answer: " + e.message }));
    return;
  }
  const versions = document.getElementById("versions");
  versions.replaceChildren(el("div", { text: "Version " + info.version }));
  if (info.runtime) {
    versions.append(el("div", { text: "runtime " + info.runtime.version + " " + info.runtime.target }));
  }
  if (info.job === "running") return progress("An install is running.");
  if (info.existing && !continued) return existingScreen(info.existing);
  return home();
}

function existingScreen(e) {
  const colour = e.running ? "green" : e.service ? "red" : "amber";
  const facts = el("dl", { class: "facts" });
  const fact = (name, value) => facts.append(el("dt", { text: name }), el("dd", { text: value }));
  if (e.design) fact("Design", e.design);
  fact("Service", e.running ? "running" : e.service ? "stopped" : "not installed");
  fact("Runtime", (e.version ? e.version + ", " : "") + e.runtime);
  fact("Data", e.dataDir);
  const carried = info.runtime && info.runtime.version;
  show(
    el(
      "div",
      { class: "card", id: "existing" },
      el("h2", { class: "row" }, dot(colour), "Veltrane is already installed on this machine"),
      facts,
      carried && e.version && carried !== e.version
        ? el("p", {
            class: "notice",
            text:
              "This program carries runtime " + carried + "; the installed one is " + e.version +
              ". Installing from here also updates the runtime.",
          })
        : null,
      el(
        "div",
        { class: "buttons" },
        el("button", { id: "continue", text: "Continue", onclick: () => { continued = true; home(); } }),
        el("button", {
          id: "exit",
          class: "secondary",
          text: "Exit",
          onclick: () => goodbye("Nothing was changed. You can close this window."),
        })
      )
    )
  );
}

function home() {
  const id = show();
  if (info.installed) app.append(installedCard(id));
  app.append(installCard());
}

function statusLook(s) {
  if (!s.running) {
    return ["red", "The service is not running. Installing the bundle again restarts it."];
  }
  const problems = (s.problems || []).length;
  let text = s.summary || "The service is running.";
  if (problems) text += " " + problems + (problems === 1 ? " thing" : " things") + " to check.";
  return [problems ? "amber" : "green", text];
}

function openWebButton(notice) {
  return el("button", {
    class: "secondary",
    text: "Open the web view",
    onclick: async () => {
      notice.textContent = "";
      try {
        const r = await request("api/open-web", { method: "POST" });
        if (r.error) notice.textContent = r.url ? "Open " + r.url + " in a browser." : r.error;
      } catch (e) {
        notice.textContent = e.message;
      }
    },
  });
}

function installedCard(id) {
  const line = el("div", { class: "row" }, dot("amber"), el("span", { text: "Asking the gateway…" }));
  const notice = el("p", { class: "muted" });
  const card = el(
    "div",
    { class: "card", id: "installed" },
    el("h2", { text: "This device runs " + (info.installed.design || "a design") }),
    line,
    notice,
    el("div", { class: "buttons" }, openWebButton(notice),
      el("button", { class: "secondary", text: "Refresh", onclick: start }))
  );
  request("api/status")
    .then((s) => {
      if (id !== screenId) return;
      const [colour, text] = statusLook(s);
      line.replaceChildren(dot(colour), el("span", { text }));
    })
    .catch((e) => {
      if (id === screenId) line.replaceChildren(dot("red"), el("span", { text: e.message }));
    });
  return card;
}

function installCard() {
  const error = el("p", { class: "error", id: "error", text: info.runtimeError || "" });
  const chosenLine = el("div", { class: "row", id: "chosen" });
  let chosen = null;
  const card = el("div", { class: "card", id: "install" }, el("h2", { text: "Install a design" }));

  const install = async (file) => {
    error.textContent = "";
    setButtons(false);
    try {
      let body;
      if (file) {
        body = new FormData();
        body.append("bundle", file, file.name);
      }
      const r = await request("api/install", { method: "POST", body });
      progress("Installing " + (r.design || r.name));
    } catch (e) {
      setButtons(true);
      error.textContent = e.message;
    }
  };

  const f = info.found;
  if (f) {
    card.append(
      f.error
        ? el("p", {}, el("strong", { text: f.name }), ": ", el("span", { class: "error", text: f.error }))
        : el(
            "div",
            { class: "row" },
            el("span", { text: "Beside this program: " }),
            el("strong", { text: f.design || f.name }),
            el("button", { id: "install-found", text: "Install this one", onclick: () => install(null) })
          )
    );
  } else if (info.foundError) {
    card.append(el("p", { class: "error", text: info.foundError }));
  }

  const input = el("input", { type: "file", accept: ".zip", id: "file" });
  const choose = (file) => {
    chosen = null;
    chosenLine.replaceChildren();
    error.textContent = "";
    if (!file) return;
    if (!file.name.toLowerCase().endsWith(".zip")) {
      error.textContent = file.name + " is not a .zip file.";
      return;
    }
    chosen = file;
    chosenLine.replaceChildren(
      el("span", { text: file.name + " (" + (file.size / 1024).toFixed(1) + " KB)" }),
      el("button", { id: "install-chosen", text: "Install", onclick: () => install(chosen) })
    );
  };
  input.addEventListener("change", () => choose(input.files[0]));
  const drop = el("div", { class: "drop" }, el("p", { text: "Drop the activation bundle (.zip) here, or choose it:" }), input);
  drop.addEventListener("dragover", (ev) => { ev.preventDefault(); drop.classList.add("over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (ev) => {
    ev.preventDefault();
    drop.classList.remove("over");
    choose(ev.dataTransfer.files[0]);
  });
  card.append(drop, chosenLine, error);
  if (info.helper) {
    card.append(el("p", {
      class: "muted",
      text: "Installing asks for administrator rights once, because the gateway runs as a service.",
    }));
  }
  return card;
}

async function progress(title) {
  const heading = el("h2", { id: "progress-title", text: title });
  const steps = el("ol", { class: "steps" });
  const result = el("div", { id: "result" });
  const id = show(el("div", { class: "card", id: "progress" }, heading, steps, result));
  let current = null;
  const openStep = (text) => {
    if (current) current.className = "done";
    current = el("li", { class: "active" }, el("div", { text }));
    steps.append(current);
  };
  const failed = (text) => {
    if (current) current.className = "failed";
    heading.textContent = "The install did not finish";
    result.replaceChildren(
      el("p", { class: "error", id: "fail-text", text }),
      el("button", { text: "Choose another bundle", onclick: () => { continued = true; start(); } })
    );
  };
  let since = 0;
  while (id === screenId) {
    let answer;
    try {
      answer = await request("api/events?since=" + since);
    } catch (e) {
      if (id === screenId) failed("Lost contact with the installer: " + e.message);
      return;
    }
    if (id !== screenId) return;
    for (const ev of answer.events || []) {
      since = ev.n + 1;
      if (ev.kind === "step") {
        openStep(ev.text || "");
      } else if (ev.kind === "note") {
        const text = (ev.text || "").trim();
        if (!text) continue;
        if (!current) openStep("Preparing");
        current.append(el("div", { class: "line", text }));
      } else if (ev.kind === "fail") {
        failed(ev.text || "");
        return;
      } else if (ev.kind === "done") {
        return done(ev.url);
      }
    }
  }
}

function itemColour(state) {
  const s = (state || "").toLowerCase();
  if (["error", "failed", "disconnected", "refused"].some((w) => s.includes(w))) return "red";
  if (["connected", "listening", "running"].some((w) => s.includes(w))) return "green";
  return "amber";
}

function itemList(title, items, withType) {
  if (!items || !items.length) return null;
  return el(
    "div",
    {},
    el("h3", { text: title }),
    el(
      "ul",
      { class: "items" },
      ...items.map((i) =>
        el(
          "li",
          {},
          dot(itemColour(i.state)),
          el("strong", { text: i.name }),
          el("span", { class: "state", text: (withType && i.type ? i.type + ", " : "") + i.state }),
          i.error ? el("span", { class: "error", text: i.error }) : null
        )
      )
    )
  );
}

function done(url) {
  const summary = el("p", { class: "muted", id: "summary" });
  const notice = el("p", { class: "muted" });
  const card = el("div", { class: "card", id: "status" }, el("p", { class: "muted", text: "Asking the gateway…" }));
  const id = show(
    el(
      "div",
      { class: "card", id: "done" },
      el("h2", { class: "row" }, dot("green"), "The gateway is installed and running"),
      summary,
      notice,
      el(
        "div",
        { class: "buttons" },
        openWebButton(notice),
        el("button", { class: "secondary", text: "Install another bundle", onclick: () => { continued = true; start(); } }),
        el("button", {
          class: "secondary",
          id: "close",
          text: "Close",
          onclick: () =>
            goodbye(
              "The gateway keeps running as a service. Run Veltrane Console again to see what it is doing."
            ),
        })
      )
    ),
    card
  );
  const refresh = async () => {
    let s;
    try {
      s = await request("api/status");
    } catch (e) {
      if (id === screenId) card.replaceChildren(el("p", { class: "error", text: e.message }));
      return;
    }
    if (id !== screenId) return;
    summary.textContent = [s.design, s.summary].filter(Boolean).join(": ") || (url ? "Web view: " + url : "");
    const problems = s.problems || [];
    fill(
      card,
      s.remote
        ? el("p", { class: "notice", text: "Remote access is on: the web view, after signing in, shows the devices and destinations." })
        : null,
      itemList("Devices", s.devices, false),
      itemList("Destinations", s.destinations, true),
      problems.length
        ? el("div", {}, el("h3", { text: "To check" }),
            el("ul", { class: "items" }, ...problems.map((p) =>
              el("li", {}, dot("amber"), el("div", {}, el("strong", { text: p.what }), " ", el("span", { text: p.check }))))))
        : s.running
          ? el("p", { text: "Nothing to check." })
          : null,
      s.log ? el("p", { class: "muted", text: "Log: " + s.log }) : null
    );
  };
  refresh();
  statusTimer = setInterval(refresh, 5000);
}

start();
