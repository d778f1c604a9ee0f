// The nodepccc package as a PCCC client of the scripted SLC 500: reads N7:0 and F8:3, prints them,
// sets bit B3:0/2 and prints "written".
// Usage: node client.js PORT (the controller listens on 127.0.0.1).
"use strict";

const NodePCCC = require("nodepccc");

const port = Number(process.argv[2]);
const conn = new NodePCCC({ silent: true });

function fail(what) {
  console.log(`error ${what}`);
  process.exit(1);
}

conn.initiateConnection({ port, host: "127.0.0.1" }, (err) => {
  if (typeof err !== "undefined") fail(`connect ${JSON.stringify(err)}`);
  conn.addItems(["N7:0", "F8:3"]);
  conn.readAllItems((bad, values) => {
    if (bad) fail(`read ${JSON.stringify(values)}`);
    console.log(`read N7:0 ${values["N7:0"]}`);
    console.log(`read F8:3 ${Number(values["F8:3"]).toFixed(3)}`);
    conn.writeItems("B3:0/2", true, (writeBad) => {
      if (writeBad) fail("write");
      console.log("written");
      conn.dropConnection(() => process.exit(0));
    });
  });
});
