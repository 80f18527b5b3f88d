// The browser side of the data-channel interop tests. The test drives it
// through these global functions and hears back through two bindings:
//   zelkSignal(json)  signaling towards the test: {"t":"candidate",...}
//   zelkEvent(json)   what happened: open, message, close, state, error
// Messages are described, not copied, so 200 kB payloads cost little on the
// DevTools socket: {binary, size, hash} where hash is 32-bit FNV-1a of the
// bytes (UTF-8 for text) and the contents are made by fill(size, seed).
"use strict";

let pc = null;
const channels = new Map();  // label -> RTCDataChannel

function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) {
    h ^= bytes[i];
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

// Deterministic contents: bytes for binary messages, ASCII letters for text.
function fillBytes(size, seed) {
  const b = new Uint8Array(size);
  for (let i = 0; i < size; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}
function fillText(size, seed) {
  let s = "";
  for (let i = 0; i < size; i++) s += String.fromCharCode(97 + ((i * 7 + seed) % 26));
  return s;
}

function emit(event) { zelkEvent(JSON.stringify(event)); }

// Only candidates on this machine's own addresses leave the page (the test
// passes them to allowAddresses), so no packet of a test leaves the machine.
let allowed = new Set(["127.0.0.1", "::1"]);
function allowAddresses(list) { allowed = new Set(list); return true; }
function isLocal(candidate) {
  const f = candidate.split(" ");
  return f.length > 4 && f[2].toLowerCase() === "udp" && allowed.has(f[4]);
}

function describe(data) {
  if (typeof data === "string") {
    const bytes = new TextEncoder().encode(data);
    return {binary: false, size: bytes.length, hash: fnv1a(bytes), text: data.length <= 64 ? data : undefined};
  }
  const bytes = new Uint8Array(data);
  return {binary: true, size: bytes.length, hash: fnv1a(bytes)};
}

function watch(ch) {
  ch.binaryType = "arraybuffer";
  channels.set(ch.label, ch);
  const report = () => emit({type: "open", label: ch.label, id: ch.id, protocol: ch.protocol});
  if (ch.readyState === "open") report(); else ch.onopen = report;
  ch.onmessage = e => emit(Object.assign({type: "message", label: ch.label}, describe(e.data)));
  ch.onclose = () => emit({type: "close", label: ch.label});
  ch.onerror = e => emit({type: "error", label: ch.label, error: String(e.error && e.error.message)});
}

// Creates the peer connection with one page-opened channel and returns the
// offer's SDP. options: {iceServers, relayOnly} (relayOnly: gather and use
// relayed candidates only).
async function startOffer(firstLabel, options = {}) {
  pc = new RTCPeerConnection({iceServers: options.iceServers || [],
                              iceTransportPolicy: options.relayOnly ? "relay" : "all"});
  pc.onicecandidate = e => {
    if (!e.candidate) { zelkSignal(JSON.stringify({t: "candidate", done: true})); return; }
    if (isLocal(e.candidate.candidate)) zelkSignal(JSON.stringify({t: "candidate", candidate: e.candidate.toJSON()}));
  };
  pc.onconnectionstatechange = () => emit({type: "state", state: pc.connectionState});
  pc.ondatachannel = e => watch(e.channel);
  watch(pc.createDataChannel(firstLabel));
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  return pc.localDescription.sdp;
}

async function applyAnswer(sdp) { await pc.setRemoteDescription({type: "answer", sdp}); return true; }

async function addCandidate(init) { await pc.addIceCandidate(init); return true; }

function openChannel(label) { watch(pc.createDataChannel(label)); return true; }

// spec: {text} | {binary: bool, size, seed}
function sendMessage(label, spec) {
  const ch = channels.get(label);
  if (!ch) throw new Error("no channel " + label);
  let data;
  if (spec.text !== undefined) data = spec.text;
  else data = spec.binary ? fillBytes(spec.size, spec.seed) : fillText(spec.size, spec.seed);
  ch.send(data);
  return describe(data);
}

function closeChannel(label) { channels.get(label).close(); return true; }

function closePeer() { pc.close(); return pc.connectionState; }

function connectionState() { return pc ? pc.connectionState : "none"; }

// The candidate types of the pair the browser selected: {local, remote}.
async function selectedPair() {
  const stats = await pc.getStats();
  let pairId = null;
  stats.forEach(s => { if (s.type === "transport" && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId; });
  if (!pairId) return {};
  const pair = stats.get(pairId);
  return {local: stats.get(pair.localCandidateId).candidateType,
          remote: stats.get(pair.remoteCandidateId).candidateType};
}
