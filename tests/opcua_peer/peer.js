// The independent OPC UA peer of the stack's tests.
//
//   node peer.js server <workdir> <port> [maxNodesPerRead [hidden]]
//     Serves None, Basic256Sha256, Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss (Sign,
//     SignAndEncrypt) with anonymous and user-name
//     sign-in (operator / s3cret), and variables ns=1;s=Speed (Double), ns=1;s=Text (String),
//     ns=1;s=Small (Int16), one variable of each built-in scalar type (ns=1;s=Types.<Type>), an
//     Int32 array (ns=1;s=Types.Int32Array) and 100 Doubles (ns=1;s=Bench.0 ... Bench.99; the
//     environment's PEER_BENCH_VARIABLES, when set, gives another count, and PEER_BENCH_CHANGE
//     the share of them that changes every second); ns=1;s=Faults.Bad reads as BadDeviceFailure
//     and ns=1;s=Faults.Silent never answers (a Read that holds it gets no response); a write
//     of ns=1;s=Faults.DropSessions makes the server forget every session (connections stay); a
//     Read that holds ns=1;s=Faults.Refused is faulted whole (BadInternalError), the link kept.
//     Prints "READY" once listening; stops when its input closes. With maxNodesPerRead the
//     server refuses a Read of more nodes (BadTooManyOperations) and prints "READ <n>" for
//     every Read request of n nodes; with "hidden" it does not state that limit in its address
//     space (Server_ServerCapabilities_OperationLimits_MaxNodesPerRead is absent).
//     PEER_CERTIFICATE and PEER_PRIVATE_KEY, when set, name the PEM files of the server's own
//     certificate and key (otherwise node-opcua makes one). PEER_MAX_SESSIONS, when set, is the
//     most sessions the server keeps (others are refused BadTooManySessions); it then prints
//     "SESSIONS <n>" whenever the count of its sessions changes. PEER_END_AFTER_READ, when set,
//     makes the server end the connection right after each Read it answers (but those of the
//     "sessions" role's client).
//
//   node peer.js client <workdir> <endpointUrl> <mode> <policy> <nodeId> <bigNodeId>
//     Connects, browses the Objects folder and the folder that holds <nodeId>, reads it, writes
//     it, reads it back, writes and reads a 100 000-character string to <bigNodeId> (many
//     chunks), subscribes to <nodeId> and [counterNodeId] and collects their data changes
//     (its own write of <nodeId> among them, and at least three values of the counter, which
//     the server changes by itself), waits for a renewal of the channel's token, reads again,
//     and prints one JSON object with what it saw.
//   node peer.js sessions <workdir> <endpointUrl> <seconds>
//     Another client of the server: every 500 ms for <seconds> makes a session, reads
//     ns=1;s=Bench.0 and closes it; prints {"made": n, "refused": [status names]}, then "DONE".
//   node peer.js readbench <workdir> <endpointUrl> <count> <seconds>
//     Reads Bench.0 ... Bench.<count-1> one node per request over policy None for <seconds> and
//     prints {"reads": n, "seconds": s}.
"use strict";

const path = require("path");
const {
  OPCUAServer,
  OPCUAClient,
  ClientSubscription,
  ClientMonitoredItem,
  TimestampsToReturn,
  OPCUACertificateManager,
  MessageSecurityMode,
  SecurityPolicy,
  DataType,
  DataValue,
  Variant,
  AttributeIds,
  StatusCodes,
  makeBrowsePath,
  ReadResponse,
} = require("node-opcua");

