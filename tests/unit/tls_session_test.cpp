/*
 * Runs TlsSession clients against an OpenSSL server in the same process, with strings carrying the
 * ciphertext instead of sockets. A Carry takes what the client has to send, feeds it to the server
 * and brings the answer back; shake() alternates it with the client's handshake steps, after which
 * tests exchange plaintext and look at how each end closes. Certificates, trust store and client
 * context are made once per suite and shared, while sessions and servers belong to one case. Bytes
 * move only when a test moves them, so the tests decide where a record is cut and when a
 * connection ends.
 */
#include "tls_session.h"

#include "test_certificates.h"
#include "trust_roots.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pipehook {

// Names for the outcomes in failure messages.
void PrintTo(HandshakeStatus status, std::ostream* out) {
  // Indexed by the enumerator's value, so the names must stay in the enumerators' order: the value
  // 1 prints as WantIO. An added enumerator needs its name here, or the index runs past the array.
  const char* const names[] = {"Done", "WantIO", "Failed"};
  *out << names[static_cast<int>(status)];
}
void PrintTo(ReadStatus status, std::ostream* out) {
  const char* const names[] = {"Data", "WantIO", "ClosedCleanly", "ClosedUncleanly"};
  *out << names[static_cast<int>(status)];
}
void PrintTo(AlpnProtocol protocol, std::ostream* out) {
  const char* const names[] = {"None", "Http2", "Http1"};
  *out << names[static_cast<int>(protocol)];
}

namespace {

// X509_STORE is reference-counted: this drops one reference, and the store goes when the last
// holder lets go.
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Takes ownership of the raw pointer that trustStoreOf() returns. The list may be empty, which
// gives a client that trusts nobody.
StorePtr storeOf(const std::vector<const Identity*>& roots) {
  return StorePtr(trustStoreOf(roots));
}

// The server end of a connection: an OpenSSL server session over memory
// buffers, which carries on its handshake whenever it is fed.
class TestServer {
public:
  struct Settings {
    std::vector<std::string> alpn = {"h2", "http/1.1"}; // its preference; empty: no ALPN
    // For OpenSSL 0 means no bound of our own: the lowest or highest version the library is set up
    // to allow. Equal non-zero values pin one version.
    int minVersion = 0;
    int maxVersion = 0;
  };

