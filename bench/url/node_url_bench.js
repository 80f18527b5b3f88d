// Times `new URL(input, base)` over the [input, base] pairs of a JSON file,
// `rounds` times, and prints {"urls": n, "seconds": s} for the best of five trials.
'use strict';
const fs = require('fs');
const [inPath, roundsText] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(inPath, 'utf8'));
const rounds = Number(roundsText);
function loop(n) {
  let sink = 0;
  for (let r = 0; r < n; r++) {
    for (const [input, base] of cases) {
      try {
        const u = base === null ? new URL(input) : new URL(input, base);
        sink += u.href.length;
      } catch (e) {
        sink += 1;
      }
    }
  }
  return sink;
}
loop(Math.max(1, rounds >> 3));  // warm-up: let the JIT settle
// Best of several trials, as on the C++ side, so that a busy machine
// disturbs both sides alike.
let seconds = Infinity;
let sink = 0;
for (let t = 0; t < 5; t++) {
  const start = process.hrtime.bigint();
  sink += loop(rounds);
  seconds = Math.min(seconds, Number(process.hrtime.bigint() - start) / 1e9);
}
process.stdout.write(JSON.stringify({urls: rounds * cases.length, seconds, sink}) + '\n');
