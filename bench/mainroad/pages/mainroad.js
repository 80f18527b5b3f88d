// Timed pieces of the main-road benchmark on top of the page peer's harness
// (harness.js: start, zelkDeliver, linkUp, openTcp, stream, link).
// Unlike the harness's exchange, nothing is hashed: the timing covers the
// link and the node, not the page's checking.
"use strict";

// Sends `total` bytes and END on stream `id` while reading back everything
// until the node's END. Milliseconds from the first write to the END, the
// bytes that came back and the stream's frame counts (stats).
async function echoRoundTrip(id, total, timeoutMs = 300000) {
  const s = stream(id);
  const piece = new Uint8Array(1 << 20);
  for (let i = 0; i < piece.length; i++) piece[i] = (i * 131) & 0xff;
  const start = performance.now();
  const sender = (async () => {
    for (let sent = 0; sent < total;) {
      const n = Math.min(piece.length, total - sent);
      await s.write(n === piece.length ? piece : piece.subarray(0, n), timeoutMs);
      sent += n;
    }
    s.end();
  })();
  let received = 0;
  const receiver = (async () => {
    for (let c; (c = await s.read(timeoutMs)) !== null;) received += c.length;
  })();
  await Promise.all([sender, receiver]);
  return {ms: performance.now() - start, received, stats: s.stats};
}

// `n` tcp streams to host:port one after another: milliseconds from each
// open to its OPENED. Each stream is reset once answered.
async function openLatencies(host, port, n, shared = false) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    const s = await link.open({kind: "tcp", host, port}, {shared, timeoutMs: 30000});
    out.push(performance.now() - start);
    s.reset("ECONNRESET");
  }
  return out;
}

// The same bytes split over `n` tcp streams at once; milliseconds for all.
async function echoSplit(host, port, total, n, timeoutMs = 300000) {
  const ids = [];
  for (let i = 0; i < n; i++) ids.push((await link.open({kind: "tcp", host, port}, {timeoutMs: 30000})).id);
  const start = performance.now();
  const runs = await Promise.all(ids.map(id => echoRoundTrip(id, Math.floor(total / n), timeoutMs)));
  return {ms: performance.now() - start, received: runs.reduce((sum, r) => sum + r.received, 0)};
}