  // The context takes its own references to the certificate and key, and the ALPN list is copied,
  // so a temporary Settings will do.
  TestServer(const Identity& identity, const Settings& settings) : alpn_(settings.alpn) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, identity.certificate.get());
    SSL_CTX_use_PrivateKey(context_, identity.key.get());
    SSL_CTX_set_min_proto_version(context_, settings.minVersion);
    SSL_CTX_set_max_proto_version(context_, settings.maxVersion);
    // Without the callback the server ignores the client's ALPN extension: it answers with no
    // protocol, and offered() stays empty though the client did send a list. The callback is given
    // this object's address, so the server must stay where it was built.
    if (!alpn_.empty())
      SSL_CTX_set_alpn_select_cb(context_, chooseProtocol, this);
    ssl_ = SSL_new(context_);
    incoming_ = BIO_new(BIO_s_mem());
    outgoing_ = BIO_new(BIO_s_mem());
    // An empty buffer then means "nothing yet, try again". A value of 0 would tell OpenSSL that
    // the connection had ended, and the handshake would fail between two feeds.
    BIO_set_mem_eof_return(incoming_, -1);
    // From here on the session owns both buffers; they are still used directly through incoming_
    // and outgoing_, but must not be freed separately.
    SSL_set_bio(ssl_, incoming_, outgoing_);
    SSL_set_accept_state(ssl_);
  }
  // SSL_free also frees the two buffers. The error queue belongs to the thread, not to the
  // session, so what a refused handshake left there would otherwise be seen by the next
  // SSL_get_error of another session.
  ~TestServer() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ERR_clear_error();
  }

  // Takes one handshake step per call until the handshake is done; later bytes just wait in the
  // buffer for read(). A step that needs more input and one that failed look the same here: done_
  // stays false. Whatever the step produced, an alert included, waits for take().
  void feed(const std::string& bytes) {
    BIO_write(incoming_, bytes.data(), static_cast<int>(bytes.size()));
    if (!done_ && SSL_do_handshake(ssl_) == 1)
      done_ = true;
  }
  // Empties the outgoing buffer; the result is an empty string when the server has nothing to
  // send.
  std::string take() {
    std::string bytes(BIO_ctrl_pending(outgoing_), '\0');
    BIO_read(outgoing_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  // A failed ASSERT returns from this function only, and the calling test goes on. The records
  // wait in the outgoing buffer until take() is called.
  void write(const std::string& plain) {
    size_t written = 0;
    ASSERT_EQ(SSL_write_ex(ssl_, plain.data(), plain.size(), &written), 1);
  }
  // All the plaintext that has come so far; notes a close_notify.
  std::string read() {
    std::string plain;
    char buffer[4096];
    size_t count = 0;
    // SSL_read_ex returns 0 once no whole record is left, which is the normal way out of the loop
    // and the reason why 0 is passed to SSL_get_error below. ZERO_RETURN there means that a
    // close_notify came; once noted it stays noted.
    while (SSL_read_ex(ssl_, buffer, sizeof buffer, &count) == 1)
      plain.append(buffer, count);
    closedByClient_ = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN || closedByClient_;
    ERR_clear_error();
    return plain;
  }
  // Only queues the alert: the client learns of it after take() and feedCiphertext().
  void closeNotify() { SSL_shutdown(ssl_); }

  bool handshakeDone() const { return done_; }
  // Brought up to date by read() alone, so read first and ask afterwards.
  bool closedByClient() const { return closedByClient_; }
  // The SNI that arrived; nothing when none did.
  std::optional<std::string> serverName() const {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
  }
  // The protocols the client offered, comma-separated.
  const std::string& offered() const { return offered_; }

private:
  // The offer is a run of names, each after a byte with its length. For h2 and http/1.1 that is
  // 1+2 and 1+8 bytes, so `at` goes 0, 3 and stops at 12. The first loop records the whole offer,
  // before any choice can return early.
  static int chooseProtocol(SSL*, const unsigned char** chosen, unsigned char* chosenLength,
                            const unsigned char* offer, unsigned offerLength, void* self) {
    auto* server = static_cast<TestServer*>(self);
    for (unsigned at = 0; at < offerLength; at += 1 + offer[at])
      server->offered_ += (at > 0 ? "," : "") +
                          std::string(reinterpret_cast<const char*>(offer + at + 1), offer[at]);
    // The server's list is the outer loop, so its preference wins over the client's order: with
    // http/1.1 first here, an offer of h2,http/1.1 gives http/1.1.
    for (const std::string& wanted : server->alpn_) {
      for (unsigned at = 0; at < offerLength; at += 1 + offer[at]) {
        if (std::string(reinterpret_cast<const char*>(offer + at + 1), offer[at]) == wanted) {
          *chosen = offer + at + 1;
          *chosenLength = offer[at];
          // The chosen name may point into the client's offer, so nothing has to be allocated or
          // kept.
          return SSL_TLSEXT_ERR_OK;
        }
      }
    }
    // No common protocol is no error: the handshake goes on without ALPN, and the client ends up
    // with AlpnProtocol::None.
    return SSL_TLSEXT_ERR_NOACK;
  }

  std::vector<std::string> alpn_;
  std::string offered_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr;
  BIO* outgoing_ = nullptr;
  bool done_ = false;
  bool closedByClient_ = false;
};

// Moves whatever each end has to send over to the other.
using Carry = std::function<void()>;

// Holds both ends by reference, so they must outlive the link. The client's bytes go first, which
// lets one call bring back the server's answer to them.
Carry directLink(TlsSession& client, TestServer& server) {
  return [&client, &server] {
    server.feed(client.takeCiphertext());
    client.feedCiphertext(server.take());
  };
}

// Runs the client's handshake to its end, bounded in rounds.
HandshakeStatus shake(TlsSession& client, const Carry& carry) {
  // The carry comes before the status is looked at, because the last step also leaves bytes to
  // deliver: the client's Finished, without which the server never completes, or the alert of a
  // refusal. In a plain TLS 1.3 exchange round one sends the hello and fetches the server's
  // flight, and round two ends with Done.
  for (int round = 0; round < 10; ++round) {
    HandshakeStatus status = client.handshake();
    carry();
    if (status != HandshakeStatus::WantIO)
      return status;
  }
  // A handshake that gets nowhere shows up as a wrong status in the caller's check instead of
  // hanging the test.
  return HandshakeStatus::WantIO;
}

// Reads all the plaintext the client can read now; `last` gets the status
// that ended the reading.
std::string readAvailable(TlsSession& client, ReadStatus* last = nullptr) {
  std::string plain;
  // Smaller than a full TLS record, which holds up to 16384 bytes, so one record may take several
  // reads.
  char buffer[1000];
  for (;;) {
    PlainRead read = client.readPlain(buffer);
    if (read.status != ReadStatus::Data) {
      if (last != nullptr)
        *last = read.status;
      return plain;
    }
    plain.append(buffer, read.count);
  }
}

// TlsSessionVerification is an alias of this class but counts as a suite of its own, so the setup
// and teardown run once for each of the two names and must work when repeated. Tests share the
// static objects and should leave them unchanged.
class TlsSessionSuite : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // Each certificate by its name here: common name, alternative names,
    // issuer (none for a root, which is a CA).
    struct Made {
      const char* name;
      const char* commonName;
      const char* altNames;
      const char* issuer;
    };
    // Issuers must come before what they issue: ids.at() throws for a root that is not made yet.
    const Made made[] = {
        {"Test Root", "Test Root", "", nullptr},
        {"Other Root", "Other Root", "", nullptr},
        {"ip and name", "pipehook test", "IP:127.0.0.1,DNS:localhost", "Test Root"},
        {"ipv6", "pipehook test", "IP:::1", "Test Root"},
        {"name only", "127.0.0.1", "DNS:localhost", "Test Root"},
        {"address as name", "pipehook test", "DNS:127.0.0.1", "Test Root"},
        {"common name only", "localhost", "", "Test Root"},
        {"other host", "localhost", "DNS:elsewhere.example", "Test Root"},
        {"wildcard", "pipehook test", "DNS:*.example.test", "Test Root"},
        {"partial wildcard", "pipehook test", "DNS:a*.example.test", "Test Root"},
        {"proxy", "pipehook test", "DNS:proxy.test", "Test Root"},
        {"hook", "pipehook test", "DNS:hook.test", "Test Root"},
        {"by other root", "pipehook test", "DNS:localhost", "Other Root"},
    };
    // A map leaves its elements in place as it grows, so the issuer's address passed to issue()
    // stays good while entries are added.
    auto& ids = *new std::map<std::string, Identity>();
    for (const Made& m : made)
      ids[m.name] = issue(m.commonName, m.altNames, m.issuer == nullptr,
                          m.issuer != nullptr ? &ids.at(m.issuer) : nullptr);
    // An intermediate CA, and a leaf it issued.
    ids["Test Intermediate"] = issue("Test Intermediate", "", true, &ids.at("Test Root"));
    // The test server presents this leaf alone, without the intermediate, so a client can accept
    // it only if it has the intermediate from its own store.
    ids["from intermediate"] =
        issue("pipehook test", "DNS:localhost", false, &ids.at("Test Intermediate"));
    identities = &ids;
    // The statics are raw pointers, so ownership is released to them here and given up in
    // TearDownTestSuite.
    testRoots = storeOf({&ids.at("Test Root")}).release();
    testContext = newTlsClientContext(testRoots).release();
  }
  static void TearDownTestSuite() {
    SSL_CTX_free(testContext);
    X509_STORE_free(testRoots);
    delete identities;
  }
  // at() throws on a mistyped name, where operator[] would quietly add an empty identity.
  static const Identity& id(const std::string& name) { return identities->at(name); }

  static std::map<std::string, Identity>* identities;
  static X509_STORE* testRoots; // "Test Root" alone
  static SSL_CTX* testContext; // trusting testRoots
};

