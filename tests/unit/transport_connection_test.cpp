// The transport connection against small servers and proxies on 127.0.0.1,
// each run on a thread of its own with blocking sockets: what the client
// writes is compared byte for byte, and each server answers, cuts off or
// refuses as its case needs. Sockets on the server side carry a receive
// limit, so a fault fails the test instead of hanging it.
#include "transport_connection.h"

#include "loop_runner.h"
#include "test_certificates.h"
#include "test_servers.h"
#include "tls_session.h"
#include "trust_roots.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace pipehook;
using namespace std::chrono_literals;

namespace {

const std::string userAgentLine = "User-Agent: pipehook/" PIPEHOOK_VERSION "\r\n";

// Answers one request with 200, keeping what it was in `request`.
Server::Handler answerOnce(std::string* request = nullptr) {
  return [request](Peer& peer) {
    std::string got = peer.takeRequest();
    if (request != nullptr)
      *request = got;
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    peer.awaitEnd();
  };
}

// Carries bytes both ways between a proxy's client (whose bytes read ahead
// are passed on first) and the target, until either side closes.
void relay(Peer& client, uint16_t targetPort) {
  Peer target(connectTo(targetPort), nullptr);
  pollfd fds[2] = {{client.fd(), POLLIN, 0}, {target.fd(), POLLIN, 0}};
  for (;;) {
    if (!client.received.empty()) {
      target.write(client.received);
      client.received.clear();
    }
    // Plaintext that TLS has decrypted already is not seen by poll.
    const bool clientBuffered = client.ssl() != nullptr && SSL_pending(client.ssl()) > 0;
    if (!clientBuffered && poll(fds, 2, 20'000) <= 0)
      break;
    if ((clientBuffered || fds[0].revents != 0) && !client.readSome())
      break;
    if (!clientBuffered && fds[1].revents != 0) {
      if (!target.readSome())
        break;
      client.write(target.received);
      target.received.clear();
    }
  }
}

// Everything the connection reported, in order.
struct Recorder : TransportListener {
  struct Response {
    uint64_t id;
    int status;
    std::optional<std::string> location;
  };
  bool ready = false;
  std::optional<SetupFailure> setupFailure;
  std::vector<Response> responses;
  std::vector<std::pair<uint64_t, RequestFailure>> failures;
  bool closed = false;
  int closedReports = 0;
  int availableReports = 0;
  std::function<void(TransportConnection&)> whenReady = [](TransportConnection&) {};

  void onReady(TransportConnection& connection) override {
    ready = true;
    whenReady(connection);
  }
  void onSetupFailed(TransportConnection&, const SetupFailure& failure) override {
    EXPECT_FALSE(setupFailure) << "set-up failure reported twice";
    setupFailure = failure;
  }
  void onResponse(TransportConnection&, uint64_t id, int status,
                  const std::optional<std::string>& location) override {
    responses.push_back({id, status, location});
  }
  void onRequestFailed(TransportConnection&, uint64_t id, const RequestFailure& failure) override {
    failures.emplace_back(id, failure);
  }
  void onAvailable(TransportConnection&) override { ++availableReports; }
  void onClosed(TransportConnection&) override {
    closed = true;
    ++closedReports;
  }
};

TransportRequest post(const std::string& url, const std::string& body) {
  return {"POST", *parseUrl(url), std::make_shared<const std::string>(body)};
}

class TransportConnectionTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    pki = new TestPki;
    root = &pki->root;
    leaf = &pki->leaf;
    clientContext = pki->clientContext;
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  // A server context with the test leaf (see testServerContext).
  static SSL_CTX* serverContext(std::vector<std::string> alpn) {
    return testServerContext(*leaf, std::move(alpn));
  }

  std::unique_ptr<TransportConnection>
  open(const std::string& url, std::string proxy = "",
       TransportConnection::Clock::time_point deadline = TransportConnection::Clock::now() + 30s) {
    TransportConnectionOptions options;
    options.proxy = std::move(proxy);
    options.tlsContext = clientContext;
    return std::make_unique<TransportConnection>(loop, lookup, *parseUrl(url), deadline, recorder,
                                                 std::move(options));
  }

  // Ready, or why not: a failed set-up says what failed.
  testing::AssertionResult runUntilReady() {
    if (runUntil(loop, [&] { return recorder.ready || recorder.closed; }) && recorder.ready)
      return testing::AssertionSuccess();
    if (recorder.setupFailure)
      return testing::AssertionFailure() << describeSetupFailureKind(recorder.setupFailure->kind)
                                         << ": " << recorder.setupFailure->reason;
    return testing::AssertionFailure() << "neither ready nor failed";
  }

  // Posts once over a new connection (through `proxy`) and closes it; the
  // reply's status, 0 when none came.
  int postOnce(const std::string& url, const std::string& proxy) {
    recorder = Recorder();
    auto connection = open(url, proxy);
    if (!runUntilReady())
      return 0;
    connection->send(post(url, "{}"));
    runUntil(loop, [&] { return !recorder.responses.empty() || recorder.closed; });
    connection->close();
    EXPECT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
    return recorder.responses.empty() ? 0 : recorder.responses[0].status;
  }

  EventLoop loop;
  NameLookup lookup{loop};
  Recorder recorder;

  static inline TestPki* pki = nullptr;
  static Identity* root;
  static Identity* leaf;
  static SSL_CTX* clientContext;

private:
};

Identity* TransportConnectionTest::root = nullptr;
Identity* TransportConnectionTest::leaf = nullptr;
SSL_CTX* TransportConnectionTest::clientContext = nullptr;

// ---- HTTP/1.1 in the clear ---------------------------------------------------

TEST_F(TransportConnectionTest, PostWritesExactBytesAndKeepsTheConnectionForTheNext) {
  std::vector<std::string> requests;
  Server server({[&](Peer& peer) {
    requests.push_back(peer.takeRequest());
    // A chunked body with a trailer: read to its end, so the connection
    // stays usable.
    peer.write("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n");
    requests.push_back(peer.takeRequest());
    peer.write("HTTP/1.1 204 No Content\r\n\r\n");
    peer.awaitEnd();
  }});
  auto connection = open(server.url("http", "/hook?x=1"));
  ASSERT_TRUE(runUntilReady());
  EXPECT_FALSE(connection->multiplexed());
  EXPECT_EQ(connection->streamLimit(), 1u);
  EXPECT_FALSE(connection->proven()) << "a clear connection is taken once a reply comes";

  uint64_t first = connection->send(post(server.url("http", "/hook?x=1"), R"({"content":"a"})"));
  ASSERT_NE(first, 0u);
  EXPECT_FALSE(connection->canTakeRequest()) << "HTTP/1.1 carries one request at a time";
  EXPECT_EQ(connection->send(post(server.url("http"), "{}")), 0u);
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.availableReports == 1; }))
      << "the chunked body read to its end";
  EXPECT_TRUE(connection->canTakeRequest());
  EXPECT_TRUE(connection->proven());
  ASSERT_EQ(recorder.responses.size(), 1u);
  EXPECT_EQ(recorder.responses[0].id, first);
  EXPECT_EQ(recorder.responses[0].status, 302);
  EXPECT_EQ(recorder.responses[0].location, "/elsewhere");

  uint64_t second = connection->send({"GET", *parseUrl(server.url("http", "/elsewhere")), {}});
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.responses.size() == 2; }));
  EXPECT_EQ(recorder.responses[1].id, second);
  EXPECT_EQ(recorder.responses[1].status, 204);
  EXPECT_EQ(recorder.responses[1].location, std::nullopt);
  EXPECT_EQ(connection->requestsAnswered(), 2u);
  EXPECT_EQ(connection->requestsSent(), 2u);
  EXPECT_GT(connection->bytesMoved(), 0u);
  EXPECT_TRUE(recorder.failures.empty());

  connection->close();
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  server.join();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "POST /hook?x=1 HTTP/1.1\r\n" + host + userAgentLine +
                             "Accept-Encoding: gzip\r\nContent-Type: application/json\r\n"
                             "Content-Length: 15\r\n\r\n{\"content\":\"a\"}");
  EXPECT_EQ(requests[1],
            "GET /elsewhere HTTP/1.1\r\n" + host + userAgentLine + "Accept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(recorder.closedReports, 1);
}

