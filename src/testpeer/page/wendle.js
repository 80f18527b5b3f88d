// wendle's side of DevTools signaling, for tests: the page sends through the
// binding zelkLinkSend, which zelk installs in the tab, and receives the
// node's messages through zelkLinkReceive. The page link starts on load, so
// a reloaded page is ready for the next hello by itself.
//
// Query parameters: "allow" lists the addresses whose candidates may leave
// the page (comma-separated); "receiverAfter" delays zelkLinkReceive by that
// many milliseconds.
"use strict";

const params = new URLSearchParams(location.search);
if (params.get("allow")) allowAddresses(params.get("allow").split(","));

// What arrived from the node, by type, for the test to read.
const fromNode = [];
function receivedFromNode() { return fromNode; }

function zelkSignal(json) {
  if (typeof globalThis.zelkLinkSend !== "function") {
    pageLog.push("zelkLinkSend missing: " + json.slice(0, 40));
    return;
  }
  zelkLinkSend(json);
}

function defineReceiver() {
  globalThis.zelkLinkReceive = m => {
    fromNode.push({t: m.t, nonce: m.nonce, reason: m.reason || ""});
    link.handleSignal(m).catch(err => pageLog.push("signal: " + err.message));
  };
}

start("wendle test page");
const delay = Number(params.get("receiverAfter") || 0);
if (delay > 0) setTimeout(defineReceiver, delay); else defineReceiver();

// Shows the node this page linked to and what it offers, for a person
// looking at the page.
(async () => {
  try {
    const hello = await link.ready(24 * 3600 * 1000);
    const out = document.createElement("pre");
    out.textContent = `linked to ${hello.name || "zelk"}\noffers: ${(hello.caps || []).join(", ")}`;
    document.body.appendChild(out);
  } catch (err) {
    pageLog.push("show: " + err.message);
  }
})();
