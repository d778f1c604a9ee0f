// The ads-client package in its raw mode as an ADS client of the scripted AMS router: reads the
// device info, gets a handle to "MAIN.nCount" by name, reads it, writes a new value through the
// handle, reads it twice and an unknown handle once in one sum read, and deletes the handle,
// printing one line per step.
// Usage: node client.js PORT (the router listens on 127.0.0.1).
"use strict";

const { Client } = require("ads-client");

async function main() {
  const client = new Client({
    targetAmsNetId: "127.0.0.1.1.1",
    targetAdsPort: 851,
    routerAddress: "127.0.0.1",
    routerTcpPort: Number(process.argv[2]),
    localAmsNetId: "127.0.0.1.1.20",
    localAdsPort: 33001,
    rawClient: true,
    autoReconnect: false,
    hideConsoleWarnings: true,
  });
  await client.connect();
  const info = await client.readDeviceInfo();
  console.log(`device ${info.deviceName} ${info.majorVersion}.${info.minorVersion}.${info.versionBuild}`);
  const handle = await client.createVariableHandle("MAIN.nCount");
  console.log(`handle ${handle.handle} size ${handle.size} ${handle.dataType}`);
  const value = await client.readRawByHandle(handle);
  console.log(`read ${value.readInt32LE(0)}`);
  const next = Buffer.alloc(4);
  next.writeInt32LE(-123456, 0);
  await client.writeRawByHandle(handle, next);
  const multi = await client.readRawMulti([
    { indexGroup: 0xf005, indexOffset: handle.handle, size: 4 },
    { indexGroup: 0xf005, indexOffset: 0xdead, size: 2 },
    { indexGroup: 0xf005, indexOffset: handle.handle, size: 2 },
  ]);
  const parts = multi.map((r) => (r.success ? r.value.toString("hex") : `error ${r.errorCode}`));
  console.log(`multi ${parts.join(" ")}`);
  await client.deleteVariableHandle(handle);
  console.log("written");
  await client.disconnect();
}

main().catch((err) => {
  console.log(`error ${err && err.message ? err.message : JSON.stringify(err)}`);
  process.exit(1);
});