TEST_F(TransportConnectionTest, AbortFailsTheRequestInFlightAtOnce) {
  Server server({[&](Peer& peer) {
    peer.takeRequest(); // and no reply
    peer.awaitEnd();
  }});
  auto connection = open(server.url("http"));
  ASSERT_TRUE(runUntilReady());
  uint64_t id = connection->send(post(server.url("http"), "{}"));
  runUntil(loop, [&] { return connection->bytesMoved() > 0; });
  connection->abort("no byte moved for the stall bound");
  EXPECT_TRUE(recorder.failures.empty()) << "reported from the loop, not from inside abort()";
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_EQ(recorder.failures[0].first, id);
  EXPECT_EQ(recorder.failures[0].second.reason, "no byte moved for the stall bound");
  EXPECT_FALSE(recorder.failures[0].second.nothingSent);
}

TEST_F(TransportConnectionTest, ReplyThatMustCloseEndsTheConnection) {
  Server server({[&](Peer& peer) {
    peer.takeRequest();
    peer.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    peer.awaitEnd();
  }});
  auto connection = open(server.url("http"));
  ASSERT_TRUE(runUntilReady());
  connection->send(post(server.url("http"), "{}"));
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ASSERT_EQ(recorder.responses.size(), 1u);
  EXPECT_EQ(recorder.responses[0].status, 200);
  EXPECT_TRUE(recorder.failures.empty());
  EXPECT_TRUE(connection->closed());
}

