// A scripted wendle agent behind "agent" streams, for the agent commands'
// tests. It keeps a transcript of events (each with an id), answers prompt,
// watch, abort and inventory streams, and lets the test steer it through
// configure() and the functions below.
//
// Every page link this page starts (at load, and each one a tray leader's
// relay starts) takes agent streams. Query parameters: "caps" "none" leaves
// "agent" out of the page's hello; "name" is the hello's name.
"use strict";

const fake = {
  // Every agent stream is reset with this reason when set ("EACCES: ...").
  refuse: "",
  busy: false,
  // Watches opened with "busy" are answered without it.
  noBusy: false,
  // The events a prompt's run produces, in order; {"sleep": ms} waits.
  reply: [],
  // The "end" event's reason and message; "hold" keeps the run going until
  // an abort or the stream's end.
  endReason: "stop",
  endMessage: "",
  hold: false,
  // The first inventory snapshot; null refuses the operation.
  inventory: null,
  inventoryUnavailable: "",
  // What the streams carried, for the test to read.
  prompts: [],
  watches: [],
  aborts: 0,
  // Writes to a watcher that failed, with their errors: a watcher that
  // misses a line says why here.
  failedSends: [],
};
const transcript = [];  // event objects with ids, in order
const watchers = new Set();
const inventoryWatchers = new Set();
const holding = new Set();  // prompt streams whose run waits for an end
let nextEvent = 1;

function configure(options) {
  Object.assign(fake, options);
  return true;
}
function seen() {
  return {prompts: fake.prompts, watches: fake.watches, aborts: fake.aborts, failedSends: fake.failedSends};
}

// The inventory watch streams as the page sees them, for a test that waits
// on one in vain.
function inventoryState() {
  return [...inventoryWatchers].map(s => ({
    id: s.id, estab: s.estab, finished: s.finished, sentEnd: s.sentEnd, peerEnd: s.peerEnd,
    error: s.error ? String(s.error.message || s.error) : null, outstanding: s.outstanding,
    channel: s.channel.readyState, stats: s.stats}));
}

function line(ev) { return toBytes(JSON.stringify(ev) + "\n"); }

async function send(s, ev) {
  if (s.finished || s.sentEnd) return;
  try {
    await s.write(line(ev));
  } catch (e) {
    fake.failedSends.push(String(e && e.message || e));
  }
}

// Adds an event to the transcript and shows it to every watcher.
async function emit(ev) {
  if (!ev.id) ev.id = "e" + nextEvent++;
  transcript.push(ev);
  for (const w of watchers) await send(w, ev);
  return ev.id;
}

async function setBusy(busy) {
  fake.busy = busy;
  for (const w of watchers) {
    if (w.wantsBusy) await send(w, {t: "busy", busy});
  }
  return true;
}

// Ends every watch stream the way a dropped connection does.
function dropWatchers(reason = "ECONNRESET") {
  const n = watchers.size;
  for (const w of watchers) w.reset(reason);
  watchers.clear();
  return n;
}

// A raw line on every watch stream, as it is ("" for a blank line).
async function rawToWatchers(text) {
  for (const w of watchers) {
    try { await w.write(toBytes(text + "\n")); } catch (_) {}
  }
  return true;
}

// Emits `count` notices of `size` bytes each, one after the other, without
// the caller waiting for them; floodState says how far it got and how the
// watch streams stand (a watcher that stopped reading returns no credit).
function flood(count, size) {
  fake.flood = {count, sent: 0};
  (async () => {
    for (let i = 0; i < count; i++) {
      await emit({t: "notice", text: `N${i} ` + "x".repeat(size)});
      fake.flood.sent++;
    }
  })();
  return true;
}
function floodState() {
  return {sent: fake.flood ? fake.flood.sent : 0, failedSends: fake.failedSends.length,
          watchers: [...watchers].map(s => ({outstanding: s.outstanding, creditFrames: s.stats.creditFrames}))};
}

