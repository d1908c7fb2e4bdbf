// The HTTP/2 client session against an in-process libnghttp2 server session,
// the bytes between them shuttled in memory: every case sees real frames, the
// server's flow control and its resets, without a socket.
#include "http2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace pipehook;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string_view text(const uint8_t* data, size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// A server that records what each request brought and answers as the test
// tells it, when a request's headers are in and when its body is complete.
class TestServer {
public:
  struct Request {
    Headers headers;
    std::string body;
    bool complete = false; // END_STREAM received
    bool closed = false;
    uint32_t closedWith = 0;
  };
  using Action = std::function<void(TestServer&, int32_t streamId)>;

  std::map<int32_t, Request> requests;
  Action onHeaders = [](TestServer&, int32_t) {};
  Action onComplete = [](TestServer& server, int32_t id) { server.respond(id, 200); };
  std::vector<Http2Goaway> goawaysReceived;

  explicit TestServer(std::vector<nghttp2_settings_entry> settings = {}) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, dataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, streamClosed);
    nghttp2_session_server_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~TestServer() { nghttp2_session_del(session); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void interim(int32_t id, int status) {
    std::string name = ":status", value = std::to_string(status);
    nghttp2_nv nv = field(name, value);
    nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
  }

  void respond(int32_t id, int status, const Headers& extra = {}, std::string body = {}) {
    Headers all = {{":status", std::to_string(status)}};
    all.insert(all.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : all)
      nva.push_back(field(name, value));
    nghttp2_data_provider source{};
    source.read_callback = readReplyBody;
    bool hasBody = !body.empty();
    replyBodies[id] = std::move(body);
    nghttp2_submit_response(session, id, nva.data(), nva.size(), hasBody ? &source : nullptr);
  }

  void reset(int32_t id, uint32_t code) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, code);
  }

  void goaway(int32_t lastStreamId, uint32_t code = NGHTTP2_NO_ERROR) {
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, lastStreamId, code, nullptr, 0);
  }

  void receive(std::string_view bytes) {
    ASSERT_EQ(nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  std::string output() {
    std::string out;
    const uint8_t* data;
    while (ssize_t length = nghttp2_session_mem_send(session, &data))
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return out;
  }

private:
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::string> replyBodies;

  static TestServer& of(void* userData) { return *static_cast<TestServer*>(userData); }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    of(userData).requests[frame->hd.stream_id];
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* userData) {
    of(userData).requests[frame->hd.stream_id].headers.emplace_back(text(name, nameLength),
                                                                    text(value, valueLength));
    return 0;
  }
  static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    TestServer& self = of(userData);
    int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_GOAWAY)
      self.goawaysReceived.push_back({frame->goaway.last_stream_id, frame->goaway.error_code});
    if (frame->hd.type == NGHTTP2_HEADERS)
      self.onHeaders(self, id);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self.requests[id].complete = true;
      self.onComplete(self, id);
    }
    return 0;
  }
  static int dataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length,
                       void* userData) {
    of(userData).requests[id].body.append(text(data, length));
    return 0;
  }
  static int streamClosed(nghttp2_session*, int32_t id, uint32_t code, void* userData) {
    Request& request = of(userData).requests[id];
    request.closed = true;
    request.closedWith = code;
    return 0;
  }
  static ssize_t readReplyBody(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length,
                               uint32_t* flags, nghttp2_data_source*, void* userData) {
    std::string& body = of(userData).replyBodies[id];
    size_t n = std::min(length, body.size());
    std::copy_n(body.begin(), n, buffer);
    body.erase(0, n);
    if (body.empty())
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

struct FinalResponse {
  int status;
  std::string location;
  bool operator==(const FinalResponse&) const = default;
};

struct RecordingListener : Http2Listener {
  std::map<int32_t, FinalResponse> finals;
  std::map<int32_t, Http2StreamEnd> closes;
  std::vector<Http2Goaway> goaways;
  int finalReports = 0;

  void onFinalResponse(int32_t id, int status, std::string_view location) override {
    ++finalReports;
    EXPECT_FALSE(closes.count(id)) << "final response after the close of stream " << id;
    finals[id] = {status, std::string(location)};
  }
  void onStreamClosed(int32_t id, const Http2StreamEnd& end) override {
    EXPECT_TRUE(closes.emplace(id, end).second) << "stream " << id << " closed twice";
  }
  void onGoaway(int32_t lastStreamId, uint32_t errorCode) override {
    goaways.push_back({lastStreamId, errorCode});
  }
};

// A client session wired to a server, with the bytes between them handed
// over in pieces of `chunk` bytes.
struct Link {
  RecordingListener listener;
  Http2Session client{listener};
  TestServer server;
  size_t chunk = SIZE_MAX;

  explicit Link(std::vector<nghttp2_settings_entry> settings = {}) : server(std::move(settings)) {}

  // Shuttles bytes both ways until neither side has any left to say.
  void pump() {
    for (;;) {
      std::string toServer;
      client.produceOutput(toServer);
      for (size_t at = 0; at < toServer.size(); at += chunk)
        server.receive(std::string_view(toServer).substr(at, chunk));
      std::string toClient = server.output();
      for (size_t at = 0; at < toClient.size(); at += chunk)
        client.receive(std::string_view(toClient).substr(at, chunk));
      if (toServer.empty() && toClient.empty())
        return;
    }
  }

  int32_t post(std::shared_ptr<const std::string> body = std::make_shared<std::string>("{}"),
               std::string_view authorization = {}) {
    Http2Submission submitted =
        client.submitRequest({"POST", "https", "hooks.example:8443", "/api/webhooks/1/abc?wait=1",
                              authorization, std::move(body)});
    EXPECT_EQ(submitted.availability, Http2Availability::Open);
    return submitted.streamId;
  }
};

// Repeats a block of a prime length, so that a DATA frame out of place or
// lost shows as a difference.
std::shared_ptr<const std::string> patternedBody(size_t size) {
  std::string block;
  for (int i = 0; i < 251; ++i)
    block += static_cast<char>('!' + i % 94);
  auto body = std::make_shared<std::string>();
  body->reserve(size + block.size());
  while (body->size() < size)
    body->append(block);
  body->resize(size);
  return body;
}

} // namespace

