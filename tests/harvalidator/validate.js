// Checks an HTTP archive written by the plugin with the npm package
// har-validator, so the C++ tests judge it by an independent reading of the
// HAR 1.2 schema. Prints "valid" and exits 0, or prints each fault and exits 1.
//
// Usage: node validate.js <archive.har>
'use strict';
const { readFileSync } = require('node:fs');
const validator = require('har-validator');

async function main() {
  const path = process.argv[2];
  if (!path) {
    console.error('usage: node validate.js <archive.har>');
    process.exit(2);
  }
  let doc;
  try {
    doc = JSON.parse(readFileSync(path, 'utf8'));
  } catch (e) {
    console.log('not JSON: ' + e.message);
    process.exit(1);
  }
  try {
    await validator.har(doc);
    console.log('valid');
  } catch (e) {
    console.log(JSON.stringify(e.errors || e.message, null, 1));
    process.exit(1);
  }
}

main();
