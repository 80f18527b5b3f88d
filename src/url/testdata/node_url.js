// Parses each [input, base] pair of a JSON file with the WHATWG URL class
// and writes, for each, null (failure) or the URL's attributes.
'use strict';
const fs = require('fs');
const [inPath, outPath] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(inPath, 'utf8'));
const out = cases.map(([input, base]) => {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return [u.href, u.origin, u.protocol, u.username, u.password, u.host, u.hostname, u.port, u.pathname,
            u.search, u.hash];
  } catch (e) {
    return null;
  }
});
fs.writeFileSync(outPath, JSON.stringify(out));
