// The ethernet-ip package as a Logix client of the scripted controller: reads the DINT tag
// "Count" and the REAL tag "Level", prints them, writes new values and prints "written".
// Usage: node client.js PORT (the controller listens on 127.0.0.1).
"use strict";

const port = Number(process.argv[2]);
// The package dials a fixed port that it reads from its settings when it is loaded.
require("ethernet-ip/src/config").EIP_PORT = port;
const { Controller, Tag } = require("ethernet-ip");

async function main() {
  const plc = new Controller();
  await plc.connect("127.0.0.1", 0);
  console.log(`controller ${plc.properties.name}`);
  const count = new Tag("Count");
  const level = new Tag("Level");
  await plc.readTag(count);
  await plc.readTag(level);
  console.log(`read Count ${count.value} ${count.type}`);
  console.log(`read Level ${level.value.toFixed(3)} ${level.type}`);
  await plc.writeTag(count, -123456);
  await plc.writeTag(level, 2.5);
  console.log("written");
  plc.destroy();
}

main().catch((err) => {
  console.log(`error ${err && err.message ? err.message : JSON.stringify(err)}`);
  process.exit(1);
});