std::map<std::string, Identity>* TlsSessionSuite::identities = nullptr;
X509_STORE* TlsSessionSuite::testRoots = nullptr;
SSL_CTX* TlsSessionSuite::testContext = nullptr;

using TlsSessionVerification = TlsSessionSuite;

TEST_F(TlsSessionVerification, CaseTable) {
  struct Case {
    const char* server; // the certificate it presents
    std::vector<const char*> roots;
    const char* host;
    bool accepted;
    std::optional<std::string> serverName; // the SNI the server is to see
  };
  const std::vector<const char*> testRoot = {"Test Root"};
  const std::optional<std::string> none;
  // The expected server names also show how the host is treated: "localhost." is sent as
  // "localhost", "API.Example.Test" keeps its capitals, and an address, bracketed or not, sends
  // none.
  const Case cases[] = {
      {"ip and name", testRoot, "localhost", true, "localhost"},
      {"ip and name", {"Other Root", "Test Root"}, "localhost", true, "localhost"},
      // An address is checked as one, and sent as no server name.
      {"ip and name", testRoot, "127.0.0.1", true, none},
      {"ipv6", testRoot, "[::1]", true, none},
      {"ipv6", testRoot, "::1", true, none},
      {"ip and name", testRoot, "localhost.", true, "localhost"},
      // Only an alternative name of the right kind counts.
      {"name only", testRoot, "127.0.0.1", false, none},
      {"address as name", testRoot, "127.0.0.1", false, none},
      {"common name only", testRoot, "localhost", false, "localhost"},
      {"other host", testRoot, "localhost", false, "localhost"},
      {"ip and name", testRoot, "elsewhere.example", false, "elsewhere.example"},
      // A wildcard stands for one whole leftmost label.
      {"wildcard", testRoot, "api.example.test", true, "api.example.test"},
      {"wildcard", testRoot, "API.Example.Test", true, "API.Example.Test"},
      {"wildcard", testRoot, "example.test", false, "example.test"},
      {"wildcard", testRoot, "a.b.example.test", false, "a.b.example.test"},
      {"partial wildcard", testRoot, "ab.example.test", false, "ab.example.test"},
      // The chain must end at a root we trust; any certificate read is one.
      {"by other root", testRoot, "localhost", false, "localhost"},
      {"ip and name", {}, "localhost", false, "localhost"},
      {"from intermediate", {"Test Intermediate"}, "localhost", true, "localhost"},
  };
  for (const Case& c : cases) {
    std::vector<const Identity*> roots;
    for (const char* root : c.roots)
      roots.push_back(&id(root));
    StorePtr store = storeOf(roots);
    TlsContextPtr context = newTlsClientContext(store.get());
    // A store without roots still makes a context; that case has to fail in the handshake, not
    // here.
    ASSERT_NE(context, nullptr);
    TlsSession client(context.get(), c.host, AlpnOffer::Http2AndHttp1);
    TestServer server(id(c.server), {});
    const std::string what = std::string(c.server) + " at " + c.host;

    HandshakeStatus status = shake(client, directLink(client, server));
    // Checked for refused servers too: the name travels in the client's hello, before any
    // certificate is judged.
    EXPECT_EQ(server.serverName(), c.serverName) << what;
    if (c.accepted) {
      ASSERT_EQ(status, HandshakeStatus::Done) << what << ": " << client.failure();
      EXPECT_TRUE(server.handshakeDone()) << what;
      EXPECT_EQ(client.writePlain("hello"), 5u) << what;
      server.feed(client.takeCiphertext());
      EXPECT_EQ(server.read(), "hello") << what;
    } else {
      EXPECT_EQ(status, HandshakeStatus::Failed) << what;
      // The word keeps a handshake that broke for some other reason from passing as a refused
      // certificate.
      EXPECT_NE(client.failure().find("certificate"), std::string::npos)
          << what << ": " << client.failure();
      EXPECT_FALSE(server.handshakeDone()) << what;
      // Nothing is written to a server that was refused.
      EXPECT_EQ(client.writePlain("hello"), 0u) << what;
      EXPECT_EQ(server.read(), "") << what;
    }
  }
}