TEST(Http2Session, RequestCarriesExactHeadersAndBody) {
  for (size_t chunk : {size_t{SIZE_MAX}, size_t{1}}) {
    SCOPED_TRACE(chunk);
    Link link;
    link.chunk = chunk;
    auto body = std::make_shared<const std::string>(R"({"content":"hello"})");
    int32_t id = link.post(body, "Basic dXNlcjpwYXNz");
    link.pump();
    const Headers expected = {{":method", "POST"},
                              {":scheme", "https"},
                              {":authority", "hooks.example:8443"},
                              {":path", "/api/webhooks/1/abc?wait=1"},
                              {"user-agent", "pipehook/" PIPEHOOK_VERSION},
                              {"accept-encoding", "gzip"},
                              {"content-type", "application/json"},
                              {"content-length", "19"},
                              {"authorization", "Basic dXNlcjpwYXNz"}};
    EXPECT_EQ(link.server.requests[id].headers, expected);
    EXPECT_EQ(link.server.requests[id].body, *body);
    EXPECT_EQ(link.listener.finals[id], (FinalResponse{200, ""}));
    ASSERT_TRUE(link.listener.closes.count(id));
    EXPECT_EQ(link.listener.closes[id].outcome, Http2Outcome::Answered);
    EXPECT_EQ(link.client.openStreams(), 0u);
  }
}

TEST(Http2Session, RequestWithoutBodyHasNoContentHeaders) {
  Link link;
  Http2Submission submitted =
      link.client.submitRequest({"GET", "http", "example.test", "/next", {}, nullptr});
  link.pump();
  const Headers expected = {{":method", "GET"},
                            {":scheme", "http"},
                            {":authority", "example.test"},
                            {":path", "/next"},
                            {"user-agent", "pipehook/" PIPEHOOK_VERSION},
                            {"accept-encoding", "gzip"}};
  EXPECT_EQ(link.server.requests[submitted.streamId].headers, expected);
  EXPECT_TRUE(link.server.requests[submitted.streamId].complete);
  EXPECT_EQ(link.listener.finals[submitted.streamId].status, 200);
}