async function runServer(workdir, port, maxNodesPerRead, hidden) {
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(workdir, "server-pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await certificateManager.initialize();
  const server = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    alternateHostname: [],
    serverCertificateManager: certificateManager,
    securityPolicies: [
      SecurityPolicy.None,
      SecurityPolicy.Basic256Sha256,
      SecurityPolicy.Aes128_Sha256_RsaOaep,
      SecurityPolicy.Aes256_Sha256_RsaPss,
    ],
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
    allowAnonymous: true,
    userManager: {
      isValidUser: (user, password) => user === "operator" && password === "s3cret",
    },
    serverInfo: { applicationUri: "urn:test:node-opcua-server" },
    ...(process.env.PEER_CERTIFICATE
      ? { certificateFile: process.env.PEER_CERTIFICATE, privateKeyFile: process.env.PEER_PRIVATE_KEY }
      : {}),
    ...(maxNodesPerRead || process.env.PEER_MAX_SESSIONS
      ? {
          serverCapabilities: {
            ...(maxNodesPerRead ? { operationLimits: { maxNodesPerRead } } : {}),
            ...(process.env.PEER_MAX_SESSIONS ? { maxSessions: Number(process.env.PEER_MAX_SESSIONS) } : {}),
          },
        }
      : {}),
  });
  await server.initialize();
  if (process.env.PEER_MAX_SESSIONS) {
    let last = -1;
    setInterval(() => {
      const n = Object.keys(server.engine._sessions).length;
      if (n !== last) process.stdout.write("SESSIONS " + n + "\n");
      last = n;
    }, 100);
  }
  const addressSpace = server.engine.addressSpace;
  if (maxNodesPerRead) {
    server.on("request", (request) => {
      if (request.schema.name === "ReadRequest") {
        process.stdout.write("READ " + (request.nodesToRead || []).length + "\n");
      }
    });
    if (hidden === "hidden") {
      addressSpace.deleteNode(addressSpace.findNode("ns=0;i=11705"));
    }
  }
  const ns = addressSpace.getOwnNamespace();
  const folder = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Plant" });
  const values = {
    Speed: new Variant({ dataType: DataType.Double, value: 1.5 }),
    Text: new Variant({ dataType: DataType.String, value: "hello" }),
    Small: new Variant({ dataType: DataType.Int16, value: 7 }),
  };
  for (const [name, dataType] of [["Speed", "Double"], ["Text", "String"], ["Small", "Int16"]]) {
    ns.addVariable({
      componentOf: folder,
      browseName: name,
      nodeId: "s=" + name,
      dataType,
      minimumSamplingInterval: 100,
      accessLevel: "CurrentRead | CurrentWrite",
      userAccessLevel: "CurrentRead | CurrentWrite",
      value: {
        get: () => values[name],
        set: (v) => {
          values[name] = v;
          return StatusCodes.Good;
        },
      },
    });
  }
  addTypedVariables(ns, addressSpace, server.engine, server);
  await server.start();
  process.stdout.write("READY\n");
  process.stdin.resume();
  process.stdin.on("end", async () => {
    await server.shutdown(0);
    process.exit(0);
  });
}

