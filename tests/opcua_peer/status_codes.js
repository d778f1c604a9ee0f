// Prints node-opcua's status code table as JSON lines of [name, value].
const { StatusCodes } = require("node-opcua-status-code");
const out = [];
for (const key of Object.keys(StatusCodes)) {
  const s = StatusCodes[key];
  if (s && typeof s.value === "number" && typeof s.name === "string") out.push([s.name, s.value]);
}
process.stdout.write(JSON.stringify(out));
