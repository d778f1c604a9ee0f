// node-opcua's client writing values to the gateway's OPC UA server destination.
//
//   node write_client.js <workdir> <endpointUrl> <certFile> <keyFile>
//
// Opens a SignAndEncrypt Basic256Sha256 session with the given certificate, prints "ready", then
// takes one write a line on its standard input, {"nodeId", "dataType", "value"} (dataType a name
// of node-opcua's DataType: "Double", "Float", "Int32", "String", ...), writes it in a request of
// its own and prints the status's name on a line ("= <name>"). It ends when its input closes.
"use strict";

const path = require("path");
const readline = require("readline");
const {
  OPCUAClient,
  OPCUACertificateManager,
  MessageSecurityMode,
  SecurityPolicy,
  DataType,
  AttributeIds,
} = require("node-opcua");

async function main() {
  const [workdir, endpointUrl, certificateFile, privateKeyFile] = process.argv.slice(2);
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(workdir, "client-pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await certificateManager.initialize();
  const client = OPCUAClient.create({
    applicationName: "peer-writer",
    applicationUri: "urn:test:node-opcua-client",
    clientCertificateManager: certificateManager,
    certificateFile,
    privateKeyFile,
    securityMode: MessageSecurityMode.SignAndEncrypt,
    securityPolicy: SecurityPolicy.Basic256Sha256,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(endpointUrl);
  const session = await client.createSession();
  process.stdout.write("\nready\n");
  for await (const line of readline.createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const w = JSON.parse(line);
    const status = await session.write({
      nodeId: w.nodeId,
      attributeId: AttributeIds.Value,
      value: { value: { dataType: DataType[w.dataType], value: w.value } },
    });
    process.stdout.write("= " + status.name + "\n");
  }
  await session.close();
  await client.disconnect();
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
