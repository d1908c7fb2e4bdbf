#include "http1_codec.h"

#include <gtest/gtest.h>

#include <limits>

using namespace pipehook;

namespace {

const std::string agent = "User-Agent: pipehook/" PIPEHOOK_VERSION "\r\n";

Url urlOf(std::string_view text) {
  std::optional<Url> url = parseUrl(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(Url{});
}

std::string basic(std::string_view userColonPassword) {
  // Written out rather than computed, so that the encoder is checked too.
  if (userColonPassword == "us@er:p:ss")
    return "Basic dXNAZXI6cDpzcw==";
  if (userColonPassword == "user:p@ss")
    return "Basic dXNlcjpwQHNz";
  if (userColonPassword == "alice:")
    return "Basic YWxpY2U6";
  if (userColonPassword == "u:pw")
    return "Basic dTpwdw==";
  if (userColonPassword == "px:s")
    return "Basic cHg6cw==";
  ADD_FAILURE() << "no encoding written out for " << userColonPassword;
  return "";
}

struct HeadCase {
  const char* name;
  const char* url;
  std::optional<size_t> postBodyLength;
  bool absoluteForm;
  std::optional<Credentials> proxyCredentials;
  std::string want;
};

} // namespace

TEST(Http1RequestHead, WritesExactlyTheseHeaders) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  const HeadCase cases[] = {
      {"post", "http://127.0.0.1:8080/api/webhooks/1/t?wait=true", 17, false, std::nullopt,
       "POST /api/webhooks/1/t?wait=true HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + agent + gzip +
           json + "Content-Length: 17\r\n\r\n"},
      {"get-after-303", "http://h/next#frag", std::nullopt, false, std::nullopt,
       "GET /next HTTP/1.1\r\nHost: h\r\n" + agent + gzip + "\r\n"},
      {"percent-decoded-userinfo", "http://us%40er:p%3Ass@h:81/x", 2, false, std::nullopt,
       "POST /x HTTP/1.1\r\nHost: h:81\r\nAuthorization: " + basic("us@er:p:ss") + "\r\n" + agent +
           gzip + json + "Content-Length: 2\r\n\r\n"},
      {"at-in-password", "http://user:p@ss@h/", std::nullopt, false, std::nullopt,
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: " + basic("user:p@ss") + "\r\n" + agent + gzip +
           "\r\n"},
      {"user-alone", "http://alice@h/", std::nullopt, false, std::nullopt,
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: " + basic("alice:") + "\r\n" + agent + gzip +
           "\r\n"},
      {"empty-path-and-query", "http://h:8080?q=1", std::nullopt, false, std::nullopt,
       "GET /?q=1 HTTP/1.1\r\nHost: h:8080\r\n" + agent + gzip + "\r\n"},
      {"encoded-target", "http://h/a b?c d\xc3\xa9", std::nullopt, false, std::nullopt,
       "GET /a%20b?c%20d%C3%A9 HTTP/1.1\r\nHost: h\r\n" + agent + gzip + "\r\n"},
      {"default-port-left-out", "https://h:443/x", std::nullopt, false, std::nullopt,
       "GET /x HTTP/1.1\r\nHost: h\r\n" + agent + gzip + "\r\n"},
      {"port-without-leading-zeros", "http://h:0081/x", std::nullopt, false, std::nullopt,
       "GET /x HTTP/1.1\r\nHost: h:81\r\n" + agent + gzip + "\r\n"},
      {"ipv6-canonical-without-zone", "http://[0:0::1%25eth0]:99/p", std::nullopt, false,
       std::nullopt, "GET /p HTTP/1.1\r\nHost: [::1]:99\r\n" + agent + gzip + "\r\n"},
      {"proxy-absolute-form", "http://u:pw@127.1:8080/hook?a=1#frag", 5, true,
       Credentials{"px", "s"},
       "POST http://127.0.0.1:8080/hook?a=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAuthorization: " +
           basic("u:pw") + "\r\nProxy-Authorization: " + basic("px:s") + "\r\n" + agent + gzip +
           json + "Content-Length: 5\r\n\r\n"},
      {"proxy-absolute-form-default-port", "http://h:80", std::nullopt, true, std::nullopt,
       "GET http://h/ HTTP/1.1\r\nHost: h\r\n" + agent + gzip + "\r\n"},
  };
  for (const HeadCase& c : cases) {
    const Url url = urlOf(c.url);
    std::string out = "kept|";
    appendRequestHead(out, {url, c.postBodyLength, c.proxyCredentials, c.absoluteForm});
    EXPECT_EQ(out, "kept|" + c.want) << c.name;
  }
}