TEST_F(TlsSessionSuite, UnusableHostFailsBeforeSendingAnything) {
  // Brackets are for IPv6 addresses only, so a name or an IPv4 address inside them is unusable,
  // and "." is nothing but the closing dot.
  for (const char* host : {"", ".", "[]", "[localhost]", "[127.0.0.1]"}) {
    TlsSession client(testContext, host, AlpnOffer::Http2AndHttp1);
    EXPECT_EQ(client.handshake(), HandshakeStatus::Failed) << host;
    EXPECT_NE(client.failure(), "") << host;
    EXPECT_EQ(client.takeCiphertext(), "") << host;
  }
  // A missing context surfaces as a failed handshake, so the constructor can be called without
  // checking first.
  TlsSession noContext(nullptr, "localhost", AlpnOffer::Http2AndHttp1);
  EXPECT_EQ(noContext.handshake(), HandshakeStatus::Failed);
  EXPECT_EQ(noContext.takeCiphertext(), "");
}

TEST_F(TlsSessionSuite, AlpnTable) {
  struct Case {
    AlpnOffer offer;
    std::vector<std::string> serverPrefers;
    std::string offered; // as the server saw it
    AlpnProtocol expected;
  };
  // The server's preference decides between two common protocols. In the fourth row the server
  // does no ALPN, hence the empty offer; in the last it does, but shares no protocol with the
  // client, and the handshake still succeeds.
  const Case cases[] = {
      {AlpnOffer::Http2AndHttp1, {"h2", "http/1.1"}, "h2,http/1.1", AlpnProtocol::Http2},
      {AlpnOffer::Http2AndHttp1, {"http/1.1", "h2"}, "h2,http/1.1", AlpnProtocol::Http1},
      {AlpnOffer::Http2AndHttp1, {"http/1.1"}, "h2,http/1.1", AlpnProtocol::Http1},
      {AlpnOffer::Http2AndHttp1, {}, "", AlpnProtocol::None},
      {AlpnOffer::Http1Only, {"h2", "http/1.1"}, "http/1.1", AlpnProtocol::Http1},
      {AlpnOffer::Http1Only, {"h2"}, "http/1.1", AlpnProtocol::None},
  };
  for (const Case& c : cases) {
    TlsSession client(testContext, "localhost", c.offer);
    TestServer server(id("ip and name"), {.alpn = c.serverPrefers});
    const std::string what = "server prefers " + testing::PrintToString(c.serverPrefers);
    ASSERT_EQ(shake(client, directLink(client, server)), HandshakeStatus::Done)
        << what << ": " << client.failure();
    EXPECT_EQ(server.offered(), c.offered) << what;
    EXPECT_EQ(client.alpn(), c.expected) << what;
  }
}

