// The ethernet-ip package as a Logix client of the scripted controller: reads the DINT tag
// "Count" and the REAL tag "Level", prints them, writes new values and prints "written", then
// reads both with the DINT tags Group00 to Group39 as one tag group (Multiple Service Packets of
// about 300 bytes each) and prints the group's sum and the two values.
// Usage: node client.js PORT (the controller listens on 127.0.0.1).
"use strict";

const port = Number(process.argv[2]);
// The package dials a fixed port that it reads from its settings when it is loaded.
require("ethernet-ip/src/config").EIP_PORT = port;
const { Controller, Tag, TagGroup } = require("ethernet-ip");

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
  const group = new TagGroup();
  const members = [];
  for (let i = 0; i < 40; i++) {
    const tag = new Tag(`Group${String(i).padStart(2, "0")}`);
    members.push(tag);
    group.add(tag);
  }
  const count2 = new Tag("Count");
  const level2 = new Tag("Level");
  group.add(count2);
  group.add(level2);
  await plc.readTagGroup(group);
  const sum = members.reduce((s, t) => s + t.value, 0);
  console.log(`group ${members.length} sum ${sum} Count ${count2.value} Level ${level2.value.toFixed(3)}`);
  plc.destroy();
}

main().catch((err) => {
  console.log(`error ${err && err.message ? err.message : JSON.stringify(err)}`);
  process.exit(1);
});
