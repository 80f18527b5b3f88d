// The page role of the zelk link protocol, written the way a web page speaks
// it: signaling (wait for the node's hello, offer, trickle candidates), the
// control channel and the HELLO exchange, and streams with credit flow
// control over WebRTC data channels.
//
// Wire summary:
//   data channels  "zelk.link.v1" (control, created by the page before its
//                  offer) and "zelk.link.v1.stream" (one per stream, created
//                  by the side that opens the stream)
//   control        first message of each side: its HELLO as JSON text;
//                  binary frames only after it
//   frame          type (1 byte) | stream id (4 bytes, big-endian) | payload
//   types          1 OPEN {"kind",...}, 2 OPENED json, 3 DATA bytes,
//                  4 END (empty), 5 RESET "CODE[: message]",
//                  6 CREDIT (4-byte big-endian count)
//   stream ids     odd from the page (1, 3, 5, ...), even from the node
//   credit         at most 262,144 bytes of DATA unreturned per direction;
//                  DATA payloads of at most 65,536 bytes
//
// Everything here is plain browser JavaScript; nothing depends on a test.
"use strict";

const zelkLink = (() => {
  const OPEN = 1, OPENED = 2, DATA = 3, END = 4, RESET = 5, CREDIT = 6;
  const FRAME_NAMES = {1: "OPEN", 2: "OPENED", 3: "DATA", 4: "END", 5: "RESET", 6: "CREDIT"};
  const HEADER = 5;
  const MAX_DATA = 65536;
  const WINDOW = 262144;
  const CONTROL_LABEL = "zelk.link.v1";
  const STREAM_LABEL = "zelk.link.v1.stream";
  const HELLO_TIMEOUT_MS = 10000;

  const utf8 = new TextEncoder();
  const fromUtf8 = new TextDecoder();

  // Writes the frame into `into` (at least HEADER + payload bytes) and
  // returns the view of it that is the frame.
  function encodeFrameInto(into, type, id, payload) {
    into[0] = type;
    new DataView(into.buffer, into.byteOffset, HEADER).setUint32(1, id);
    into.set(payload, HEADER);
    return into.subarray(0, HEADER + payload.length);
  }

  function encodeFrame(type, id, payload = new Uint8Array(0)) {
    return encodeFrameInto(new Uint8Array(HEADER + payload.length), type, id, payload);
  }

  // Checks in the order the node does; the texts are the node's.
  function decodeFrame(bytes) {
    const n = bytes.length;
    if (n < HEADER) throw new Error(`malformed frame: ${n} bytes`);
    if (n > HEADER + MAX_DATA) throw new Error(`malformed frame: ${n} bytes is over the message size`);
    const type = bytes[0];
    if (type < OPEN || type > CREDIT) throw new Error(`malformed frame: unknown type ${type}`);
    const id = new DataView(bytes.buffer, bytes.byteOffset, n).getUint32(1);
    if (id === 0) throw new Error("malformed frame: stream id 0");
    const payload = bytes.subarray(HEADER);
    if (type === END && payload.length !== 0) throw new Error("malformed frame: END with a payload");
    if (type === CREDIT && payload.length !== 4) {
      throw new Error(`malformed frame: CREDIT of ${payload.length} bytes`);
    }
    return {type, id, payload};
  }

  function creditPayload(n) {
    const b = new Uint8Array(4);
    new DataView(b.buffer).setUint32(0, n);
    return b;
  }

  // "CODE: message" → {code, message}; the split is at the first colon.
  function parseReset(text) {
    const i = text.indexOf(":");
    if (i < 0) return {code: text.trim(), message: ""};
    return {code: text.slice(0, i).trim(), message: text.slice(i + 1).trim()};
  }

  class ResetError extends Error {
    constructor(reason, remote) {
      const {code, message} = parseReset(reason);
      super(`stream reset (${remote ? "remote" : "local"}): ${code}${message ? ": " + message : ""}`);
      this.code = code;
      this.detail = message;
      this.remote = remote;
      // As it travelled: "CODE" or "CODE: message".
      this.reason = code + (message ? ": " + message : "");
    }
  }

  // One interval timer bounds every wait of the page: a wait registers its
  // deadline instead of arming a timer of its own, so a reader or writer
  // waiting for each chunk costs no timer. The interval stops once no wait
  // is left.
  const watchdog = {
    waits: new Set(),
    timer: null,
    add(w) {
      this.waits.add(w);
      if (this.timer === null) this.timer = setInterval(() => this.tick(), 100);
    },
    remove(w) { this.waits.delete(w); },
    tick() {
      const now = performance.now();
      for (const w of this.waits) {
        if (now >= w.deadline) {
          this.waits.delete(w);
          w.expire();
        }
      }
      if (this.waits.size === 0) {
        clearInterval(this.timer);
        this.timer = null;
      }
    },
  };

  // Wakes every waiter on each change; waits are bounded.
  class Changes {
    constructor() { this.waiters = []; }
    notify() {
      const w = this.waiters;
      this.waiters = [];
      for (const wake of w) wake();
    }
    // Resolves once cond() holds; rejects naming `what` after timeoutMs.
    async until(cond, timeoutMs, what) {
      if (cond()) return;
      const deadline = performance.now() + timeoutMs;
      while (!cond()) {
        if (performance.now() >= deadline) throw new Error(`timed out after ${timeoutMs}ms waiting for ${what}`);
        await new Promise(resolve => {
          const w = {deadline, expire: resolve};
          watchdog.add(w);
          this.waiters.push(() => { watchdog.remove(w); resolve(); });
        });
      }
    }
  }

  // One stream of the link. The page opens streams with Link.open; streams
  // the node opens go to the handler the link's options name for their
  // kind (which answers them with accept), and are refused without one.
  class Stream {
    constructor(link, id, kind, channel, shared) {
      this.link = link;
      this.id = id;
      this.kind = kind;
      this.channel = channel;
      this.shared = shared;
      this.changes = new Changes();
      this.estab = false;
      this.opened = null;      // the OPENED payload, parsed
      this.chunks = [];        // received DATA not yet consumed
      this.buffered = 0;       // bytes in chunks
      this.peerEnd = false;
      this.sentEnd = false;
      this.outstanding = 0;    // sent and not yet returned by CREDIT
      this.error = null;       // ResetError once reset or aborted
      this.finished = false;
      // Observations for whoever drives the page.
      this.stats = {dataFrames: 0, creditFrames: 0, creditReturned: 0, maxOutstanding: 0, maxBuffered: 0,
                    violations: []};
    }

    send(type, payload) { this.link.sendFrame(this.channel, type, this.id, payload); }

    // Answers a stream the node opened with OPENED carrying `payload`.
    accept(payload = {}) {
      if (this.estab || this.finished) return;
      this.send(OPENED, utf8.encode(JSON.stringify(payload)));
      this.estab = true;
      this.changes.notify();
    }

    // Writes all of `bytes`, waiting for credit whenever 262,144 bytes are
    // unreturned. DATA frames carry at most 65,536 bytes.
    async write(bytes, timeoutMs = 30000) {
      let off = 0;
      while (off < bytes.length) {
        await this.changes.until(() => this.error || this.sentEnd || !this.estab || this.outstanding < WINDOW,
                                 timeoutMs, `credit on stream ${this.id}`);
        if (this.error) throw this.error;
        if (this.sentEnd) throw new Error("link: write after END");
        if (!this.estab) throw new Error("link: stream not accepted yet");
        const n = Math.min(bytes.length - off, MAX_DATA, WINDOW - this.outstanding);
        this.send(DATA, bytes.subarray(off, off + n));
        this.outstanding += n;
        this.stats.maxOutstanding = Math.max(this.stats.maxOutstanding, this.outstanding);
        off += n;
        // Let the channel drain instead of queueing megabytes in the browser.
        if (this.channel.bufferedAmount > 4 * WINDOW) await this.link.drained(this.channel, timeoutMs);
      }
      return bytes.length;
    }

    // Sends END: no more DATA from the page. Idempotent.
    end() {
      if (this.error) throw this.error;
      if (this.sentEnd) return;
      if (!this.estab) throw new Error("link: stream not accepted yet");
      this.send(END);
      this.sentEnd = true;
      if (this.peerEnd) this.finish();
      this.changes.notify();
    }

    // Resets the stream with `reason` ("CODE" or "CODE: message").
    reset(reason = "ECONNRESET") {
      if (this.finished) return;
      this.send(RESET, utf8.encode(reason));
      this.error = new ResetError(reason, false);
      this.dropBuffered();
      this.finish();
    }

    // The next received chunk (credit goes back for it), or null at END.
    async read(timeoutMs = 30000) {
      await this.changes.until(() => this.chunks.length > 0 || this.peerEnd || this.error, timeoutMs,
                               `data on stream ${this.id}`);
      if (this.error) throw this.error;
      if (this.chunks.length === 0) return null;
      const chunk = this.chunks.shift();
      this.consumed(chunk.length);
      return chunk;
    }

    // Waits until `n` bytes are buffered, without consuming them.
    async waitBuffered(n, timeoutMs) {
      await this.changes.until(() => this.buffered >= n || this.peerEnd || this.error, timeoutMs,
                               `${n} buffered bytes on stream ${this.id}`);
      return this.buffered;
    }

    // Returns credit for bytes the reader took, unless no more DATA can come.
    consumed(n) {
      this.buffered -= n;
      if (this.finished || this.error || this.peerEnd) return;
      this.send(CREDIT, creditPayload(n));
      this.stats.creditReturned += n;
    }

    dropBuffered() {
      this.chunks = [];
      this.buffered = 0;
    }

    finish() {
      if (this.finished) return;
      this.finished = true;
      this.changes.notify();
      this.link.release(this);
    }

    // Ends the stream without a word on the wire (link failure, channel loss).
    abort(reason) {
      if (this.finished) return;
      this.error = new ResetError(reason, false);
      this.dropBuffered();
      this.finish();
    }

    // One frame other than OPEN; returns a violation text or "".
    onFrame(type, payload) {
      if (this.finished) return "";
      switch (type) {
        case OPENED:
          if (this.estab) return "unexpected OPENED";
          this.opened = payload.length ? JSON.parse(fromUtf8.decode(payload)) : {};
          this.estab = true;
          break;
        case DATA:
          if (!this.estab) return "DATA before OPENED";
          if (this.peerEnd) return "DATA after END";
          if (payload.length === 0) return "empty DATA";
          if (this.buffered + payload.length > WINDOW) return "DATA past the window";
          // A view of the message's own buffer, which nothing else holds.
          this.chunks.push(payload);
          this.buffered += payload.length;
          this.stats.dataFrames++;
          this.stats.maxBuffered = Math.max(this.stats.maxBuffered, this.buffered);
          break;
        case END:
          if (!this.estab) return "END before OPENED";
          if (this.peerEnd) return "END after END";
          this.peerEnd = true;
          if (this.sentEnd) this.finish();
          break;
        case RESET:
          this.error = new ResetError(fromUtf8.decode(payload), true);
          this.dropBuffered();
          this.finish();
          break;
        case CREDIT: {
          const n = new DataView(payload.buffer, payload.byteOffset, 4).getUint32(0);
          if (n === 0 || n > this.outstanding) return "CREDIT past what was sent";
          this.outstanding -= n;
          this.stats.creditFrames++;
          break;
        }
      }
      this.changes.notify();
      return "";
    }
  }

  // One link in the page role over one RTCPeerConnection. Signaling goes
  // out through options.sendSignal(message object); the page's driver hands
  // the node's messages to handleSignal.
  class Link {
    constructor(options) {
      this.options = Object.assign({name: "", caps: [], sendSignal: () => {}, candidateFilter: () => true,
                                    log: () => {}}, options);
      this.changes = new Changes();
      this.nonce = null;
      this.pc = null;
      this.control = null;
      this.peerHello = null;   // the node's HELLO, parsed
      this.error = null;       // the first error that failed the link
      this.bye = null;         // the node's bye message, once received
      this.streams = new Map();
      this.nextId = 1;
      this.channelsClosed = 0;
      this.scratch = new Uint8Array(HEADER + MAX_DATA);
    }

    // A message from the node: "hello" starts an exchange with an offer,
    // the others must carry the current exchange's nonce.
    async handleSignal(m) {
      if (m.t === "hello") return this.offer(m.nonce);
      if (!this.pc || m.nonce !== this.nonce) return;  // an older exchange
      switch (m.t) {
        case "answer":
          await this.pc.setRemoteDescription({type: "answer", sdp: m.sdp});
          break;
        case "candidate":
          // null ends the node's candidates.
          if (m.candidate) await this.pc.addIceCandidate(m.candidate);
          break;
        case "bye":
          this.bye = m;
          this.fail(`link: bye from the node: ${m.reason}`);
          this.changes.notify();
          break;
      }
    }

    async offer(nonce) {
      if (this.pc) this.fail("link: new exchange");  // a page link is never reused
      this.nonce = nonce;
      // A page that keeps its certificate keeps its DTLS fingerprint across
      // exchanges, which is how a paired page is known again.
      const config = {iceServers: []};
      if (this.options.certificates) config.certificates = this.options.certificates;
      const pc = new RTCPeerConnection(config);
      this.pc = pc;
      // The control channel exists before the offer so the offer has a
      // data section.
      this.wireControl(pc.createDataChannel(CONTROL_LABEL));
      pc.ondatachannel = e => this.onDataChannel(e.channel);
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === "failed") this.fail("link: connection failed");
        if (pc.connectionState === "closed") this.fail("link: closed");
        this.changes.notify();
      };
      // Candidates wait until the offer is out, so the node sees it first.
      const early = [];
      let offered = false;
      const sendCandidate = c => {
        const m = {t: "candidate", nonce, candidate: c};
        if (offered) this.options.sendSignal(m); else early.push(m);
      };
      pc.onicecandidate = e => {
        if (!e.candidate) { sendCandidate(null); return; }
        if (this.options.candidateFilter(e.candidate)) sendCandidate(e.candidate.toJSON());
      };
      const desc = await pc.createOffer();
      await pc.setLocalDescription(desc);
      this.options.sendSignal({t: "offer", nonce, sdp: pc.localDescription.sdp});
      offered = true;
      for (const m of early) this.options.sendSignal(m);
    }

    // Resolves with the node's HELLO once both HELLOs have crossed.
    async ready(timeoutMs = 30000) {
      await this.changes.until(() => this.peerHello || this.error, timeoutMs, "the node's HELLO");
      if (this.error) throw this.error;
      return this.peerHello;
    }

    wireControl(ch) {
      ch.binaryType = "arraybuffer";
      this.control = ch;
      ch.onopen = () => {
        const hello = {v: 1, role: "page"};
        if (this.options.name) hello.name = this.options.name;
        hello.caps = this.options.caps;
        ch.send(JSON.stringify(hello));
        this.helloTimer = setTimeout(() => {
          if (!this.peerHello) this.fail("link: no HELLO from the peer");
        }, HELLO_TIMEOUT_MS);
        this.changes.notify();
      };
      ch.onclose = () => { this.channelsClosed++; this.fail("link: control channel closed"); };
      ch.onmessage = e => {
        if (this.error) return;
        if (!this.peerHello) {
          if (typeof e.data !== "string") return this.violation("first control message is not HELLO");
          return this.onHello(e.data);
        }
        if (typeof e.data === "string") return this.violation("text message after HELLO");
        this.processFrame(ch, new Uint8Array(e.data));
      };
    }

    onHello(text) {
      let h;
      try {
        h = JSON.parse(text);
      } catch (err) {
        return this.fail(`link: bad HELLO: ${err.message}`);
      }
      if (typeof h !== "object" || h === null) return this.fail("link: bad HELLO: not an object");
      if (!(h.v >= 1)) return this.fail(`link: bad HELLO: version ${h.v}`);
      if (h.role !== "node") return this.fail(`link: bad HELLO: role ${JSON.stringify(h.role)}, want "node"`);
      clearTimeout(this.helloTimer);
      this.peerHello = h;
      this.options.log(`link: HELLO from node ${JSON.stringify(h.name || "")}`);
      this.changes.notify();
    }

    // Streams the node opens arrive on channels of their own or on the
    // control channel; their frames are handled like ours.
    onDataChannel(ch) {
      if (ch.label !== STREAM_LABEL) {
        this.options.log(`link: closing data channel with unknown label ${JSON.stringify(ch.label)}`);
        ch.close();
        return;
      }
      this.wireStreamChannel(ch);
    }

    wireStreamChannel(ch) {
      ch.binaryType = "arraybuffer";
      ch.onmessage = e => {
        if (this.error) return;
        if (typeof e.data === "string") return this.violation("text message on a stream channel");
        this.processFrame(ch, new Uint8Array(e.data));
      };
      ch.onclose = () => {
        this.channelsClosed++;
        const s = ch.zelkStream;
        if (s) s.abort("ECONNRESET: stream channel closed");
        this.changes.notify();
      };
    }

    processFrame(ch, bytes) {
      let f;
      try {
        f = decodeFrame(bytes);
      } catch (err) {
        return this.violation(err.message);
      }
      if (f.type === OPEN) return this.onOpen(ch, f.id, f.payload);
      const s = this.streams.get(f.id);
      if (!s || s.channel !== ch) return;  // a finished stream's late frames
      const violation = s.onFrame(f.type, f.payload);
      if (violation) {
        s.stats.violations.push(violation);
        this.options.log(`link: stream ${s.id}: ${violation}`);
        s.reset(`EPROTO: ${violation}`);
      }
    }

    onOpen(ch, id, payload) {
      if (id % 2 !== 0) return this.violation(`OPEN ${id} has the wrong parity`);
      let open = null;
      try { open = JSON.parse(fromUtf8.decode(payload)); } catch (_) {}
      const kind = open && typeof open.kind === "string" ? open.kind : "";
      const handler = kind && this.options.handlers ? this.options.handlers[kind] : null;
      if (!handler) {
        this.sendFrame(ch, RESET, id, utf8.encode(kind ? `EOPNOTSUPP: ${kind}` : "EPROTO: bad OPEN"));
        return;
      }
      const shared = ch === this.control;
      const s = new Stream(this, id, kind, ch, shared);
      if (!shared) ch.zelkStream = s;
      this.streams.set(id, s);
      Promise.resolve().then(() => handler(s, open)).catch(err => {
        this.options.log(`link: stream ${id}: ${err.message}`);
        if (!s.finished) s.reset(`EIO: ${err.message}`);
      });
    }

    // Opens a stream with `payload` (an object with "kind"). Resolves with
    // the stream once OPENED arrives; rejects with the ResetError when the
    // node refuses it. shared: ride the control channel instead of a
    // channel of its own.
    async open(payload, {shared = false, timeoutMs = 30000} = {}) {
      if (!payload || typeof payload.kind !== "string" || !payload.kind) throw new Error("link: OPEN needs a kind");
      await this.ready(timeoutMs);
      const id = this.nextId;
      this.nextId += 2;
      let ch = this.control;
      if (!shared) {
        ch = this.pc.createDataChannel(STREAM_LABEL);
        this.wireStreamChannel(ch);
        ch.onopen = () => this.changes.notify();
        await this.changes.until(() => ch.readyState !== "connecting" || this.error, timeoutMs,
                                 `stream channel of stream ${id} to open`);
        if (this.error) throw this.error;
        if (ch.readyState !== "open") throw new Error(`link: stream channel of stream ${id} closed`);
      }
      const s = new Stream(this, id, payload.kind, ch, shared);
      if (!shared) ch.zelkStream = s;
      this.streams.set(id, s);
      this.sendFrame(ch, OPEN, id, utf8.encode(JSON.stringify(payload)));
      await s.changes.until(() => s.estab || s.error, timeoutMs, `OPENED of stream ${id}`);
      if (s.error) throw s.error;
      return s;
    }

    // Frames leave as one binary message each. They are put together in
    // one buffer of the link's: send() has copied the message when it
    // returns, so a frame costs no allocation (a DATA frame's payload is
    // still copied once, behind its header).
    sendFrame(ch, type, id, payload = new Uint8Array(0)) {
      if (HEADER + payload.length > this.scratch.length) {
        // Only a malformed frame a test sends on purpose is this large.
        ch.send(encodeFrame(type, id, payload));
        return;
      }
      ch.send(encodeFrameInto(this.scratch, type, id, payload));
    }

    async drained(ch, timeoutMs) {
      ch.bufferedAmountLowThreshold = WINDOW;
      if (ch.bufferedAmount <= WINDOW || ch.readyState !== "open") return;
      await new Promise((resolve, reject) => {
        const cleanup = () => {
          watchdog.remove(w);
          ch.removeEventListener("bufferedamountlow", done);
          ch.removeEventListener("close", done);
        };
        const done = () => { cleanup(); resolve(); };
        const w = {deadline: performance.now() + timeoutMs,
                   expire: () => { cleanup(); reject(new Error("timed out waiting for the channel to drain")); }};
        watchdog.add(w);
        ch.addEventListener("bufferedamountlow", done);
        ch.addEventListener("close", done);
      });
    }

    // A finished stream leaves the table; its own channel is closed.
    release(s) {
      if (this.streams.get(s.id) === s) this.streams.delete(s.id);
      if (!s.shared && s.channel.readyState === "open") s.channel.close();
    }

    violation(text) { this.fail(`link: protocol violation: ${text}`); }

    // The first failure wins; every stream ends locally and the peer
    // connection closes.
    fail(text) {
      if (this.error) return;
      this.error = new Error(text);
      this.options.log(`link: closing: ${text}`);
      clearTimeout(this.helloTimer);
      for (const s of this.streams.values()) s.abort("ECONNRESET: link closed");
      this.streams.clear();
      if (this.pc) this.pc.close();
      this.changes.notify();
    }
  }

  return {Link, Stream, ResetError, encodeFrame, decodeFrame, parseReset,
          OPEN, OPENED, DATA, END, RESET, CREDIT, FRAME_NAMES, WINDOW, MAX_DATA, CONTROL_LABEL, STREAM_LABEL};
})();