namespace {

struct StreamCase {
  const char* what;
  size_t bodySize;
  bool wholeBodyRead; // else the server answered before the rest came
  TestServer::Action onHeaders; // null: nothing
  TestServer::Action onComplete; // null: nothing
  std::optional<FinalResponse> final;
  Http2Outcome outcome;
  uint32_t errorCode;
  bool replied;
};

TestServer::Action answer(int status, Headers headers = {}, std::string body = {}) {
  return [=](TestServer& server, int32_t id) { server.respond(id, status, headers, body); };
}

TestServer::Action resetWith(uint32_t code) {
  return [=](TestServer& server, int32_t id) { server.reset(id, code); };
}

} // namespace

// One request, answered (or not) in each of the ways a server can, fed whole
// and one byte at a time.
TEST(Http2Session, StreamOutcomes) {
  const std::string next = "https://hooks.example/next?x=1";
  const StreamCase cases[] = {
      {"200", 2, true, nullptr, answer(200), FinalResponse{200, ""}, Http2Outcome::Answered,
       NGHTTP2_NO_ERROR, true},
      {"204 with a location", 2, true, nullptr, answer(204, {{"location", "/ignored"}}),
       FinalResponse{204, "/ignored"}, Http2Outcome::Answered, NGHTTP2_NO_ERROR, true},
      {"100 then 200", 2, true, nullptr,
       [](TestServer& server, int32_t id) {
         server.interim(id, 100);
         server.interim(id, 103);
         server.respond(id, 200);
       },
       FinalResponse{200, ""}, Http2Outcome::Answered, NGHTTP2_NO_ERROR, true},
      {"301", 2, true, nullptr, answer(301, {{"location", next}}), FinalResponse{301, next},
       Http2Outcome::Answered, NGHTTP2_NO_ERROR, true},
      {"303 with a body", 2, true, nullptr, answer(303, {{"location", "/other"}}, "see other"),
       FinalResponse{303, "/other"}, Http2Outcome::Answered, NGHTTP2_NO_ERROR, true},
      {"307", 2, true, nullptr, answer(307, {{"location", next}}), FinalResponse{307, next},
       Http2Outcome::Answered, NGHTTP2_NO_ERROR, true},
      {"308", 2, true, nullptr, answer(308, {{"location", next}}), FinalResponse{308, next},
       Http2Outcome::Answered, NGHTTP2_NO_ERROR, true},
      // Beyond our 1 MiB receive window: dropped, and the window given back.
      {"200 with a 3 MiB body", 2, true, nullptr, answer(200, {}, std::string(3 << 20, 'x')),
       FinalResponse{200, ""}, Http2Outcome::Answered, NGHTTP2_NO_ERROR, true},
      // The server answers before the body is in: the rest is not sent.
      {"413 before the body", 1 << 20, false, answer(413), nullptr, FinalResponse{413, ""},
       Http2Outcome::Answered, NGHTTP2_CANCEL, true},
      {"refused", 2, false, resetWith(NGHTTP2_REFUSED_STREAM), nullptr, std::nullopt,
       Http2Outcome::Refused, NGHTTP2_REFUSED_STREAM, false},
      {"internal error after the body", 2, true, nullptr, resetWith(NGHTTP2_INTERNAL_ERROR),
       std::nullopt, Http2Outcome::MaybeProcessed, NGHTTP2_INTERNAL_ERROR, false},
      {"cancel after the body", 2, true, nullptr, resetWith(NGHTTP2_CANCEL), std::nullopt,
       Http2Outcome::MaybeProcessed, NGHTTP2_CANCEL, false},
      // The interim reply leaves while the body is still coming in.
      {"100 then internal error", 256 << 10, true,
       [](TestServer& server, int32_t id) { server.interim(id, 100); },
       resetWith(NGHTTP2_INTERNAL_ERROR), std::nullopt, Http2Outcome::MaybeProcessed,
       NGHTTP2_INTERNAL_ERROR, true},
  };
  for (const StreamCase& c : cases) {
    for (size_t chunk : {size_t{SIZE_MAX}, size_t{1}}) {
      if (chunk == 1 && c.bodySize > 2)
        continue; // many bytes one at a time show nothing more
      SCOPED_TRACE(std::string(c.what) + (chunk == 1 ? ", one byte at a time" : ""));
      Link link;
      link.chunk = chunk;
      link.server.onHeaders = c.onHeaders ? c.onHeaders : [](TestServer&, int32_t) {};
      link.server.onComplete = c.onComplete ? c.onComplete : [](TestServer&, int32_t) {};
      auto body = patternedBody(c.bodySize);
      int32_t id = link.post(body);
      link.pump();

      const TestServer::Request& seen = link.server.requests[id];
      if (c.wholeBodyRead)
        EXPECT_EQ(seen.body, *body);
      else
        EXPECT_LT(seen.body.size(), body->size());
      EXPECT_TRUE(seen.closed);
      if (c.final) {
        EXPECT_EQ(link.listener.finals[id], *c.final);
        EXPECT_EQ(link.listener.finalReports, 1);
      } else {
        EXPECT_EQ(link.listener.finalReports, 0);
      }
      ASSERT_TRUE(link.listener.closes.count(id));
      const Http2StreamEnd& end = link.listener.closes[id];
      EXPECT_EQ(end.outcome, c.outcome);
      EXPECT_EQ(end.errorCode, c.errorCode);
      EXPECT_EQ(end.replied, c.replied);
      EXPECT_FALSE(end.connectionEnded);
      // A stream's end leaves the connection as it was.
      EXPECT_EQ(link.client.openStreams(), 0u);
      EXPECT_EQ(link.client.availability(), Http2Availability::Open);
      EXPECT_TRUE(link.client.connectionError().empty());
    }
  }
}