TEST_F(TransportConnectionTest, IdleConnectionClosedByTheServerOnlyEnds) {
  Server server({[&](Peer& peer) {
    peer.takeRequest();
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  }});
  auto connection = open(server.url("http"));
  ASSERT_TRUE(runUntilReady());
  connection->send(post(server.url("http"), "{}"));
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  EXPECT_EQ(recorder.responses.size(), 1u);
  EXPECT_TRUE(recorder.failures.empty());
  EXPECT_TRUE(connection->closed());
  EXPECT_FALSE(connection->canTakeRequest());
  EXPECT_EQ(connection->send(post(server.url("http"), "{}")), 0u);
}

TEST_F(TransportConnectionTest, ReplyBeforeTheWholeBodyWentOutEndsThePost) {
  // A body far larger than the socket buffers, answered after its head.
  const std::string body(8 << 20, 'x');
  Server server({[&](Peer& peer) {
    peer.takeThrough("\r\n\r\n");
    peer.write("HTTP/1.1 413 Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    peer.awaitEnd();
  }});
  auto connection = open(server.url("http"));
  ASSERT_TRUE(runUntilReady());
  connection->send(post(server.url("http"), body));
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ASSERT_EQ(recorder.responses.size(), 1u);
  EXPECT_EQ(recorder.responses[0].status, 413);
  EXPECT_TRUE(recorder.failures.empty());
}

// A kept connection that the server closes under the next request: the
// facts the resend rules weigh, told apart by whether a reply had begun.
TEST_F(TransportConnectionTest, ServerClosingUnderAKeptConnectionsRequest) {
  struct Case {
    const char* name;
    std::string sentBeforeClosing;
    bool replyByteReceived;
  };
  const Case cases[] = {
      {"before any reply byte", "", false},
      {"after part of a reply", "HTTP/1.1 200 O", true},
      {"after a head without its body", "HTTP/1.1 500 Oops\r\nContent-Length: 9\r\n\r\nabc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = Recorder();
    Server server({[&](Peer& peer) {
      peer.takeRequest();
      peer.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      peer.takeRequest();
      peer.write(c.sentBeforeClosing);
    }});
    auto connection = open(server.url("http"));
    ASSERT_TRUE(runUntilReady());
    connection->send(post(server.url("http"), "{}"));
    ASSERT_TRUE(runUntil(loop, [&] { return connection->canTakeRequest(); }));
    uint64_t second = connection->send(post(server.url("http"), "{}"));
    ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
    const bool headArrived = c.sentBeforeClosing.find("\r\n\r\n") != std::string::npos;
    if (headArrived) {
      // The post is over with its head; a body cut short only ends the
      // connection.
      EXPECT_EQ(recorder.responses.size(), 2u);
      EXPECT_TRUE(recorder.failures.empty());
      continue;
    }
    EXPECT_EQ(recorder.responses.size(), 1u);
    ASSERT_EQ(recorder.failures.size(), 1u);
    const RequestFailure& failure = recorder.failures[0].second;
    EXPECT_EQ(recorder.failures[0].first, second);
    EXPECT_EQ(failure.replyByteReceived, c.replyByteReceived);
    EXPECT_TRUE(failure.onKeptConnection);
    EXPECT_FALSE(failure.nothingSent);
    EXPECT_FALSE(failure.http2);
  }
}

TEST_F(TransportConnectionTest, FirstRequestOnAFreshConnectionIsNotOnAKeptOne) {
  Server server({[&](Peer& peer) { peer.takeRequest(); }});
  auto connection = open(server.url("http"));
  ASSERT_TRUE(runUntilReady());
  connection->send(post(server.url("http"), "{}"));
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_FALSE(recorder.failures[0].second.onKeptConnection);
  EXPECT_FALSE(recorder.failures[0].second.replyByteReceived);
}

TEST_F(TransportConnectionTest, CloseFailsTheRequestInFlight) {
  Server server({[&](Peer& peer) {
    peer.takeRequest();
    peer.awaitEnd();
  }});
  auto connection = open(server.url("http"));
  ASSERT_TRUE(runUntilReady());
  connection->send(post(server.url("http"), "{}"));
  ASSERT_TRUE(runUntil(loop, [&] { return connection->bytesMoved() > 0; }));
  connection->close();
  EXPECT_TRUE(connection->closing());
  EXPECT_TRUE(recorder.failures.empty()) << "reported from the loop, not from inside close()";
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_FALSE(recorder.failures[0].second.replyByteReceived);
}

// ---- Set-up failures -----------------------------------------------------------

TEST_F(TransportConnectionTest, RefusedPortFailsAsUnreachable) {
  BoundSocket probe; // not listening: connections to it are refused
  auto connection = open(probe.url());
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ::close(probe.fd);
  ASSERT_TRUE(recorder.setupFailure);
  EXPECT_EQ(recorder.setupFailure->kind, SetupFailureKind::Unreachable);
  EXPECT_FALSE(recorder.ready);
  EXPECT_EQ(recorder.closedReports, 1);
}

TEST_F(TransportConnectionTest, HostDroppingConnectionsTimesOutAtTheDeadline) {
  // A backlog of 0 taken up by connections never accepted: further SYNs
  // are dropped, so the connection hangs until the deadline.
  BoundSocket full;
  listen(full.fd, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&full.address), sizeof full.address);
  }
  auto connection = open(full.url(), "", TransportConnection::Clock::now() + 300ms);
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  for (int fd : fillers)
    ::close(fd);
  ::close(full.fd);
  ASSERT_TRUE(recorder.setupFailure);
  EXPECT_EQ(recorder.setupFailure->kind, SetupFailureKind::TimedOut);
}

