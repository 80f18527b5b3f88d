// Test-facing functions around zelkLink. A test drives them with DevTools
// evaluations (each returns a promise of a plain JSON value) and relays
// signaling: the page's messages leave through the binding zelkSignal(json),
// the node's arrive through zelkDeliver(json).
//
// Bulk data never crosses DevTools: the page makes it (pattern) and reports
// sizes and 32-bit FNV-1a hashes of what it sent and received.
"use strict";

let link = null;
const pageLog = [];
let allowed = new Set(["127.0.0.1", "::1"]);

function fnv1a(h, bytes) {
  for (let i = 0; i < bytes.length; i++) {
    h ^= bytes[i];
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}
const FNV_START = 0x811c9dc5;

// Deterministic bytes from a 32-bit xorshift generator, so that equal-sized
// pieces at different offsets differ and reordering shows in the hash.
function pattern(size, seed) {
  const out = new Uint8Array(size);
  let x = (seed * 2654435761 + 1) >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

function toBytes(text) { return new TextEncoder().encode(text); }
function fromBytes(bytes) { return new TextDecoder().decode(bytes); }

function stream(id) {
  const s = link && (link.streams.get(id) || link.finishedStreams.get(id));
  if (!s) throw new Error(`no stream ${id}`);
  return s;
}

// Only candidates on this machine's own addresses leave the page, so no
// packet of a test leaves the machine.
function allowAddresses(list) { allowed = new Set(list); return true; }
function isLocal(c) {
  const f = c.candidate.split(" ");
  return f.length > 4 && f[2].toLowerCase() === "udp" && allowed.has(f[4]);
}

// A page link with this test's candidate filter and log; its finished
// streams stay reachable so a test can read what they got.
function newLink(name, caps, sendSignal, certificates) {
  const l = new zelkLink.Link({name, caps, sendSignal, certificates, candidateFilter: isLocal,
                               log: line => pageLog.push(line)});
  l.finishedStreams = new Map();
  const release = l.release.bind(l);
  l.release = s => { l.finishedStreams.set(s.id, s); release(s); };
  return l;
}

// Makes the page's link: it offers when the node's hello arrives.
function start(name, caps = []) {
  if (link) link.fail("link: replaced by a new page link");
  link = newLink(name, caps, m => zelkSignal(JSON.stringify(m)));
  return true;
}

async function zelkDeliver(json) {
  await link.handleSignal(JSON.parse(json));
  return true;
}

// The node's HELLO.
async function linkUp(timeoutMs) { return await link.ready(timeoutMs); }

function resetOf(err) {
  if (err instanceof zelkLink.ResetError) return {reset: err.reason, remote: err.remote, text: err.message};
  throw err;
}

// {id, opened} or {reset, remote, text} when the node refused the stream.
async function openTcp(host, port, shared = false, timeoutMs = 30000) {
  try {
    const s = await link.open({kind: "tcp", host, port}, {shared, timeoutMs});
    return {id: s.id, opened: s.opened, shared: s.shared};
  } catch (err) {
    return resetOf(err);
  }
}

// Any OPEN payload, for kinds and payloads the node should refuse.
async function openRaw(payload, timeoutMs = 30000) {
  try {
    const s = await link.open(payload, {timeoutMs});
    return {id: s.id, opened: s.opened};
  } catch (err) {
    return resetOf(err);
  }
}

async function writeText(id, text, timeoutMs = 30000) {
  try {
    return await stream(id).write(toBytes(text), timeoutMs);
  } catch (err) {
    return resetOf(err);
  }
}

function end(id) { stream(id).end(); return true; }

function reset(id, reason) { stream(id).reset(reason); return true; }

// Everything until END (or the reset), as text.
async function readText(id, timeoutMs = 30000) {
  const s = stream(id);
  const parts = [];
  try {
    for (let c; (c = await s.read(timeoutMs)) !== null;) parts.push(c);
    return {text: fromBytes(concat(parts)), end: true};
  } catch (err) {
    return Object.assign({text: fromBytes(concat(parts)), end: false}, resetOf(err));
  }
}

// Everything until END (or the reset), as a size and a hash.
async function readAll(id, timeoutMs = 60000) {
  const s = stream(id);
  let bytes = 0, hash = FNV_START;
  try {
    for (let c; (c = await s.read(timeoutMs)) !== null;) {
      bytes += c.length;
      hash = fnv1a(hash, c);
    }
    return {bytes, hash, end: true};
  } catch (err) {
    return Object.assign({bytes, hash, end: false}, resetOf(err));
  }
}

function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let off = 0;
  for (const p of parts) { out.set(p, off); off += p.length; }
  return out;
}

// Bytes received and not yet read, once at least `n` are (or the stream
// ended): the node must stop at the credit window.
async function waitBuffered(id, n, timeoutMs) { return await stream(id).waitBuffered(n, timeoutMs); }

// Sends `size` pattern bytes and END while reading everything the node
// sends until its END, both at once. Sizes, hashes and credit observations.
async function exchange(id, size, seed, timeoutMs = 120000) {
  const s = stream(id);
  const data = pattern(size, seed);
  const sender = (async () => {
    await s.write(data, timeoutMs);
    s.end();
  })();
  let bytes = 0, hash = FNV_START;
  const receiver = (async () => {
    for (let c; (c = await s.read(timeoutMs)) !== null;) {
      bytes += c.length;
      hash = fnv1a(hash, c);
    }
  })();
  try {
    await Promise.all([sender, receiver]);
  } catch (err) {
    return Object.assign({received: {bytes, hash}}, resetOf(err));
  }
  return {
    sent: {bytes: size, hash: fnv1a(FNV_START, data)},
    received: {bytes, hash},
    stats: s.stats,
  };
}

// Hash of `size` pattern bytes, for a test that checks what a server got.
function patternHash(size, seed) { return fnv1a(FNV_START, pattern(size, seed)); }

// A frame as the page would never send it, on the control channel or on
// stream `onStream`'s channel. `payload` is text or a list of byte values.
function sendRawFrame(type, id, payload = "", onStream = 0) {
  const bytes = typeof payload === "string" ? toBytes(payload) : new Uint8Array(payload);
  const ch = onStream ? stream(onStream).channel : link.control;
  ch.send(zelkLink.encodeFrame(type, id, bytes));
  return true;
}

// Any bytes as one binary message on the control channel.
function sendRawBytes(list) { link.control.send(new Uint8Array(list)); return true; }

// A text message on the control channel after the HELLO.
function sendControlText(text) { link.control.send(text); return true; }

// Resolves once the link has failed: its first error, how many of its
// channels the browser reported closed, and the bye if one came.
async function linkDown(timeoutMs) {
  await link.changes.until(() => link.error !== null, timeoutMs, "the link to fail");
  return {error: link.error.message, controlState: link.control ? link.control.readyState : "none",
          channelsClosed: link.channelsClosed, bye: link.bye};
}

// The node's bye, once it has come (also after the link went down).
async function waitBye(timeoutMs) {
  await link.changes.until(() => link.bye !== null, timeoutMs, "a bye from the node");
  return link.bye;
}

// Resolves once the control channel and every stream channel are closed.
async function channelsClosed(timeoutMs) {
  const channels = () => [link.control, ...[...link.finishedStreams.values(), ...link.streams.values()]
      .filter(s => !s.shared).map(s => s.channel)];
  await link.changes.until(() => channels().every(c => c.readyState === "closed"), timeoutMs,
                           "every data channel to close");
  return channels().map(c => c.readyState);
}

function streamState(id) {
  const s = stream(id);
  return {estab: s.estab, peerEnd: s.peerEnd, sentEnd: s.sentEnd, finished: s.finished,
          error: s.error ? s.error.reason : null, outstanding: s.outstanding, buffered: s.buffered,
          channel: s.channel.readyState, stats: s.stats};
}

// The stream's state once its own channel has closed.
async function waitStreamChannelClosed(id, timeoutMs) {
  const s = stream(id);
  await link.changes.until(() => s.channel.readyState === "closed", timeoutMs, `stream ${id}'s channel to close`);
  return streamState(id);
}

// What the node did wrong in the page's eyes: stream violations and a
// link-level one; empty when it kept to the protocol.
function peerViolations() {
  if (!link) return [];
  const out = [];
  for (const s of [...link.finishedStreams.values(), ...link.streams.values()]) {
    for (const v of s.stats.violations) out.push(`stream ${s.id}: ${v}`);
  }
  if (link.error && link.error.message.startsWith("link: protocol violation")) out.push(link.error.message);
  if (link.error && link.error.message.startsWith("link: bad HELLO")) out.push(link.error.message);
  return out;
}

function logLines() { return pageLog; }
