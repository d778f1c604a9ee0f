// Validates an OpenAPI document with an independent parser and validator and prints the
// version it was validated as. Usage: node validate.js <document.json>
"use strict";
const fs = require("fs");
const SwaggerParser = require("@apidevtools/swagger-parser");

const text = fs.readFileSync(process.argv[2], "utf8");
SwaggerParser.validate(JSON.parse(text))
  .then((api) => {
    process.stdout.write(`valid ${api.openapi} ${Object.keys(api.paths).length} paths\n`);
  })
  .catch((err) => {
    process.stderr.write(`${err.message}\n`);
    process.exit(1);
  });