TEST_F(TransportConnectionTest, SilentProxyTimesOutAtTheDeadline) {
  // The deadline covers the proxy's handshake as well as the connection.
  Server proxy({[](Peer& peer) { peer.awaitEnd(); }});
  auto connection =
      open("https://127.0.0.1:1/hook", "http://127.0.0.1:" + std::to_string(proxy.port()),
           TransportConnection::Clock::now() + 300ms);
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ASSERT_TRUE(recorder.setupFailure);
  EXPECT_EQ(recorder.setupFailure->kind, SetupFailureKind::TimedOut);
}

// Names go through the lookup: the proxy's when there is one, else the
// target's; a failed lookup is told apart from a host that cannot be reached.
TEST_F(TransportConnectionTest, LooksUpTheProxyOrTheTarget) {
  Server server({answerOnce(), answerOnce()});
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string proxy;
    std::string looked;
  };
  const Case cases[] = {
      {"http://hook.test:" + port + "/hook", "", "hook.test"},
      {"http://hook.test/hook", "http://proxy.test:" + port, "proxy.test"},
      {"http://unknown.test/hook", "", "unknown.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.proxy);
    std::vector<std::string> asked;
    NameLookup names(loop, [&asked](const std::string& host) {
      asked.push_back(host);
      LookupResult result;
      if (host == "unknown.test") {
        result.error = EAI_NONAME;
        result.failure = "Name or service not known";
        return result;
      }
      SocketAddress address;
      auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.length = sizeof(sockaddr_in);
      result.addresses.push_back(address);
      return result;
    });
    recorder = Recorder();
    TransportConnectionOptions options;
    options.proxy = c.proxy;
    TransportConnection connection(loop, names, *parseUrl(c.url),
                                   TransportConnection::Clock::now() + 30s, recorder, options);
    ASSERT_TRUE(runUntil(loop, [&] { return recorder.ready || recorder.closed; }));
    EXPECT_EQ(asked, std::vector<std::string>{c.looked});
    if (c.looked == "unknown.test") {
      ASSERT_TRUE(recorder.setupFailure);
      EXPECT_EQ(recorder.setupFailure->kind, SetupFailureKind::LookupFailed);
      continue;
    }
    EXPECT_TRUE(recorder.ready);
    connection.send(post(c.url, "{}"));
    EXPECT_TRUE(runUntil(loop, [&] { return !recorder.responses.empty(); }));
  }
}