TEST(Http2Session, LargeBodyFollowsTheServersWindows) {
  Link link; // the server keeps the default 64 KiB windows
  auto body = patternedBody(32 << 20);
  int32_t id = link.post(body);
  link.pump();
  EXPECT_TRUE(link.server.requests[id].body == *body);
  EXPECT_EQ(link.server.requests[id].headers[7].second, std::to_string(32 << 20));
  EXPECT_EQ(link.listener.finals[id].status, 200);
  EXPECT_EQ(link.listener.closes[id].outcome, Http2Outcome::Answered);
}

TEST(Http2Session, GoawayRefusesTheStreamsAboveItsLastId) {
  Link link;
  link.server.onComplete = [](TestServer&, int32_t) {};
  std::vector<int32_t> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(link.post());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3, 5, 7, 9}));
  link.pump();
  ASSERT_EQ(link.server.requests.size(), 5u);

  link.server.respond(1, 200);
  link.server.goaway(5);
  link.server.respond(3, 200);
  link.pump();
  EXPECT_EQ(link.listener.goaways, (std::vector<Http2Goaway>{{5, NGHTTP2_NO_ERROR}}));
  ASSERT_TRUE(link.client.goawayReceived());
  EXPECT_EQ(link.client.goawayReceived()->lastStreamId, 5);
  EXPECT_EQ(link.client.availability(), Http2Availability::GoingAway);
  EXPECT_EQ(link.client.submitRequest({"POST", "https", "h", "/", {}, nullptr}).availability,
            Http2Availability::GoingAway);
  for (int32_t id : {7, 9}) {
    ASSERT_TRUE(link.listener.closes.count(id)) << id;
    EXPECT_EQ(link.listener.closes[id].outcome, Http2Outcome::Refused) << id;
    EXPECT_EQ(link.listener.closes[id].errorCode, NGHTTP2_REFUSED_STREAM) << id;
  }
  EXPECT_EQ(link.listener.closes[1].outcome, Http2Outcome::Answered);
  EXPECT_EQ(link.listener.closes[3].outcome, Http2Outcome::Answered);
  EXPECT_FALSE(link.listener.closes.count(5));
  EXPECT_TRUE(link.client.wantsRead()); // stream 5 may still be answered
  EXPECT_FALSE(link.client.ended());

  link.client.connectionLost();
  ASSERT_TRUE(link.listener.closes.count(5));
  EXPECT_EQ(link.listener.closes[5].outcome, Http2Outcome::MaybeProcessed);
  EXPECT_TRUE(link.listener.closes[5].connectionEnded);
  EXPECT_FALSE(link.listener.closes[5].replied);
  EXPECT_TRUE(link.client.ended());
  EXPECT_EQ(link.client.availability(), Http2Availability::Ended);
}