TEST(Http1RequestHead, ConnectNamesHostAndPortOnly) {
  const std::pair<const char*, std::string> cases[] = {
      {"https://u:pw@127.1:8443/x?y",
       "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n" + agent + "\r\n"},
      {"https://h/x", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n" + agent + "\r\n"},
      {"https://[::1]/", "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n" + agent + "\r\n"},
  };
  for (const auto& [text, want] : cases) {
    std::string out;
    appendConnectRequest(out, urlOf(text), std::nullopt);
    EXPECT_EQ(out, want) << text;
  }
  std::string out;
  appendConnectRequest(out, urlOf("https://h:8443/"), Credentials{"px", "s"});
  EXPECT_EQ(out, "CONNECT h:8443 HTTP/1.1\r\nHost: h:8443\r\nProxy-Authorization: " +
                     basic("px:s") + "\r\n" + agent + "\r\n");
}

TEST(Http1RequestHead, RequestHostNormalisesAddressesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://010.1/", "8.0.0.1"},
      {"http://[2001:DB8:0:0:0:0:0:1]/", "[2001:db8::1]"},
      {"http://[v1.x]/", "[v1.x]"},
      {"http://Example.COM/", "Example.COM"},
      {"http://1.2.3.4.5/", "1.2.3.4.5"},
      {"http://256.1.1.1/", "256.1.1.1"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(requestHost(urlOf(text).authority), want) << text;
}

TEST(Http1RequestHead, CredentialsOnlyWithUserinfo) {
  EXPECT_FALSE(credentialsOf(urlOf("http://h/").authority));
  std::optional<Credentials> empty = credentialsOf(urlOf("http://@h/").authority);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->user, "");
  EXPECT_EQ(empty->password, "");
  std::optional<Credentials> both = credentialsOf(urlOf("http://a%3Ab:c%3Ad:e@h/").authority);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->user, "a:b");
  EXPECT_EQ(both->password, "c:d:e");
}

// ---- Replies -----------------------------------------------------------------

