// A second M-Bus master for the decoder tests: reads one meter over TCP with node-mbus (libmbus)
// and prints its records as one JSON line. Arguments: host, port, primary address.
//   {"records":[{"function":"...","storage":0,"unit":"...","value":"..."}]} or {"error":"..."}
'use strict';
const MbusMaster = require('node-mbus');

const [host, port, address] = process.argv.slice(2);
const master = new MbusMaster({host: host, port: Number(port), timeout: 1000, autoConnect: true});

function finish(out) {
  process.stdout.write(JSON.stringify(out) + '\n');
  master.close(() => process.exit(0), true);
}

master.getData(Number(address), {pingFirst: false}, (err, data) => {
  if (err) {
    finish({error: String(err.message || err)});
    return;
  }
  const records = (data.DataRecord || []).map((r) => ({
    function: r.Function,
    storage: r.StorageNumber === undefined ? 0 : Number(r.StorageNumber),
    unit: r.Unit,
    value: String(r.Value),
  }));
  finish({records: records});
});