async function pushInventory(snapshot) {
  for (const w of inventoryWatchers) await send(w, Object.assign({t: "inventory"}, snapshot));
  return inventoryWatchers.size;
}

async function readAll(s) {
  let n = 0;
  for (;;) {
    const chunk = await s.read(60000);
    if (chunk === null) return n;
    n += chunk.length;
  }
}

async function servePrompt(s, open) {
  if (open.whenBusy === "reject" && fake.busy) return s.reset("EBUSY");
  s.accept({delivered: "d" + (fake.prompts.length + 1)});
  const record = {whenBusy: open.whenBusy, thinking: !!open.thinking, inline: typeof open.text === "string",
                  length: open.length === undefined ? null : open.length, bytes: 0, head: ""};
  if (record.inline) {
    record.bytes = toBytes(open.text).length;
    record.head = open.text.slice(0, 40);
  } else {
    record.bytes = await readAll(s);
  }
  fake.prompts.push(record);
  await setBusy(true);
  for (const step of fake.reply) {
    if (step.sleep) {
      await new Promise(r => setTimeout(r, step.sleep));
      continue;
    }
    const ev = Object.assign({}, step);
    if (ev.bigDelta) {
      ev.delta = "x".repeat(ev.bigDelta);
      delete ev.bigDelta;
    }
    await emit(ev);
    await send(s, ev);
  }
  let reason = fake.endReason;
  if (fake.hold) {
    holding.add(s);
    await s.changes.until(() => s.finished || s.aborted, 24 * 3600 * 1000, "the held run's end");
    holding.delete(s);
    if (s.aborted) reason = "aborted";
  }
  await setBusy(false);
  await send(s, {t: "end", reason, message: fake.endMessage});
  if (!s.finished) s.end();
}

async function serveWatch(s, open) {
  const reply = {head: transcript.length ? transcript[transcript.length - 1].id : ""};
  let from = 0;
  if (open.since) {
    const i = transcript.findIndex(ev => ev.id === open.since);
    // The replay starts at the asked event, so a half-shown message comes
    // again whole; an unknown id replays everything and says so.
    if (i < 0) reply.gap = true; else from = i;
  }
  if (open.busy && !fake.noBusy) reply.busy = fake.busy;
  fake.watches.push({since: open.since || "", thinking: !!open.thinking, busy: !!open.busy});
  s.accept(reply);
  s.wantsBusy = !!open.busy;
  for (const ev of transcript.slice(from)) await send(s, ev);
  watchers.add(s);
  await s.changes.until(() => s.finished, 24 * 3600 * 1000, "the watch's end");
  watchers.delete(s);
}

async function serveAbort(s) {
  fake.aborts++;
  const running = holding.size > 0;
  for (const p of holding) {
    p.aborted = true;
    p.changes.notify();
  }
  s.accept({aborted: running});
  s.end();
}

async function serveInventory(s, open) {
  if (fake.inventoryUnavailable) return s.reset("EOPNOTSUPP: " + fake.inventoryUnavailable);
  if (!fake.inventory) return s.reset("EOPNOTSUPP");
  s.accept(fake.inventory);
  if (!open.watch) return s.end();
  inventoryWatchers.add(s);
  await s.changes.until(() => s.finished, 24 * 3600 * 1000, "the inventory watch's end");
  inventoryWatchers.delete(s);
}

async function serveAgent(s, open) {
  if (fake.refuse) return s.reset(fake.refuse);
  switch (open.op) {
    case "prompt": return servePrompt(s, open);
    case "watch": return serveWatch(s, open);
    case "abort": return serveAbort(s);
    case "inventory": return serveInventory(s, open);
  }
  s.reset("EINVAL: unknown op");
}

const agentParams = new URLSearchParams(location.search);
const agentCaps = agentParams.get("caps") === "none" ? [] : ["agent"];
const plainStart = start;
start = name => {
  plainStart(agentParams.get("name") || name, agentCaps);
  link.options.handlers = {agent: serveAgent};
  return true;
};
start("test wendle");