namespace {

struct Outcome {
  int status = 0;
  bool headComplete = false;
  bool complete = false;
  Http1Error error = Http1Error::None;
  std::optional<std::string> location;
  bool mustClose = false;
  BodyFraming framing = BodyFraming::None;
  uint64_t bodyBytes = 0;
  size_t consumed = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{status " << o.status << ", head " << o.headComplete << ", complete " << o.complete
             << ", error " << describeHttp1Error(o.error) << ", location "
             << o.location.value_or("(none)") << ", close " << o.mustClose << ", framing "
             << static_cast<int>(o.framing) << ", body " << o.bodyBytes << ", consumed "
             << o.consumed << "}";
}

// Feeds `input` in pieces of `piece` bytes, each piece until the parser has
// taken it or stops taking, then tells of the close when `eof`.
Outcome parse(Http1Request request, std::string_view input, size_t piece, bool eof) {
  Http1ResponseParser parser(request);
  Outcome o;
  for (size_t at = 0; at < input.size() && !parser.complete() && !parser.failed();) {
    std::string_view part = input.substr(at, piece);
    size_t used = parser.feed(part);
    while (used < part.size() && !parser.complete() && !parser.failed())
      used += parser.feed(part.substr(used));
    o.consumed += used;
    at += part.size();
  }
  if (eof)
    parser.finishAtEof();
  o.status = parser.status();
  o.headComplete = parser.headComplete();
  o.complete = parser.complete();
  o.error = parser.error();
  o.location = parser.location();
  o.mustClose = parser.mustClose();
  o.framing = parser.framing();
  o.bodyBytes = parser.bodyBytes();
  if (o.error != Http1Error::None)
    o.consumed = 0; // where an error stopped reading is nobody's business
  return o;
}

struct ReplyCase {
  const char* name;
  std::string input;
  Outcome want;
  bool eof = false;
  Http1Request request = Http1Request::Ordinary;
};

Outcome done(int status, BodyFraming framing, uint64_t body, size_t consumed) {
  return {status, true, true, Http1Error::None, std::nullopt, false, framing, body, consumed};
}

Outcome failure(int status, Http1Error error, bool headComplete = false) {
  Outcome o;
  o.status = status;
  o.error = error;
  o.headComplete = headComplete;
  return o;
}

template <typename F> Outcome with(Outcome o, F change) {
  change(o);
  return o;
}

const std::string ok = "HTTP/1.1 200 OK\r\n";

} // namespace

TEST(Http1ResponseParser, FramingAndHeaders) {
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const ReplyCase cases[] = {
      {"content-length-stops-at-end", ok + "Content-Length: 5\r\n\r\nhelloNEXT",
       done(200, BodyFraming::Length, 5, ok.size() + 26)},
      {"chunked-extensions-trailers",
       chunked + "5;name=\"v\"\r\nhello\r\n0A ; x\r\n0123456789\r\n0\r\nT: x\r\n\r\nNEXT",
       done(200, BodyFraming::Chunked, 15, chunked.size() + 50)},
      {"chunked-bare-lf", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n",
       done(200, BodyFraming::Chunked, 3, 53)},
      {"close-delimited", ok + "\r\nabc",
       with(done(200, BodyFraming::UntilClose, 3, ok.size() + 5),
            [](Outcome& o) { o.mustClose = true; }),
       true},
      {"close-delimited-still-open", ok + "\r\nabc",
       with(done(200, BodyFraming::UntilClose, 3, ok.size() + 5),
            [](Outcome& o) {
              o.mustClose = true;
              o.complete = false;
            })},
      {"interim-replies-skipped",
       "HTTP/1.1 100 Continue\r\nLocation: /wrong\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 303 See Other\r\nLocation:  /next \r\nLocation: /second\r\n"
       "Content-Length: 0\r\n\r\n",
       with(done(303, BodyFraming::None, 0, 153), [](Outcome& o) { o.location = "/next"; })},
      {"no-body-204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
       done(204, BodyFraming::None, 0, 46)},
      {"no-body-304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n",
       done(304, BodyFraming::None, 0, 57)},
      {"connect-200-then-tunnel",
       "HTTP/1.1 200 Connection established\r\nContent-Length: 9\r\n\r\n\x16\x03\x01\x00",
       done(200, BodyFraming::None, 0, 58), false, Http1Request::Connect},
      {"connect-407-has-body",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 2\r\n\r\nno",
       done(407, BodyFraming::Length, 2, 67), false, Http1Request::Connect},
      {"status-without-reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
       done(200, BodyFraming::None, 0, 35)},
      {"connection-close", ok + "Connection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n",
       with(done(200, BodyFraming::None, 0, ok.size() + 52),
            [](Outcome& o) { o.mustClose = true; })},
      {"http10-closes", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       with(done(200, BodyFraming::None, 0, 38), [](Outcome& o) { o.mustClose = true; })},
      {"http10-keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       done(200, BodyFraming::None, 0, 62)},
      {"chunked-overrides-length-and-closes",
       ok + "Content-Length: 99\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n0\r\n\r\n",
       with(done(200, BodyFraming::Chunked, 0, ok.size() + 61),
            [](Outcome& o) { o.mustClose = true; })},
      {"other-coding-until-close", ok + "Transfer-Encoding: gzip\r\n\r\nzz",
       with(done(200, BodyFraming::UntilClose, 2, ok.size() + 29),
            [](Outcome& o) { o.mustClose = true; }),
       true},
      {"same-length-repeated", ok + "Content-Length: 2, 2\r\ncontent-length: 2\r\n\r\nab",
       done(200, BodyFraming::Length, 2, ok.size() + 45)},
      {"folded-location", ok + "Location: /a\r\n \t/b\r\nContent-Length: 0\r\n\r\n",
       with(done(200, BodyFraming::None, 0, ok.size() + 41),
            [](Outcome& o) { o.location = "/a /b"; })},
  };
  for (const ReplyCase& c : cases) {
    for (size_t piece : {std::numeric_limits<size_t>::max(), size_t{1}, size_t{7}}) {
      EXPECT_EQ(parse(c.request, c.input, piece, c.eof), c.want)
          << c.name << ", pieces of " << piece;
    }
  }
}

TEST(Http1ResponseParser, Errors) {
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const ReplyCase cases[] = {
      {"http2-status", "HTTP/2 200\r\n\r\n", failure(0, Http1Error::BadStatusLine)},
      {"two-digit-status", "HTTP/1.1 20 OK\r\n\r\n", failure(0, Http1Error::BadStatusLine)},
      {"status-below-100", "HTTP/1.1 099 x\r\n\r\n", failure(0, Http1Error::BadStatusLine)},
      {"status-run-on", "HTTP/1.1 2000\r\n\r\n", failure(0, Http1Error::BadStatusLine)},
      {"other-protocol", "ICY 200 OK\r\n\r\n", failure(0, Http1Error::BadStatusLine)},
      // Bytes that cannot begin a status line fail before any line end.
      {"no-line-end-ever", "\x16\x03\x01\xee\xee", failure(0, Http1Error::BadStatusLine)},
      {"wrong-from-the-sixth-byte", "HTTP/2", failure(0, Http1Error::BadStatusLine)},
      {"empty-line-first", "\r\n" + ok + "\r\n", failure(0, Http1Error::BadStatusLine)},
      {"switching-protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       failure(101, Http1Error::UnexpectedUpgrade)},
      {"no-colon", ok + "Content-Length 0\r\n\r\n", failure(200, Http1Error::BadHeaderLine)},
      {"blank-before-colon", ok + "Content-Length : 0\r\n\r\n",
       failure(200, Http1Error::BadHeaderLine)},
      {"fold-after-status-line", ok + " X: y\r\n\r\n", failure(200, Http1Error::BadHeaderLine)},
      {"bare-cr", ok + "X: a\rb\r\n\r\n", failure(200, Http1Error::BadLineEnd)},
      {"conflicting-list", ok + "Content-Length: 5, 6\r\n\r\n",
       failure(200, Http1Error::ConflictingContentLength)},
      {"conflicting-headers", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       failure(200, Http1Error::ConflictingContentLength)},
      {"negative-length", ok + "Content-Length: -1\r\n\r\n",
       failure(200, Http1Error::BadContentLength)},
      {"empty-length", ok + "Content-Length: \r\n\r\n", failure(200, Http1Error::BadContentLength)},
      {"huge-length", ok + "Content-Length: 18446744073709551616\r\n\r\n",
       failure(200, Http1Error::BadContentLength)},
      {"chunked-twice", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       failure(200, Http1Error::BadTransferEncoding)},
      {"chunked-not-last", ok + "Transfer-Encoding: chunked, gzip\r\n\r\n",
       failure(200, Http1Error::BadTransferEncoding)},
      {"chunk-size-not-hex", chunked + "zz\r\n", failure(200, Http1Error::BadChunk, true)},
      {"chunk-size-overflow", chunked + "10000000000000000\r\n",
       failure(200, Http1Error::BadChunk, true)},
      {"chunk-data-too-long", chunked + "5\r\nhelloX\r\n",
       failure(200, Http1Error::BadChunk, true)},
      {"eof-in-head", ok + "Content-Len", failure(200, Http1Error::Truncated), true},
      {"eof-before-anything", "", failure(0, Http1Error::Truncated), true},
      {"eof-in-length-body", ok + "Content-Length: 5\r\n\r\nhel",
       failure(200, Http1Error::Truncated, true), true},
      {"eof-in-chunked-body", chunked + "5\r\nhello\r\n", failure(200, Http1Error::Truncated, true),
       true},
  };
  for (const ReplyCase& c : cases) {
    for (size_t piece : {std::numeric_limits<size_t>::max(), size_t{1}}) {
      Outcome got = parse(c.request, c.input, piece, c.eof);
      // Only what the cases name: framing and the like of a failed reply mean nothing.
      EXPECT_EQ(std::tie(got.status, got.headComplete, got.complete, got.error),
                std::tie(c.want.status, c.want.headComplete, c.want.complete, c.want.error))
          << c.name << ", pieces of " << piece << ": " << got;
    }
  }
}

TEST(Http1ResponseParser, HeadBoundIsExact) {
  // A head of exactly maxHttp1HeadBytes, line ends included, is read; one
  // byte more is refused, whatever the split.
  const std::string end = "Content-Length: 0\r\n\r\n";
  const std::string filler(maxHttp1HeadBytes - ok.size() - end.size() - 5, 'a');
  const std::string atBound = ok + "X: " + filler + "\r\n" + end;
  ASSERT_EQ(atBound.size(), maxHttp1HeadBytes);
  const std::string overBound = ok + "X: a" + filler + "\r\n" + end;
  for (size_t piece : {std::numeric_limits<size_t>::max(), size_t{1}, size_t{4096}}) {
    EXPECT_EQ(parse(Http1Request::Ordinary, atBound, piece, false),
              done(200, BodyFraming::None, 0, atBound.size()));
    EXPECT_EQ(parse(Http1Request::Ordinary, overBound, piece, false).error,
              Http1Error::HeadTooLong);
  }
  // Each interim head has a bound of its own.
  const std::string interim = "HTTP/1.1 100 Continue\r\nX: " + filler + "\r\n\r\n";
  EXPECT_EQ(parse(Http1Request::Ordinary, interim + atBound, 1000, false).error, Http1Error::None);
}

TEST(Http1ResponseParser, StopsRightAfterTheFinalHead) {
  Http1ResponseParser parser;
  EXPECT_FALSE(parser.anyByteReceived());
  const std::string head = ok + "Content-Length: 4\r\n\r\n";
  const std::string reply = "HTTP/1.1 100 Continue\r\n\r\n" + head + "body";
  EXPECT_EQ(parser.feed(std::string_view(reply).substr(0, 1)), 1u);
  EXPECT_TRUE(parser.anyByteReceived());
  EXPECT_EQ(parser.status(), 0);
  const size_t used = parser.feed(std::string_view(reply).substr(1));
  EXPECT_EQ(used, reply.size() - 1 - 4);
  EXPECT_TRUE(parser.headComplete());
  EXPECT_FALSE(parser.complete());
  EXPECT_EQ(parser.feed("body and more"), 4u);
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(parser.feed("more"), 0u);
  EXPECT_TRUE(parser.finishAtEof());
}

TEST(Http1ResponseParser, NothingAfterAnError) {
  Http1ResponseParser parser;
  parser.feed("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n");
  ASSERT_EQ(parser.error(), Http1Error::BadContentLength);
  EXPECT_EQ(parser.feed(ok), 0u);
  EXPECT_FALSE(parser.finishAtEof());
  EXPECT_FALSE(parser.headComplete());
  EXPECT_EQ(parser.error(), Http1Error::BadContentLength);
}