// Both directions, at each version the server allows alone, with the
// server's records fed to the client a byte at a time: a record arrives in
// as many pieces as the network likes.
TEST_F(TlsSessionSuite, VersionsAndRecordsInTinyPieces) {
  struct Case {
    int version;
    const char* name;
  };
  const Case cases[] = {{TLS1_2_VERSION, "TLS 1.2"}, {TLS1_3_VERSION, "TLS 1.3"}};
  std::string reply;
  // Just over 40000 bytes make three records at 16384 bytes of plaintext each at most, so the
  // byte-wise feeding below crosses record boundaries.
  for (int i = 0; reply.size() < 40000; ++i)
    reply += "line " + std::to_string(i) + "\n"; // several records' worth
  for (const Case& c : cases) {
    TlsSession client(testContext, "localhost", AlpnOffer::Http2AndHttp1);
    TestServer server(id("ip and name"), {.minVersion = c.version, .maxVersion = c.version});
    EXPECT_EQ(client.tlsVersion(), 0) << c.name;
    ASSERT_EQ(shake(client, directLink(client, server)), HandshakeStatus::Done)
        << c.name << ": " << client.failure();
    EXPECT_EQ(client.tlsVersion(), c.version) << c.name;

    // What came after the handshake (TLS 1.3's session tickets) is no reply.
    ReadStatus status = ReadStatus::Data;
    EXPECT_EQ(readAvailable(client, &status), "") << c.name;
    EXPECT_EQ(status, ReadStatus::WantIO) << c.name;
    // Tickets are handshake messages: they bring ciphertext to read but must not count as
    // application data.
    EXPECT_FALSE(client.applicationDataArrived()) << c.name;

    ASSERT_EQ(client.writePlain("request"), 7u) << c.name;
    server.feed(client.takeCiphertext());
    EXPECT_EQ(server.read(), "request") << c.name;

    server.write(reply);
    const std::string records = server.take();
    std::string received;
    // A record's plaintext can come out only with its last byte, once it can be authenticated;
    // after every other byte the client must ask for more and neither fail nor return a part. The
    // ASSERT stops at the first wrong status, rather than reporting one for each of over 40000
    // bytes.
    for (char byte : records) {
      client.feedCiphertext(std::string(1, byte));
      received += readAvailable(client, &status);
      ASSERT_EQ(status, ReadStatus::WantIO) << c.name;
    }
    EXPECT_EQ(received, reply) << c.name;
    EXPECT_TRUE(client.applicationDataArrived()) << c.name;
  }
}

