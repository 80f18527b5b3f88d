// wendle's side of loopback pairing, for tests and for trying zelk pair by
// hand: the page reads "#zelk-pair=<port>.<token>.<fingerprint>" from its
// address, offers with every candidate in the SDP (there is no trickling
// over HTTP), posts the offer with the token to zelk's loopback listener,
// checks that the answer comes from the computer the URL named, and links.
// A page that paired before signals again with an offer alone.
//
// Query parameters: "allow" lists the addresses whose candidates may leave
// the page (comma-separated); "host" is the listener's host (default
// 127.0.0.1).
"use strict";

const pairParams = new URLSearchParams(location.search);
if (pairParams.get("allow")) allowAddresses(pairParams.get("allow").split(","));
const listenerHost = pairParams.get("host") || "127.0.0.1";

// What the pairing URL named; null without one.
const pairing = (() => {
  const m = /zelk-pair=(\d+)\.([A-Za-z0-9_-]*)\.([0-9a-f]*)/.exec(location.hash);
  return m ? {port: Number(m[1]), token: m[2], fingerprint: m[3]} : null;
})();

function sdpFingerprint(sdp) {
  const m = /a=fingerprint:sha-256 ([0-9A-Fa-f:]+)/i.exec(sdp);
  return m ? m[1].replace(/:/g, "").toLowerCase() : "";
}

// Keeps only the candidate lines this test lets leave the page.
function filterCandidates(sdp) {
  return sdp.split("\r\n").filter(line => {
    if (!line.startsWith("a=candidate:")) return true;
    return isLocal({candidate: line.slice(2)});
  }).join("\r\n");
}

let exchanges = 0;
// One certificate for every exchange of this page: its fingerprint is what
// zelk pins.
const certificate = RTCPeerConnection.generateCertificate({name: "ECDSA", namedCurve: "P-256"});

// One exchange: a new page link, its complete offer posted to `path`, the
// answer applied. {status} of the HTTP reply, and {linked, hello} once the
// link is up, or {error}.
async function exchange(path, token, timeoutMs = 30000) {
  if (!pairing) return {error: "no #zelk-pair in the address"};
  const nonce = `pair-${++exchanges}`;
  let gathered;
  const done = new Promise(resolve => { gathered = resolve; });
  if (link) link.fail("link: replaced by a new page link");
  // Candidates travel in the offer: the end of gathering is all that
  // matters here.
  link = newLink("wendle pairing test page", ["kernel-in"], m => {
    if (m.t === "candidate" && !m.candidate) gathered();
  }, [await certificate]);
  await link.offer(nonce);
  await done;
  const offer = filterCandidates(link.pc.localDescription.sdp);
  const body = path.endsWith("/pair") ? {token, offer} : {offer};
  let res;
  try {
    res = await fetch(`http://${listenerHost}:${pairing.port}${path}`, {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(body),
    });
  } catch (err) {
    return {error: `fetch: ${err.message}`};
  }
  if (res.status !== 200) return {status: res.status};
  const reply = await res.json();
  // The answer must come from the computer the pairing URL named.
  if (pairing.fingerprint && sdpFingerprint(reply.answer) !== pairing.fingerprint) {
    return {status: res.status, error: "the answer is not from the paired computer"};
  }
  await link.handleSignal({t: "answer", nonce, sdp: reply.answer});
  try {
    const hello = await link.ready(timeoutMs);
    return {status: res.status, linked: true, name: reply.name, node: reply.node, hello};
  } catch (err) {
    return {status: res.status, error: err.message};
  }
}

function pair(timeoutMs) { return exchange("/zelk/v1/pair", pairing ? pairing.token : "", timeoutMs); }
function signalAgain(timeoutMs) { return exchange("/zelk/v1/signal", "", timeoutMs); }

// Asks zelk to forget this page: an "unlink" stream, ended at once.
async function unlinkMe() {
  const s = await link.open({kind: "unlink"}, {timeoutMs: 30000});
  s.end();
  return {opened: s.opened};
}

// Pairs on load when the address carries a pairing, and shows how it went.
const paired = pairing ? pair() : Promise.resolve({error: "no #zelk-pair in the address"});
paired.then(r => {
  const out = document.createElement("pre");
  out.textContent = r.linked ? `linked to ${r.name}\noffers: ${(r.hello.caps || []).join(", ")}`
                             : `not linked: ${r.error || r.status}`;
  document.body.appendChild(out);
});
function pairedOnLoad() { return paired; }