// A folder "Types" with one writable variable of each built-in scalar type (ns=1;s=Types.<Type>)
// and an Int32 array (ns=1;s=Types.Int32Array); and a folder "Bench" of 100 Doubles
// (ns=1;s=Bench.0 ... Bench.99) for read rates.
function addTypedVariables(ns, addressSpace, serverEngine, server) {
  const { resolveNodeId, coerceLocalizedText, coerceQualifiedName } = require("node-opcua");
  const types = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Types" });
  const scalars = [
    ["Boolean", DataType.Boolean, true],
    ["SByte", DataType.SByte, -5],
    ["Byte", DataType.Byte, 200],
    ["Int16", DataType.Int16, 7],
    ["UInt16", DataType.UInt16, 65000],
    ["Int32", DataType.Int32, -100000],
    ["UInt32", DataType.UInt32, 4000000000],
    ["Int64", DataType.Int64, [0x7fffffff, 0xffffffff]],
    ["UInt64", DataType.UInt64, [0, 1]],
    ["Float", DataType.Float, 1.5],
    ["Double", DataType.Double, 2.25],
    ["String", DataType.String, "text"],
    ["DateTime", DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 250))],
    ["Guid", DataType.Guid, "72962B91-FA75-4AE6-8D28-B404DC7DAF63"],
    ["ByteString", DataType.ByteString, Buffer.from([0x01, 0xab])],
    ["XmlElement", DataType.XmlElement, "<a>1</a>"],
    ["NodeId", DataType.NodeId, resolveNodeId("ns=2;s=Pump.Speed")],
    ["StatusCode", DataType.StatusCode, StatusCodes.BadNodeIdUnknown],
    ["QualifiedName", DataType.QualifiedName, coerceQualifiedName("2:Speed")],
    ["LocalizedText", DataType.LocalizedText, coerceLocalizedText({ locale: "en", text: "Pump" })],
  ];
  const add = (folder, prefix, name, dataType, variant, valueRank) => {
    let value = variant;
    ns.addVariable({
      componentOf: folder,
      browseName: name,
      nodeId: "s=" + prefix + name,
      dataType: DataType[dataType],
      valueRank,
      minimumSamplingInterval: 100,
      accessLevel: "CurrentRead | CurrentWrite",
      userAccessLevel: "CurrentRead | CurrentWrite",
      value: {
        get: () => value,
        set: (v) => {
          value = v;
          return StatusCodes.Good;
        },
      },
    });
    return (v) => {
      value = v;
    };
  };
  for (const [name, dataType, v] of scalars) {
    add(types, "Types.", name, dataType, new Variant({ dataType, arrayType: 0, value: v }), -1);
  }
  add(types, "Types.", "Int32Array", DataType.Int32,
      new Variant({ dataType: DataType.Int32, arrayType: 1, value: new Int32Array([1, 2, 3]) }), 1);
  const bench = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Bench" });
  const benchCount = Number(process.env.PEER_BENCH_VARIABLES || 100);
  const setters = [];
  for (let i = 0; i < benchCount; i++) {
    setters.push(add(bench, "Bench.", String(i), DataType.Double, new Variant({ dataType: DataType.Double, value: i + 0.5 }), -1));
  }
  // A folder "Faults": ns=1;s=Faults.Bad reads as BadDeviceFailure; ns=1;s=Faults.Silent never
  // answers, so a Read that holds it gets no response.
  const faults = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Faults" });
  ns.addVariable({
    componentOf: faults,
    browseName: "Bad",
    nodeId: "s=Faults.Bad",
    dataType: "Double",
    minimumSamplingInterval: 100,
    value: { timestamped_get: () => new DataValue({ statusCode: StatusCodes.BadDeviceFailure }) },
  });
  ns.addVariable({
    componentOf: faults,
    browseName: "Silent",
    nodeId: "s=Faults.Silent",
    dataType: "Double",
    minimumSamplingInterval: 100,
    value: { refreshFunc: () => {} },
  });
  // ns=1;s=Faults.Refused: a Read that holds it is answered with a fault for the whole Read
  // (BadInternalError), the session and connection kept, as a server does whose one node's
  // driver throws.
  ns.addVariable({
    componentOf: faults,
    browseName: "Refused",
    nodeId: "s=Faults.Refused",
    dataType: "Double",
    value: { get: () => new Variant({ dataType: DataType.Double, value: 0 }) },
  });
  const refusedId = "ns=1;s=Faults.Refused";
  // The "sessions" role's client watches whether the server still has room for another: it
  // keeps its link, so its session is closed and never left behind for the count.
  const fromBystander = (message) => {
    const session = server.engine.getSession(message.request.requestHeader.authenticationToken);
    const name = session && session.clientDescription && session.clientDescription.applicationName;
    return Boolean(name) && name.text === "peer-sessions";
  };
  const readAll = server._on_ReadRequest.bind(server);
  server._on_ReadRequest = (message, channel) => {
    const nodes = message.request.nodesToRead || [];
    if (process.env.PEER_END_AFTER_READ && !fromBystander(message)) {
      const send = channel.send_response.bind(channel);
      channel.send_response = (...args) => {
        send(...args);
        channel.send_response = send;
        setTimeout(() => channel.abruptlyInterrupt(), 20);
      };
    }
    if (!nodes.some((n) => n.nodeId.toString() === refusedId)) return readAll(message, channel);
    return server._apply_on_SessionObject(ReadResponse, message, channel, (session, sendResponse, sendError) =>
      sendError(StatusCodes.BadInternalError));
  };
  // ns=1;s=Faults.DropSessions: a write of it makes the server forget every session, as one does
  // that restarted its session store while the connections stayed.
  ns.addVariable({
    componentOf: faults,
    browseName: "DropSessions",
    nodeId: "s=Faults.DropSessions",
    dataType: "Boolean",
    accessLevel: "CurrentRead | CurrentWrite",
    userAccessLevel: "CurrentRead | CurrentWrite",
    value: {
      get: () => new Variant({ dataType: DataType.Boolean, value: false }),
      set: () => {
        setTimeout(() => {
          const engine = serverEngine;
          for (const session of Object.values(engine._sessions)) {
            engine.closeSession(session.authenticationToken, true, "Forcing");
          }
        }, 50);
        return StatusCodes.Good;
      },
    },
  });
  // PEER_BENCH_CHANGE, a share between 0 and 1: that share of the Bench variables takes a new
  // value every second.
  const share = Number(process.env.PEER_BENCH_CHANGE || 0);
  if (share > 0) {
    let next = 0;
    setInterval(() => {
      for (let k = 0; k < Math.round(benchCount * share); k++) {
        setters[next](new Variant({ dataType: DataType.Double, value: Math.random() }));
        next = (next + 1) % benchCount;
      }
    }, 1000);
  }
}