TEST(Http2Session, GoawayAnsweredStreamsEndTheSession) {
  Link link;
  link.server.onComplete = [](TestServer&, int32_t) {};
  int32_t first = link.post();
  link.pump();
  link.server.goaway(first);
  link.pump();
  EXPECT_TRUE(link.client.wantsRead());
  link.server.respond(first, 200);
  link.pump();
  EXPECT_EQ(link.listener.closes[first].outcome, Http2Outcome::Answered);
  EXPECT_FALSE(link.client.wantsRead());
  EXPECT_TRUE(link.client.ended());
}

TEST(Http2Session, RequestsQueuedBehindAGoawayAreRefused) {
  Link link;
  link.server.goaway(0);
  std::string fromServer = link.server.output();
  int32_t first = link.post();
  int32_t second = link.post();
  link.client.receive(fromServer); // before their HEADERS left
  link.pump();
  for (int32_t id : {first, second}) {
    ASSERT_TRUE(link.listener.closes.count(id)) << id;
    EXPECT_EQ(link.listener.closes[id].outcome, Http2Outcome::Refused) << id;
    EXPECT_FALSE(link.listener.closes[id].replied) << id;
  }
  EXPECT_TRUE(link.server.requests.empty());
  EXPECT_TRUE(link.client.ended());
}

TEST(Http2Session, ConnectionLostTellsSentFromUnsentRequests) {
  Link link;
  int32_t sent = link.post();
  std::string toServer;
  link.client.produceOutput(toServer);
  int32_t unsent = link.post();
  link.client.connectionLost();
  ASSERT_EQ(link.listener.closes.size(), 2u);
  EXPECT_EQ(link.listener.closes[sent].outcome, Http2Outcome::MaybeProcessed);
  EXPECT_EQ(link.listener.closes[unsent].outcome, Http2Outcome::Refused);
  EXPECT_TRUE(link.listener.closes[unsent].connectionEnded);
  EXPECT_EQ(link.client.availability(), Http2Availability::Ended);
  EXPECT_EQ(link.client.submitRequest({"POST", "https", "h", "/", {}, nullptr}).availability,
            Http2Availability::Ended);
}

TEST(Http2Session, ServerStreamLimitBoundsNewStreams) {
  Link link({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 5}});
  link.server.onComplete = [](TestServer&, int32_t) {};
  EXPECT_FALSE(link.client.initialSettingsReceived());
  EXPECT_EQ(link.client.serverMaxConcurrentStreams(), 100u);
  link.pump();
  EXPECT_TRUE(link.client.initialSettingsReceived());
  EXPECT_EQ(link.client.serverMaxConcurrentStreams(), 5u);

  for (int i = 0; i < 5; ++i)
    link.post();
  EXPECT_EQ(link.client.availability(), Http2Availability::AtStreamLimit);
  Http2Submission sixth = link.client.submitRequest({"POST", "https", "h", "/", {}, nullptr});
  EXPECT_EQ(sixth.streamId, 0);
  EXPECT_EQ(sixth.availability, Http2Availability::AtStreamLimit);
  link.pump();
  EXPECT_EQ(link.server.requests.size(), 5u);

  link.server.respond(3, 200);
  link.pump();
  EXPECT_EQ(link.client.openStreams(), 4u);
  EXPECT_EQ(link.client.availability(), Http2Availability::Open);
  EXPECT_EQ(link.post(), 11);
}