// How a reply ends: with the server's close_notify, or with the connection
// alone, which may have cut it short.
TEST_F(TlsSessionSuite, EndOfReplyTable) {
  struct Case {
    const char* what;
    bool closeNotify;
    bool wholeRecord; // the reply's record arrives whole before the end
    std::string expectedPlain;
    ReadStatus expected;
  };
  const Case cases[] = {
      {"close_notify", true, true, "reply", ReadStatus::ClosedCleanly},
      {"end without close_notify", false, true, "reply", ReadStatus::ClosedUncleanly},
      {"end within a record", false, false, "", ReadStatus::ClosedUncleanly},
  };
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (version == TLS1_2_VERSION ? " 1.2" : " 1.3");
      TlsSession client(testContext, "localhost", AlpnOffer::Http2AndHttp1);
      TestServer server(id("ip and name"), {.minVersion = version, .maxVersion = version});
      ASSERT_EQ(shake(client, directLink(client, server)), HandshakeStatus::Done) << what;
      readAvailable(client); // TLS 1.3's session tickets
      server.write("reply");
      std::string records = server.take();
      // One missing byte is enough: the record cannot be authenticated, so none of "reply" may
      // come out.
      if (!c.wholeRecord)
        records.pop_back();
      client.feedCiphertext(records);
      if (c.closeNotify) {
        server.closeNotify();
        client.feedCiphertext(server.take());
      }
      ReadStatus status = ReadStatus::Data;
      std::string plain = readAvailable(client, &status);
      if (!c.closeNotify) {
        // Until the connection ends, a reply cut short is one still coming.
        EXPECT_EQ(status, ReadStatus::WantIO) << what;
        client.feedEndOfCiphertext();
        plain += readAvailable(client, &status);
      }
      EXPECT_EQ(plain, c.expectedPlain) << what;
      EXPECT_EQ(status, c.expected) << what;
      // The end is lasting: a second read repeats the status and yields no plaintext again.
      EXPECT_EQ(readAvailable(client, &status), "") << what;
      EXPECT_EQ(status, c.expected) << what << ", read again";
      // A failure text goes with the unclean end only, so an empty one tells that the reply was
      // complete.
      EXPECT_EQ(client.failure().empty(), c.expected == ReadStatus::ClosedCleanly)
          << what << ": " << client.failure();
    }
  }
}