// Reads ns=1;s=Bench.0 ... Bench.<count-1> one node per request, in turn, for `seconds`, and
// prints {"reads": n, "seconds": s}.
async function runReadBench(workdir, endpointUrl, count, seconds) {
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(workdir, "bench-pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await certificateManager.initialize();
  const client = OPCUAClient.create({
    applicationName: "peer-bench",
    clientCertificateManager: certificateManager,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(endpointUrl);
  const session = await client.createSession();
  const ids = [];
  for (let i = 0; i < Number(count); i++) ids.push("ns=1;s=Bench." + i);
  const start = process.hrtime.bigint();
  const until = start + BigInt(Math.round(Number(seconds) * 1e9));
  let reads = 0;
  while (process.hrtime.bigint() < until) {
    for (const nodeId of ids) {
      const dv = await session.read({ nodeId, attributeId: AttributeIds.Value });
      if (dv.statusCode.value !== 0) throw new Error("read " + nodeId + ": " + dv.statusCode.name);
      reads++;
    }
  }
  const took = Number(process.hrtime.bigint() - start) / 1e9;
  await session.close();
  await client.disconnect();
  process.stdout.write(JSON.stringify({ reads, seconds: took }) + "\n");
}

// Makes a session every 500 ms for `seconds`, reads Bench.0 in it and closes it; prints
// {"made": n, "refused": [status names]}.
async function runSessions(workdir, endpointUrl, seconds) {
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(workdir, "sessions-pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await certificateManager.initialize();
  const out = { made: 0, refused: [] };
  const until = Date.now() + Number(seconds) * 1000;
  while (Date.now() < until) {
    const client = OPCUAClient.create({
      applicationName: "peer-sessions",
      clientCertificateManager: certificateManager,
      securityMode: MessageSecurityMode.None,
      securityPolicy: SecurityPolicy.None,
      endpointMustExist: false,
      connectionStrategy: { maxRetry: 0 },
      requestedSessionTimeout: 10000,
    });
    try {
      await client.connect(endpointUrl);
      const session = await client.createSession();
      await session.read({ nodeId: "ns=1;s=Bench.0", attributeId: AttributeIds.Value });
      await session.close();
      out.made++;
    } catch (err) {
      out.refused.push(String(err.message).includes("BadTooManySessions") ? "BadTooManySessions" : String(err.message));
    }
    try {
      await client.disconnect();
    } catch (err) {
      // already gone
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  process.stdout.write(JSON.stringify(out) + "\nDONE\n");
}

function modeOf(name) {
  return MessageSecurityMode[name];
}

// Subscribes to `nodeId` and `counterNodeId`, writes 43.5 to `nodeId`, and collects data changes
// until it has seen that value and three values of the counter (or 15 s pass).
async function subscribe(session, nodeId, counterNodeId) {
  const out = { values: [], counter: [], keepAlives: 0 };
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: 100,
    requestedLifetimeCount: 100,
    requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 100,
    publishingEnabled: true,
    priority: 10,
  });
  subscription.on("keepalive", () => out.keepAlives++);
  await new Promise((resolve, reject) => {
    subscription.once("started", resolve);
    subscription.once("internal_error", reject);
  });
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  const check = () => {
    if (out.values.includes(43.5) && (!counterNodeId || out.counter.length >= 3)) done();
  };
  const watch = async (id, into) => {
    const item = ClientMonitoredItem.create(
      subscription,
      { nodeId: id, attributeId: AttributeIds.Value },
      { samplingInterval: 50, discardOldest: true, queueSize: 10 },
      TimestampsToReturn.Both,
    );
    item.on("changed", (dv) => {
      into.push(dv.value.value);
      check();
    });
    await new Promise((resolve, reject) => {
      item.once("initialized", resolve);
      item.once("err", (message) => reject(new Error(message)));
    });
  };
  await watch(nodeId, out.values);
  if (counterNodeId) await watch(counterNodeId, out.counter);
  await session.write({
    nodeId,
    attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Double, value: 43.5 } },
  });
  await Promise.race([finished, new Promise((resolve) => setTimeout(resolve, 15000))]);
  await subscription.terminate();
  return out;
}

async function runClient(workdir, endpointUrl, mode, policy, nodeId, bigNodeId, counterNodeId) {
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(workdir, "client-pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await certificateManager.initialize();
  const client = OPCUAClient.create({
    applicationName: "peer-client",
    applicationUri: "urn:test:node-opcua-client",
    clientCertificateManager: certificateManager,
    securityMode: modeOf(mode),
    securityPolicy: SecurityPolicy[policy],
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0 },
    defaultSecureTokenLifetime: 4000,
    requestedSessionTimeout: 60000,
  });
  const out = {};
  let renewals = 0;
  client.on("security_token_renewed", () => renewals++);
  await client.connect(endpointUrl);
  const session = await client.createSession();
  const objects = await session.browse("ns=0;i=85");
  out.objects = objects.references.map((r) => r.browseName.toString());
  const folder = nodeId.replace(/\.[^.]*$/, "");
  const inFolder = await session.browse(folder);
  out.browseStatus = inFolder.statusCode.name;
  out.folder = inFolder.references.map((r) => r.browseName.name);
  const ns = await session.readNamespaceArray();
  out.namespaces = ns;
  const before = await session.read({ nodeId, attributeId: AttributeIds.Value });
  out.before = before.value.value;
  const ws = await session.write({
    nodeId,
    attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Double, value: 42.25 } },
  });
  out.write = ws.name;
  const after = await session.read({ nodeId, attributeId: AttributeIds.Value });
  out.after = after.value.value;
  const wrongType = await session.write({
    nodeId,
    attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.String, value: "x" } },
  });
  out.wrongType = wrongType.name;
  const missing = await session.read({ nodeId: "ns=1;s=Nowhere", attributeId: AttributeIds.Value });
  out.missing = missing.statusCode.name;
  try {
    await session.translateBrowsePath(makeBrowsePath("RootFolder", "/Objects"));
    out.unsupported = "answered";
  } catch (err) {
    out.unsupported = String(err.message);
  }
  const big = "0123456789".repeat(10000);
  const bigWrite = await session.write({
    nodeId: bigNodeId,
    attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.String, value: big } },
  });
  out.bigWrite = bigWrite.name;
  const bigRead = await session.read({ nodeId: bigNodeId, attributeId: AttributeIds.Value });
  out.bigRoundTrip = bigRead.value.value === big;
  out.subscription = await subscribe(session, nodeId, counterNodeId);
  // The token lives 4 s; the client renews it at three quarters of that.
  const deadline = Date.now() + 20000;
  while (renewals === 0 && Date.now() < deadline) {
    await new Promise((resolve) => client.once("security_token_renewed", resolve).once("close", resolve));
    renewals = Math.max(renewals, 1);
  }
  out.renewed = renewals > 0;
  const late = await session.read({ nodeId, attributeId: AttributeIds.Value });
  out.afterRenewal = late.value.value;
  await session.close();
  await client.disconnect();
  process.stdout.write(JSON.stringify(out) + "\n");
}

async function main() {
  const [role, ...args] = process.argv.slice(2);
  if (role === "server") return runServer(args[0], Number(args[1]), Number(args[2] || 0), args[3]);
  if (role === "client") return runClient(...args);
  if (role === "readbench") return runReadBench(...args);
  if (role === "sessions") return runSessions(...args);
  throw new Error("usage: peer.js server|client ...");
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