TEST(Http2Session, ServerWithoutStreamLimitIsUnlimited) {
  Link link;
  link.pump();
  EXPECT_TRUE(link.client.initialSettingsReceived());
  EXPECT_EQ(link.client.serverMaxConcurrentStreams(), 0xffffffffu);
}

TEST(Http2Session, ProtocolErrorEndsEveryStream) {
  const std::pair<const char*, std::string> cases[] = {
      {"DATA on stream 0", std::string(9, '\0')},
      {"an HTTP/1.1 reply", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& [what, garbage] : cases) {
    SCOPED_TRACE(what);
    Link link;
    link.server.onComplete = [](TestServer&, int32_t) {};
    int32_t id = link.post();
    std::string toServer;
    link.client.produceOutput(toServer);
    link.server.receive(toServer);
    std::string fromServer = link.server.output();
    // The server's own SETTINGS first, unless the reply is not HTTP/2 at all.
    link.client.receive(garbage[0] == 'H' ? garbage : fromServer + garbage);
    link.pump();
    EXPECT_TRUE(link.client.ended());
    EXPECT_FALSE(link.client.wantsRead());
    EXPECT_FALSE(link.client.wantsWrite());
    EXPECT_NE(link.client.connectionError().find("PROTOCOL_ERROR"), std::string::npos)
        << link.client.connectionError();
    ASSERT_EQ(link.server.goawaysReceived.size(), 1u);
    EXPECT_EQ(link.server.goawaysReceived[0].errorCode, NGHTTP2_PROTOCOL_ERROR);
    ASSERT_TRUE(link.listener.closes.count(id));
    EXPECT_EQ(link.listener.closes[id].outcome, Http2Outcome::MaybeProcessed);
    EXPECT_TRUE(link.listener.closes[id].connectionEnded);
  }
}

TEST(Http2Session, ServerGoawayWithErrorIsTheConnectionsError) {
  Link link;
  link.pump();
  link.server.goaway(0, NGHTTP2_ENHANCE_YOUR_CALM);
  link.pump();
  EXPECT_EQ(link.listener.goaways, (std::vector<Http2Goaway>{{0, NGHTTP2_ENHANCE_YOUR_CALM}}));
  EXPECT_NE(link.client.connectionError().find("ENHANCE_YOUR_CALM"), std::string::npos)
      << link.client.connectionError();
  EXPECT_TRUE(link.client.ended());
}

TEST(Http2Session, CloseLetsOpenStreamsFinish) {
  Link link;
  link.server.onComplete = [](TestServer&, int32_t) {};
  int32_t id = link.post();
  link.pump();
  link.client.close();
  EXPECT_EQ(link.client.availability(), Http2Availability::GoingAway);
  link.pump();
  ASSERT_EQ(link.server.goawaysReceived.size(), 1u);
  EXPECT_EQ(link.server.goawaysReceived[0].errorCode, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(link.client.ended());
  EXPECT_TRUE(link.client.wantsRead());

  link.server.respond(id, 200);
  link.pump();
  EXPECT_EQ(link.listener.closes[id].outcome, Http2Outcome::Answered);
  EXPECT_TRUE(link.client.ended());
  EXPECT_TRUE(link.client.connectionError().empty());
}

TEST(Http2Session, CloseOfAnIdleConnectionEndsOnceWritten) {
  Link link;
  link.post();
  link.pump();
  link.client.close();
  EXPECT_FALSE(link.client.ended());
  EXPECT_TRUE(link.client.wantsWrite());
  std::string goaway;
  link.client.produceOutput(goaway);
  EXPECT_TRUE(link.client.ended());
  link.server.receive(goaway);
  EXPECT_EQ(link.server.goawaysReceived.size(), 1u);
}
