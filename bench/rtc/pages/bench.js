// The browser side of the data-channel throughput benchmark: bulk transfer
// over one channel "bulk", paced on bufferedAmount, either to the program
// (offer here, answer there; candidates through the zelkSignal binding) or
// between two peer connections inside this page (the browser's own figure).
"use strict";

const kHighWater = 8 << 20;  // the browser refuses to queue beyond 16 MiB
const kLowWater = 2 << 20;

// Only candidates on this machine's own addresses are used (see
// allowAddresses), so no packet leaves the machine.
let allowed = new Set(["127.0.0.1", "::1"]);
function allowAddresses(list) { allowed = new Set(list); return true; }
function isLocal(candidate) {
  const f = candidate.split(" ");
  return f.length > 4 && f[2].toLowerCase() === "udp" && allowed.has(f[4]);
}

function opened(ch) {
  return new Promise(resolve => {
    if (ch.readyState === "open") resolve(); else ch.addEventListener("open", () => resolve(), {once: true});
  });
}

// Sends `total` bytes in `chunk`-byte messages, keeping at most kHighWater
// bytes queued.
async function pump(ch, total, chunk) {
  const buf = new Uint8Array(chunk);
  for (let i = 0; i < chunk; i++) buf[i] = i & 0xff;
  ch.bufferedAmountLowThreshold = kLowWater;
  let sent = 0;
  while (sent < total) {
    while (sent < total && ch.bufferedAmount < kHighWater) {
      const n = Math.min(chunk, total - sent);
      ch.send(n === chunk ? buf : buf.subarray(0, n));
      sent += n;
    }
    if (sent < total) {
      await new Promise(resolve => {
        ch.onbufferedamountlow = () => { ch.onbufferedamountlow = null; resolve(); };
        if (ch.bufferedAmount <= kLowWater) { ch.onbufferedamountlow = null; resolve(); }
      });
    }
  }
}

// Counts what arrives on `ch`; `until(total)` resolves once that many bytes came.
function sink(ch) {
  ch.binaryType = "arraybuffer";
  const s = {received: 0, target: Infinity, done: null};
  ch.onmessage = e => {
    s.received += e.data.byteLength;
    if (s.done && s.received >= s.target) { const d = s.done; s.done = null; d(); }
  };
  s.expect = total => { s.received = 0; s.target = total; };
  s.until = () => new Promise(resolve => {
    if (s.received >= s.target) resolve(); else s.done = resolve;
  });
  return s;
}

// --- page <-> program ---
let pc = null, bulk = null, bulkSink = null;

async function startOffer() {
  pc = new RTCPeerConnection({iceServers: []});
  pc.onicecandidate = e => {
    if (e.candidate && isLocal(e.candidate.candidate)) {
      zelkSignal(JSON.stringify({t: "candidate", candidate: e.candidate.toJSON()}));
    }
  };
  bulk = pc.createDataChannel("bulk");
  bulkSink = sink(bulk);
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  return pc.localDescription.sdp;
}
async function applyAnswer(sdp) { await pc.setRemoteDescription({type: "answer", sdp}); return true; }
async function addCandidate(init) { await pc.addIceCandidate(init); return true; }
async function waitOpen() { await opened(bulk); return true; }
async function sendBulk(total, chunk) { await opened(bulk); await pump(bulk, total, chunk); return true; }
function expectBulk(total) { bulkSink.expect(total); return true; }
async function waitBulk() { await bulkSink.until(); return bulkSink.received; }
function closePeer() { if (pc) pc.close(); pc = null; return true; }

// --- page <-> page ---
async function loopback(total, chunk) {
  const a = new RTCPeerConnection({iceServers: []});
  const b = new RTCPeerConnection({iceServers: []});
  const forward = (to) => e => { if (e.candidate && isLocal(e.candidate.candidate)) to.addIceCandidate(e.candidate); };
  a.onicecandidate = forward(b);
  b.onicecandidate = forward(a);
  const received = new Promise(resolve => { b.ondatachannel = e => resolve(sink(e.channel)); });
  const ch = a.createDataChannel("bulk");
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  await opened(ch);
  const s = await received;
  s.expect(total);
  const start = performance.now();
  await pump(ch, total, chunk);
  await s.until();
  const ms = performance.now() - start;
  a.close();
  b.close();
  return {ms, bytes: s.received};
}