TEST_F(TransportConnectionTest, UnusableProxyFailsBeforeConnecting) {
  auto connection = open("http://127.0.0.1:1/", "ftp://127.0.0.1:21");
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ASSERT_TRUE(recorder.setupFailure);
  EXPECT_EQ(recorder.setupFailure->kind, SetupFailureKind::BadProxy);
}

// ---- TLS -----------------------------------------------------------------------

TEST_F(TransportConnectionTest, Http1OverTlsWhenTheServerChoosesIt) {
  std::string request;
  Server server({[&](Peer& peer) {
                  request = peer.takeRequest();
                  peer.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                  peer.awaitEnd();
                }},
                serverContext({"http/1.1"}));
  auto connection = open(server.url("https"));
  ASSERT_TRUE(runUntilReady());
  EXPECT_FALSE(connection->multiplexed());
  connection->send(post(server.url("https"), "{}"));
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.responses.size() == 1; }));
  EXPECT_EQ(recorder.responses[0].status, 200);
  connection->close();
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  server.join();
  EXPECT_EQ(request.substr(0, 17), "POST /hook HTTP/1");
}

TEST_F(TransportConnectionTest, CertificateForAnotherHostFailsTheTlsHandshake) {
  Identity other = issue("pipehook test", "DNS:elsewhere.example", false, root);
  SSL_CTX* context = serverContext({});
  SSL_CTX_use_certificate(context, other.certificate.get());
  SSL_CTX_use_PrivateKey(context, other.key.get());
  Server wrong({[&](Peer&) {}}, context);
  auto connection = open(wrong.url("https"));
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ASSERT_TRUE(recorder.setupFailure);
  EXPECT_EQ(recorder.setupFailure->kind, SetupFailureKind::TlsFailed);
}

TEST_F(TransportConnectionTest, TlsHandshakeThatNeverEndsTimesOut) {
  // The server takes the connection and never says a word.
  Server silent({[](Peer& peer) { peer.awaitEnd(); }});
  TransportConnectionOptions options;
  options.tlsContext = clientContext;
  options.tlsHandshakeLimit = 200ms;
  TransportConnection connection(loop, lookup, *parseUrl(silent.url("https")),
                                 TransportConnection::Clock::now() + 30s, recorder, options);
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ASSERT_TRUE(recorder.setupFailure);
  EXPECT_EQ(recorder.setupFailure->kind, SetupFailureKind::TimedOut);
}

