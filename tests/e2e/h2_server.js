// A scripted HTTP/2 webhook over TLS for the end-to-end tests, on node's own
// http2 module (nghttp2 underneath: a server of another make than nginx).
//
// Usage: node h2_server.js CERT KEY CONFIG
// CONFIG is JSON; each member chooses one way of ending or refusing streams:
//   goawayAfter: N      the N-th stream of a connection is the last: when a
//                       stream beyond it arrives, GOAWAY names the N-th's id
//                       and that stream is ignored; the N streams are
//                       answered, then the connection closes. (Sent as the
//                       N-th arrives, the GOAWAY would make nghttp2 drop the
//                       streams beyond unseen, and a test could not tell
//                       whether any were refused.)
//   refuseEvery: K      every K-th stream of a connection is reset with
//                       REFUSED_STREAM as its headers arrive, unread
//   refuseTimes: R      each body is read and then refused (REFUSED_STREAM)
//                       the first R times it arrives, and answered after
//   goawayZero: C       the first C connections get GOAWAY with last stream
//                       id 0 right after the settings and end
//   dropAt: P           the P-th stream of a connection is read, not
//                       answered: GOAWAY names its id, and the connection is
//                       closed with it unanswered
//   dropSilentlyAt: P   the same without the GOAWAY: the connection is
//                       closed, without a word, once the P-th stream is read
// Everything else is answered 204 once its body is read.
//
// It listens on an ephemeral port of 127.0.0.1, prints {"port": N}, then one
// JSON line per stream it saw: its connection, id and position there, when
// its headers came (ms since the epoch), the body as read (base64, absent if
// unread), and its outcome: "answered", "refused", "dropped" (read, never
// answered) or "ignored" (arrived above a GOAWAY's last stream id, not
// processed).
"use strict";

const fs = require("fs");
const http2 = require("http2");

const { NGHTTP2_NO_ERROR, NGHTTP2_REFUSED_STREAM } = http2.constants;
const [cert, key, configText] = process.argv.slice(2);
const config = JSON.parse(configText);

function report(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

// Streams above a GOAWAY's last stream id are not processed. nghttp2 itself
// drops those that arrive after the GOAWAY left; one already in the same read
// may still be handed over, and is left open, unanswered, until the
// connection ends, so that the client learns of it from the GOAWAY alone.
function ignore(record) {
  record.ignored = true;
  record.outcome = "ignored";
  report(record);
}

// Once the streams a GOAWAY let through have ended, the connection ends, a
// moment later, so that their answers leave first.
function endWhenDone(session) {
  const state = session.pipehook;
  if (state.open === 0 && state.lastId !== null && !state.ending) {
    state.ending = true;
    setTimeout(() => session.destroy(), 50);
  }
}

function readBody(stream, then) {
  const chunks = [];
  stream.on("data", (chunk) => chunks.push(chunk));
  stream.on("end", () => then(Buffer.concat(chunks)));
}

const seen = new Map();
let sessions = 0;

const server = http2.createSecureServer({
  cert: fs.readFileSync(cert),
  key: fs.readFileSync(key),
  allowHTTP1: false,
});

// The TLS sockets under the sessions, in the order the sessions come: a
// session's own destroy() sends a GOAWAY, and only closing the socket
// under it ends the connection without one.
const sockets = [];
server.on("secureConnection", (socket) => sockets.push(socket));

server.on("session", (session) => {
  const index = sessions++;
  session.pipehook = { index, streams: 0, lastId: null, nthId: null, open: 0, ending: false };
  session.on("error", () => {});
  if (config.goawayZero !== undefined && index < config.goawayZero) {
    // No stream has been processed yet, so the last stream id is 0.
    session.pipehook.lastId = 0;
    session.goaway(NGHTTP2_NO_ERROR, 0);
    session.close();
  }
});

server.on("stream", (stream, headers) => {
  const session = stream.session;
  const state = session.pipehook;
  const position = ++state.streams;
  const record = { connection: state.index, stream: stream.id, position, at: Date.now() };
  stream.on("error", () => {});
  if (config.goawayAfter && position > config.goawayAfter && state.lastId === null) {
    state.lastId = state.nthId;
    session.goaway(NGHTTP2_NO_ERROR, state.lastId);
  }
  if (state.lastId !== null && stream.id > state.lastId) {
    ignore(record);
    endWhenDone(session);
    return;
  }
  if (config.refuseEvery && position % config.refuseEvery === 0) {
    record.outcome = "refused";
    report(record);
    stream.close(NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (config.goawayAfter && position === config.goawayAfter) state.nthId = stream.id;
  state.open++;
  stream.on("close", () => {
    if (record.ignored) return;
    state.open--;
    endWhenDone(session);
  });
  readBody(stream, (body) => {
    record.body = body.toString("base64");
    if (state.lastId !== null && stream.id > state.lastId) {
      // A GOAWAY for a stream below this one left while this body came in.
      ignore(record);
      state.open--;
      endWhenDone(session);
      return;
    }
    if (config.dropSilentlyAt && position === config.dropSilentlyAt) {
      record.outcome = "dropped";
      report(record);
      sockets[state.index].destroy();
      return;
    }
    if (config.dropAt && position === config.dropAt) {
      record.outcome = "dropped";
      report(record);
      state.lastId = stream.id;
      session.goaway(NGHTTP2_NO_ERROR, stream.id);
      // Long enough for the GOAWAY to leave; then the connection goes, with
      // this stream unanswered.
      setTimeout(() => session.destroy(), 50);
      return;
    }
    const key = record.body;
    const times = (seen.get(key) || 0) + 1;
    seen.set(key, times);
    if (config.refuseTimes && times <= config.refuseTimes) {
      record.outcome = "refused";
      report(record);
      stream.close(NGHTTP2_REFUSED_STREAM);
      return;
    }
    record.outcome = "answered";
    report(record);
    stream.respond({ ":status": 204 }, { endStream: true });
  });
});

server.listen(0, "127.0.0.1", () => {
  report({ port: server.address().port });
});

process.on("SIGTERM", () => process.exit(0));
