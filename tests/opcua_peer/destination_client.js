// node-opcua's client against the gateway's OPC UA server destination.
//
//   node destination_client.js <workdir> <endpointUrl> <mode> <policy> <certFile> <keyFile>
//
// Lists the server's endpoints, browses the Objects folder, the tag namespace and the folder
// "Plant", reads the value and status of every variable there and the UserAccessLevel of
// Plant.Speed, writes Plant.Speed (Double 42.5), Plant.Running, Plant.Bad (Int32 7),
// Plant.Nowhere and the DisplayName of Plant.Speed, then Plant.Speed with an index range, with a
// status code and with a source time stamp, and prints one JSON object with what it saw. A
// connection the server refuses prints {"refused": <the error's text>} instead.
"use strict";

const path = require("path");
const {
  OPCUAClient,
  OPCUACertificateManager,
  MessageSecurityMode,
  SecurityPolicy,
  DataType,
  AttributeIds,
  LocalizedText,
  StatusCodes,
} = require("node-opcua");

async function main() {
  const [workdir, endpointUrl, mode, policy, certificateFile, privateKeyFile] = process.argv.slice(2);
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(workdir, "client-pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await certificateManager.initialize();
  const client = OPCUAClient.create({
    applicationName: "peer-client",
    applicationUri: "urn:test:node-opcua-client",
    clientCertificateManager: certificateManager,
    certificateFile,
    privateKeyFile,
    securityMode: MessageSecurityMode[mode],
    securityPolicy: SecurityPolicy[policy],
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0 },
  });
  const out = {};
  try {
    await client.connect(endpointUrl);
  } catch (err) {
    process.stdout.write("\n" + JSON.stringify({ refused: String(err && err.message ? err.message : err) }) + "\n");
    return;
  }
  const endpoints = await client.getEndpoints();
  out.endpoints = [
    ...new Set(
      endpoints.map(
        (e) => MessageSecurityMode[e.securityMode] + " " + e.securityPolicyUri.replace(/.*#/, "")
      )
    ),
  ];
  const session = await client.createSession();
  const names = async (nodeId) =>
    (await session.browse(nodeId)).references
      .filter((r) => r.referenceTypeId.toString() !== "ns=0;i=40")
      .map((r) => r.nodeId.toString() + " " + r.browseName.name);
  out.objects = await names("ns=0;i=85");
  out.root = await names("ns=1;i=85");
  out.plant = await names("ns=1;s=Plant");
  out.reads = {};
  for (const name of ["Speed", "Running", "Name", "Text", "Stale", "Bad"]) {
    const dv = await session.read({ nodeId: "ns=1;s=Plant." + name, attributeId: AttributeIds.Value });
    out.reads[name] = {
      status: dv.statusCode.name,
      type: DataType[dv.value.dataType],
      value: dv.value.value,
      source: dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : null,
    };
  }
  const level = await session.read({ nodeId: "ns=1;s=Plant.Speed", attributeId: AttributeIds.UserAccessLevel });
  out.userAccessLevel = level.value.value;
  const write = async (nodeId, dataType, value, attributeId = AttributeIds.Value) =>
    (await session.write({ nodeId, attributeId, value: { value: { dataType, value } } })).name;
  out.writes = {
    Speed: await write("ns=1;s=Plant.Speed", DataType.Double, 42.5),
    Running: await write("ns=1;s=Plant.Running", DataType.Boolean, true),
    Bad: await write("ns=1;s=Plant.Bad", DataType.Int32, 7),
    Nowhere: await write("ns=1;s=Plant.Nowhere", DataType.Double, 1),
    DisplayName: await write(
      "ns=1;s=Plant.Speed",
      DataType.LocalizedText,
      new LocalizedText({ text: "x" }),
      AttributeIds.DisplayName
    ),
  };
  const writeDataValue = async (extra) =>
    (
      await session.write({
        nodeId: "ns=1;s=Plant.Speed",
        attributeId: AttributeIds.Value,
        ...extra,
        value: { value: { dataType: DataType.Double, value: 1 }, ...(extra.value || {}) },
      })
    ).name;
  out.writes.SpeedRange = await writeDataValue({ indexRange: "0" });
  out.writes.SpeedStatus = await writeDataValue({ value: { statusCode: StatusCodes.UncertainInitialValue } });
  out.writes.SpeedTime = await writeDataValue({ value: { sourceTimestamp: new Date() } });
  await session.close();
  await client.disconnect();
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