// ---- HTTP/2 ----------------------------------------------------------------------

TEST_F(TransportConnectionTest, Http2CarriesRequestsAtOnceAndReportsARefusedStream) {
  Http2Server h2(3, 7, [](int32_t, const std::string& path) {
    if (path == "/refused")
      return -static_cast<int>(NGHTTP2_REFUSED_STREAM);
    return path == "/moved" ? 303 : 200;
  });
  Server server({[&](Peer& peer) { h2.serve(peer); }}, serverContext({"h2", "http/1.1"}));
  auto connection = open(server.url("https"));
  ASSERT_TRUE(runUntilReady());
  EXPECT_TRUE(connection->multiplexed());
  EXPECT_TRUE(connection->proven()) << "the TLS handshake shows the server took it";
  uint64_t plain = connection->send(post(server.url("https", "/hook"), "{}"));
  uint64_t moved = connection->send(post(server.url("https", "/moved"), "{}"));
  ASSERT_TRUE(connection->canTakeRequest()) << "below the stream limit";
  uint64_t refused = connection->send(post(server.url("https", "/refused"), "{}"));
  ASSERT_NE(refused, 0u);
  EXPECT_EQ(connection->requestsInFlight(), 3u);
  ASSERT_TRUE(runUntil(loop, [&] {
    return recorder.responses.size() + recorder.failures.size() == 3;
  })) << "the server answers only once all three are in";
  ASSERT_EQ(recorder.responses.size(), 2u);
  std::map<uint64_t, int> statuses;
  for (const Recorder::Response& response : recorder.responses)
    statuses[response.id] = response.status;
  EXPECT_EQ(statuses, (std::map<uint64_t, int>{{plain, 200}, {moved, 303}}));
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_EQ(recorder.failures[0].first, refused);
  const RequestFailure& failure = recorder.failures[0].second;
  EXPECT_FALSE(failure.replyByteReceived);
  EXPECT_FALSE(failure.onKeptConnection);
  ASSERT_TRUE(failure.http2);
  EXPECT_EQ(failure.http2->outcome, Http2Outcome::Refused);
  EXPECT_EQ(failure.http2->errorCode, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(failure.http2->streamsBefore, 2u);
  EXPECT_EQ(connection->streamLimit(), 7u);
  ASSERT_TRUE(runUntil(loop, [&] { return connection->requestsInFlight() == 0; }));
  EXPECT_EQ(recorder.availableReports, 3) << "one as each stream closed";

  // A later request goes out on the same connection, now a kept one.
  uint64_t later = connection->send(post(server.url("https", "/refused"), "{}"));
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.failures.size() == 2; }));
  EXPECT_EQ(recorder.failures[1].first, later);
  EXPECT_TRUE(recorder.failures[1].second.onKeptConnection);
  EXPECT_EQ(recorder.failures[1].second.http2->streamsBefore, 3u);

  connection->close();
  EXPECT_FALSE(connection->canTakeRequest());
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  server.join();
  EXPECT_TRUE(h2.goawayReceived);
  EXPECT_EQ(h2.paths.size(), 4u);
}