TEST_F(TlsSessionSuite, HandshakeEndsWithoutAServer) {
  struct Case {
    const char* what;
    std::string answer; // what comes back for the client's hello
  };
  // Either nothing arrives before the end, or bytes that are no TLS record; both must end in a
  // failure and not in waiting.
  const Case cases[] = {
      {"the connection ends", ""},
      {"a plain HTTP server answers", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    TlsSession client(testContext, "localhost", AlpnOffer::Http2AndHttp1);
    ASSERT_EQ(client.handshake(), HandshakeStatus::WantIO) << c.what;
    EXPECT_FALSE(client.handshakeDone()) << c.what;
    EXPECT_NE(client.takeCiphertext(), "") << c.what; // the hello
    // Nothing is sent before the handshake is done.
    EXPECT_EQ(client.writePlain("early"), 0u) << c.what;
    // The hello was taken above, so zero shows that the early write left nothing queued to go out
    // later.
    EXPECT_EQ(client.pendingCiphertext(), 0u) << c.what;
    client.feedCiphertext(c.answer);
    client.feedEndOfCiphertext();
    EXPECT_EQ(client.handshake(), HandshakeStatus::Failed) << c.what;
    EXPECT_NE(client.failure(), "") << c.what;
    // An empty buffer has no room for plaintext, so this asks for the status alone; it must be the
    // end even though the handshake never finished.
    EXPECT_EQ(client.readPlain(std::span<char>()).status, ReadStatus::ClosedUncleanly) << c.what;
  }
}

TEST_F(TlsSessionSuite, LargeWriteAndClientCloseNotify) {
  TlsSession client(testContext, "localhost", AlpnOffer::Http2AndHttp1);
  TestServer server(id("ip and name"), {});
  ASSERT_EQ(shake(client, directLink(client, server)), HandshakeStatus::Done);
  // Needs seven records, six full ones of 16384 bytes and one of 1696, yet a single writePlain
  // must take it all.
  const std::string body(100000, 'b');
  ASSERT_EQ(client.writePlain(body), body.size());
  // The close_notify is queued behind the body, so the server still gets every byte. Only the
  // sending side ends here, and later writes take nothing.
  client.shutdown();
  EXPECT_EQ(client.writePlain("more"), 0u);
  server.feed(client.takeCiphertext());
  EXPECT_EQ(server.read(), body);
  EXPECT_TRUE(server.closedByClient());
}

// TLS to the webhook inside TLS to an HTTPS proxy: the inner session's
// records are the outer session's plaintext, which the proxy passes on.
TEST_F(TlsSessionSuite, TlsInsideTls) {
  TlsSession outer(testContext, "proxy.test", AlpnOffer::Http1Only);
  TlsSession inner(testContext, "hook.test", AlpnOffer::Http2AndHttp1);
  TestServer proxy(id("proxy"), {});
  TestServer hook(id("hook"), {});
  // The outer handshake must be done first: until then writePlain takes no bytes, and the tunnel
  // could not carry the inner hello.
  ASSERT_EQ(shake(outer, directLink(outer, proxy)), HandshakeStatus::Done) << outer.failure();
  readAvailable(outer); // TLS 1.3's session tickets
  // One call is a full round trip: inner records are encrypted by the outer session, decrypted by
  // the proxy and fed to the hook, and the hook's answer returns the same way. A failed ASSERT
  // leaves only this lambda.
  Carry throughTunnel = [&] {
    const std::string fromInner = inner.takeCiphertext();
    ASSERT_EQ(outer.writePlain(fromInner), fromInner.size());
    proxy.feed(outer.takeCiphertext());
    hook.feed(proxy.read());
    std::string fromHook = hook.take();
    if (!fromHook.empty())
      proxy.write(fromHook);
    outer.feedCiphertext(proxy.take());
    inner.feedCiphertext(readAvailable(outer));
  };
  ASSERT_EQ(shake(inner, throughTunnel), HandshakeStatus::Done) << inner.failure();
  EXPECT_EQ(proxy.serverName(), "proxy.test");
  EXPECT_EQ(hook.serverName(), "hook.test");
  EXPECT_EQ(outer.alpn(), AlpnProtocol::Http1);
  EXPECT_EQ(inner.alpn(), AlpnProtocol::Http2);

  ASSERT_EQ(inner.writePlain("ping"), 4u);
  // This round takes "ping" to the hook; "pong" is written after it and so needs a round of its
  // own.
  throughTunnel();
  EXPECT_EQ(hook.read(), "ping");
  hook.write("pong");
  throughTunnel();
  EXPECT_EQ(readAvailable(inner), "pong");
  EXPECT_TRUE(inner.applicationDataArrived());
}

// The process's own context trusts the process's roots, among which no root
// made here can be.
TEST_F(TlsSessionSuite, SharedContextOffersVersionsAsTheLibraryAllowsAndLogsNoKeys) {
  SSL_CTX* shared = sharedTlsClientContext();
  ASSERT_NE(shared, nullptr);
  // One context serves the whole process, so the test does not free it.
  EXPECT_EQ(sharedTlsClientContext(), shared);
  // A bare context shows the library's own security level, which differs between systems and so is
  // compared rather than written down.
  SSL_CTX* platform = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(shared), TLS1_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(shared), 0); // the newest
  // Neither lowered (TLS 1.0 at any price) nor raised.
  EXPECT_EQ(SSL_CTX_get_security_level(shared), SSL_CTX_get_security_level(platform));
  SSL_CTX_free(platform);
  EXPECT_EQ(SSL_CTX_get_verify_mode(shared), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_keylog_callback(shared), nullptr);
  EXPECT_EQ(newTlsClientContext(nullptr), nullptr);

  // The server's certificate comes from Test Root, which the shared context does not trust; this
  // proves by a handshake that verification is really on.
  TlsSession client(shared, "localhost", AlpnOffer::Http2AndHttp1);
  TestServer server(id("ip and name"), {});
  EXPECT_EQ(shake(client, directLink(client, server)), HandshakeStatus::Failed);
  EXPECT_NE(client.failure().find("certificate"), std::string::npos) << client.failure();
}

TEST_F(TlsSessionSuite, KeyLogFileIsIgnored) {
  const std::string keyLog = testing::TempDir() + "tls_session_keys.log";
  // A file left by an earlier run would make the last check fail.
  std::remove(keyLog.c_str());
  // Set before the context is made and kept through the handshake, so a key log opened at either
  // point would be noticed.
  setenv("SSLKEYLOGFILE", keyLog.c_str(), 1);
  TlsContextPtr context = newTlsClientContext(testRoots);
  TlsSession client(context.get(), "localhost", AlpnOffer::Http2AndHttp1);
  TestServer server(id("ip and name"), {});
  EXPECT_EQ(shake(client, directLink(client, server)), HandshakeStatus::Done);
  unsetenv("SSLKEYLOGFILE");
  EXPECT_EQ(SSL_CTX_get_keylog_callback(context.get()), nullptr);
  // The stream is good only if the file exists, so this checks that the handshake wrote no log at
  // all.
  EXPECT_FALSE(std::ifstream(keyLog).good()) << keyLog;
}

} // namespace
} // namespace pipehook
