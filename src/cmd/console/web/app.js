// Keeps the console waiting while the page is open.
setInterval(() => { fetch("api/ping", { method: "POST" }).catch(() => {}); }, 5000);
fetch("api/ping", { method: "POST" }).catch(() => {});