TEST_F(TransportConnectionTest, Http2GoawayRefusesTheStreamsAboveItsLastId) {
  Http2Server h2(2, 100,
                 [](int32_t, const std::string& path) { return path == "/late" ? 0 : 200; });
  Server server({[&](Peer& peer) { h2.serve(peer); }}, serverContext({"h2"}));
  auto connection = open(server.url("https"));
  ASSERT_TRUE(runUntilReady());
  uint64_t first = connection->send(post(server.url("https", "/hook"), "{}"));
  uint64_t late = connection->send(post(server.url("https", "/late"), "{}"));
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }))
      << "the connection ends once the streams below the GOAWAY are done";
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_EQ(recorder.failures[0].first, late);
  ASSERT_EQ(recorder.responses.size(), 1u) << recorder.failures[0].second.reason;
  EXPECT_EQ(recorder.responses[0].id, first);
  const RequestFailure& failure = recorder.failures[0].second;
  ASSERT_TRUE(failure.http2);
  EXPECT_EQ(failure.http2->outcome, Http2Outcome::Refused);
  EXPECT_EQ(failure.http2->goawayLastStreamId, 1);
  EXPECT_FALSE(failure.replyByteReceived);
  EXPECT_TRUE(connection->closing());
  EXPECT_FALSE(connection->canTakeRequest());
}

// ---- Proxies ---------------------------------------------------------------------

// What a proxy saw of its client.
struct ProxyLog {
  std::string head; // the CONNECT or proxied request's head
  std::string socksGreeting;
  std::string socksAuth;
  std::string socksRequest;
};

Server::Handler connectProxy(ProxyLog& log, uint16_t targetPort, int status) {
  return [&log, targetPort, status](Peer& peer) {
    log.head = peer.takeThrough("\r\n\r\n");
    if (status != 200) {
      peer.write("HTTP/1.1 " + std::to_string(status) +
                 " No\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n");
      peer.awaitEnd();
      return;
    }
    peer.write("HTTP/1.1 200 Connection established\r\n\r\n");
    relay(peer, targetPort);
  };
}

TEST_F(TransportConnectionTest, HttpsThroughAConnectTunnel) {
  Server target({answerOnce()}, serverContext({"http/1.1"}));
  ProxyLog log;
  Server proxy({connectProxy(log, target.port(), 200)});
  EXPECT_EQ(
      postOnce(target.url("https"), "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port())),
      200);
  proxy.join();
  const std::string hostPort = "127.0.0.1:" + std::to_string(target.port());
  EXPECT_EQ(log.head, "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort +
                          "\r\nProxy-Authorization: Basic " + base64("user:p@ss") + "\r\n" +
                          userAgentLine + "\r\n");
}

TEST_F(TransportConnectionTest, ProxyRefusingTheTunnelFailsTheSetUp) {
  for (int status : {407, 403}) {
    SCOPED_TRACE(status);
    recorder = Recorder();
    ProxyLog log;
    Server proxy({connectProxy(log, 0, status)});
    auto connection =
        open("https://127.0.0.1:1/hook", "http://127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
    ASSERT_TRUE(recorder.setupFailure);
    EXPECT_EQ(recorder.setupFailure->kind, SetupFailureKind::ProxyRefused);
    EXPECT_NE(recorder.setupFailure->reason.find(std::to_string(status)), std::string::npos)
        << recorder.setupFailure->reason;
  }
}

TEST_F(TransportConnectionTest, HttpThroughAnHttpProxyGoesInAbsoluteForm) {
  std::string request;
  Server proxy({answerOnce(&request)});
  const std::string target = "http://hook.test:8080/hook";
  EXPECT_EQ(postOnce(target, "http://u:pw@127.0.0.1:" + std::to_string(proxy.port())), 200);
  proxy.join();
  EXPECT_EQ(request.substr(0, request.find(userAgentLine)),
            "POST http://hook.test:8080/hook HTTP/1.1\r\nHost: hook.test:8080\r\n"
            "Proxy-Authorization: Basic " +
                base64("u:pw") + "\r\n");
}

// Through an https:// proxy: TLS to the proxy, then for an https target a
// CONNECT tunnel inside it carrying TLS to the target, or for an http target
// the request itself in absolute form.
TEST_F(TransportConnectionTest, ThroughAnHttpsProxy) {
  for (const std::string scheme : {"https", "http"}) {
    SCOPED_TRACE(scheme);
    std::string targetRequest;
    Server target({answerOnce(&targetRequest)},
                  scheme == "https" ? serverContext({"http/1.1"}) : nullptr);
    ProxyLog log;
    Server proxy(
        {scheme == "https" ? connectProxy(log, target.port(), 200) : answerOnce(&log.head)},
        serverContext({"http/1.1"}));
    EXPECT_EQ(postOnce(target.url(scheme), "https://127.0.0.1:" + std::to_string(proxy.port())),
              200);
    proxy.join();
    const std::string hostPort = "127.0.0.1:" + std::to_string(target.port());
    if (scheme == "https") {
      target.join();
      EXPECT_EQ(log.head.substr(0, log.head.find("\r\n")), "CONNECT " + hostPort + " HTTP/1.1");
      EXPECT_EQ(targetRequest.substr(0, 16), "POST /hook HTTP/");
    } else {
      EXPECT_EQ(log.head.substr(0, log.head.find("\r\n")),
                "POST http://" + hostPort + "/hook HTTP/1.1");
    }
  }
}

Server::Handler socksProxy(ProxyLog& log, uint16_t targetPort, bool wantsCredentials) {
  return [&log, targetPort, wantsCredentials](Peer& peer) {
    log.socksGreeting = peer.take(2);
    if (log.socksGreeting.size() < 2)
      return;
    log.socksGreeting += peer.take(static_cast<uint8_t>(log.socksGreeting[1]));
    if (wantsCredentials) {
      peer.write(std::string("\x05\x02", 2));
      std::string auth = peer.take(2);
      auth += peer.take(static_cast<uint8_t>(auth[1]));
      std::string passwordLength = peer.take(1);
      auth += passwordLength + peer.take(static_cast<uint8_t>(passwordLength[0]));
      log.socksAuth = auth;
      peer.write(std::string("\x01\x00", 2));
    } else {
      peer.write(std::string("\x05\x00", 2));
    }
    std::string request = peer.take(4);
    if (request.size() < 4)
      return;
    const char kind = request[3];
    if (kind == 1)
      request += peer.take(4 + 2);
    else if (kind == 4)
      request += peer.take(16 + 2);
    else {
      std::string length = peer.take(1);
      request += length + peer.take(static_cast<uint8_t>(length[0]) + 2u);
    }
    log.socksRequest = request;
    peer.write(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    relay(peer, targetPort);
  };
}

TEST_F(TransportConnectionTest, HttpThroughSocks5WithAndWithoutCredentials) {
  struct Case {
    const char* name;
    std::string userinfo;
    std::string greeting;
    std::string auth;
  };
  const Case cases[] = {
      {"no credentials", "", std::string("\x05\x01\x00", 3), ""},
      {"credentials", "alice:s3cret@", std::string("\x05\x02\x00\x02", 4),
       std::string("\x01\x05"
                   "alice\x06"
                   "s3cret")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request;
    Server target({answerOnce(&request)});
    ProxyLog log;
    Server proxy({socksProxy(log, target.port(), !c.auth.empty())});
    EXPECT_EQ(postOnce(target.url("http"),
                       "socks5h://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.port())),
              200);
    proxy.join();
    target.join();
    EXPECT_EQ(log.socksGreeting, c.greeting);
    EXPECT_EQ(log.socksAuth, c.auth);
    const uint16_t port = target.port();
    const std::string portBytes = {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    EXPECT_EQ(log.socksRequest, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + portBytes);
    EXPECT_EQ(request.substr(0, 16), "POST /hook HTTP/") << "origin form through a tunnel";
  }
}

TEST_F(TransportConnectionTest, Socks5ErrorReplyIsAProxyRefusal) {
  ProxyLog log;
  Server proxy({[&](Peer& peer) {
    peer.take(3);
    peer.write(std::string("\x05\x00", 2));
    peer.take(10);
    peer.write(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)); // refused
    peer.awaitEnd();
  }});
  auto connection =
      open("http://127.0.0.1:1/hook", "socks5h://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(runUntil(loop, [&] { return recorder.closed; }));
  ASSERT_TRUE(recorder.setupFailure);
  EXPECT_EQ(recorder.setupFailure->kind, SetupFailureKind::ProxyRefused);
}

} // namespace
