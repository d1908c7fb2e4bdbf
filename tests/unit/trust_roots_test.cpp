/*
 * Checks which certificate authorities a client comes to trust, from the choice of bundle files
 * and directories down to the outcome of a TLS handshake. The tests issue their own certificates,
 * write them to temporary directories and hand the paths to buildTrustStore. They probe the
 * resulting store by subject lookup, by verifying chains directly, or by a real request to a local
 * server through startServer and fetch. One test also compares it with referenceStore, a simpler
 * gathering of the same sources. The process-wide roots are gathered once per process, so their
 * test runs in a child process.
 */
#include "trust_roots.h"

#include "loop_runner.h"
#include "test_certificates.h"
#include "test_servers.h"
#include "tls_session.h"
#include "transport_connection.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pipehook {
namespace {

namespace fs = std::filesystem;

// X509_STORE is reference counted: the deleter gives up this pointer's reference, and the store
// lives on while something else, such as a TLS context, still holds one.
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Whether a verification with `store` could find a certificate named like
// `certificate`, be it held in the store or behind a lookup method.
bool storeFinds(X509_STORE* store, X509* certificate) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, nullptr, nullptr);
  // The match is by subject name alone, not by key, so two different roots with one name cannot be
  // told apart here. The context needs no leaf for this, hence the null arguments above.
  X509_OBJECT* found =
      X509_STORE_CTX_get_obj_by_subject(context, X509_LU_X509, X509_get_subject_name(certificate));
  bool isFound = found != nullptr;
  // The lookup returns an object that belongs to the caller. Freeing null is allowed, so the
  // not-found case needs no branch.
  X509_OBJECT_free(found);
  X509_STORE_CTX_free(context);
  return isFound;
}

// The common names of those of `candidates` that a verification with `store`
// finds by subject. A store reads its certificates only when a chain asks for
// them, so what it holds at any moment says nothing.
std::set<std::string> rootNames(X509_STORE* store, const std::vector<const Identity*>& candidates) {
  std::set<std::string> names;
  for (const Identity* candidate : candidates) {
    X509* certificate = candidate->certificate.get();
    if (!storeFinds(store, certificate))
      continue;
    // A common name longer than 255 characters would be cut to fit. The result is a set, so
    // candidates that share a name appear once.
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                              sizeof name);
    names.insert(name);
  }
  return names;
}

// Used in failure messages: "Other Root" and "Test Root" give "{Other Root, Test Root}", and no
// names give "{}".
std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return "{" + text + "}";
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in this string, so it must be writable, and it holds
    // the real directory name only after the call.
    std::string pattern = (fs::temp_directory_path() / "pipehook-trust-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      std::abort();
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw for a file system error, which would end the
    // program if it left a destructor.
    fs::remove_all(path, ignored);
  }
};

void writeFile(const fs::path& path, const std::string& content) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // content can be read as soon as the function returns. An existing file is replaced. Binary mode
  // keeps "\r\n" and "\n" as given, which the line-end cases depend on.
  std::ofstream(path, std::ios::binary) << content;
}

// Accepts one connection on 127.0.0.1 and answers one request with "200 ok";
// over TLS when the server has an identity, in the clear otherwise. A client
// that rejects the certificate ends the handshake, and gets no answer.
std::unique_ptr<Server> startServer(const Identity* identity) {
  SSL_CTX* tls = identity != nullptr ? testServerContext(*identity, {}) : nullptr;
  auto answerOnce = [](Peer& peer) {
    // A null ssl() means a connection in the clear, which has no handshake to wait for.
    if (peer.ssl() != nullptr && !peer.handshakeDone())
      return;
    // A GET has no body, so the blank line ends the request. Until it has arrived the taken text
    // lacks this ending and nothing is written.
    if (peer.takeThrough("\r\n\r\n").ends_with("\r\n\r\n")) {
      peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      peer.closeGracefully();
    }
  };
  return std::make_unique<Server>(std::vector<Server::Handler>{answerOnce}, tls);
}

struct Reply {
  bool answered = false;
  // Stays 0 unless a response arrived.
  int status = 0;
  std::string error; // why the set-up or the request failed
};

// Gets the reply of one GET to `url`, with trust configured as in
// production: the process-wide roots when `roots` is null, else those. "localhost" is looked up
// as 127.0.0.1. A non-empty `proxy` is used whatever the environment says;
// else no proxy is.
Reply fetch(const std::string& url, const std::string& proxy, X509_STORE* roots) {
  // On success control runs from onReady, which sends the GET, to onResponse, which closes the
  // connection, and then to onClosed. The failure callbacks only record the reason. In both cases
  // it is `closed` that ends the loop below, so a reply is returned only after the connection has
  // reported its end or the time limit has passed.
  struct Listener : TransportListener {
    Reply reply;
    bool closed = false;
    void onReady(TransportConnection& connection) override {
      connection.send({"GET", *parseUrl(target), nullptr});
    }
    void onSetupFailed(TransportConnection&, const SetupFailure& failure) override {
      reply.error = failure.reason;
    }
    void onResponse(TransportConnection& connection, uint64_t, int status,
                    const std::optional<std::string>&) override {
      reply.answered = true;
      reply.status = status;
      connection.close();
    }
    void onRequestFailed(TransportConnection&, uint64_t, const RequestFailure& failure) override {
      reply.error = failure.reason;
    }
    void onAvailable(TransportConnection&) override {}
    void onClosed(TransportConnection&) override { closed = true; }
    std::string target;
  } listener;
  // Set before the connection exists, because onReady reads it. The URL must parse: the result of
  // parseUrl is dereferenced unchecked, here and in onReady.
  listener.target = url;
  EventLoop loop;
  NameLookup lookup(loop, [](const std::string& host) {
    LookupResult result;
    SocketAddress address;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_addr.s_addr = htonl(host == "localhost" ? INADDR_LOOPBACK : INADDR_NONE);
    address.length = sizeof(sockaddr_in);
    result.addresses.push_back(address);
    return result;
  });
  // Options carry only the raw pointer, so this owner must live as long as the connection does.
  TlsContextPtr context = roots != nullptr ? newTlsClientContext(roots) : nullptr;
  TransportConnectionOptions options;
  options.proxy = proxy;
  options.tlsContext = context.get(); // null: the process's shared context
  // Declared last, so it is destroyed before the listener, loop, lookup and TLS context it was
  // given.
  TransportConnection connection(loop, lookup, *parseUrl(url),
                                 EventLoop::Clock::now() + std::chrono::seconds(30), listener,
                                 options);
  // A generous bound for a broken server, so that a fault fails the test
  // instead of hanging it.
  EXPECT_TRUE(runUntil(loop, [&] { return listener.closed; }));
  return listener.reply;
}

// Null when the file cannot be opened or when no certificate can be read from it. Later
// certificates in the file are ignored.
CertificatePtr firstCertificateIn(const fs::path& file) {
  CertificatePtr certificate;
  if (FILE* input = std::fopen(file.c_str(), "r")) {
    certificate.reset(PEM_read_X509(input, nullptr, nullptr, nullptr));
    std::fclose(input);
  }
  return certificate;
}

// One root from OpenSSL's compiled-in CA file and one from its hashed CA
// directory, where this system has them: roots that must never reach our
// stores.
std::vector<CertificatePtr> opensslDefaultRoots() {
  std::vector<CertificatePtr> roots;
  roots.push_back(firstCertificateIn(X509_get_default_cert_file()));
  std::error_code error;
  // With the error code overload a directory that cannot be opened gives an empty range instead of
  // an exception.
  for (const fs::directory_entry& entry :
       fs::directory_iterator(X509_get_default_cert_dir(), error)) {
    // In a hashed directory the file name is a hash of the subject, and the extension is a counter
    // that starts at 0 for names with equal hashes.
    if (entry.path().extension() == ".0") {
      roots.push_back(firstCertificateIn(entry.path()));
      break;
    }
  }
  // Removes failed reads, so callers may dereference what is left: two roots, one or none.
  std::erase(roots, nullptr);
  return roots;
}

// Certificates by name, made once for a whole suite by its SetUpTestSuite.
class CertificateSuite : public testing::Test {
protected:
  // The suites derived from this class share one static pointer. GoogleTest finishes one suite
  // before it starts the next, so each can fill the pointer in its set-up and leave it null here
  // for its successor.
  static void TearDownTestSuite() {
    delete identities;
    identities = nullptr;
  }
  static std::map<std::string, Identity>* identities;
};

std::map<std::string, Identity>* CertificateSuite::identities = nullptr;

// Certificates for the handshake tests.
class TrustHandshake : public CertificateSuite {
protected:
  static void SetUpTestSuite() {
    // Pointers to entries are passed as issuers while more entries are added. std::map keeps its
    // elements in place on insertion; a container that moves them would leave those pointers
    // dangling.
    auto& ids = *new std::map<std::string, Identity>();
    ids["Test Root"] = issue("Test Root", "", true, nullptr);
    ids["Other Root"] = issue("Other Root", "", true, nullptr);
    ids["Test Intermediate"] = issue("Test Intermediate", "", true, &ids["Test Root"]);
    const Identity* root = &ids["Test Root"];
    // The leaves from here to "other host" are signed directly by Test Root. In a case that trusts
    // this root, a refusal therefore comes from the name rules and not from the chain.
    ids["ip and name"] = issue("pipehook test", "IP:127.0.0.1,DNS:localhost", false, root);
    ids["ip only"] = issue("pipehook test", "IP:127.0.0.1", false, root);
    // The common name is the address, but the only alternative name is a DNS one. A client that
    // fell back to the common name would wrongly accept this leaf at 127.0.0.1.
    ids["name only"] = issue("127.0.0.1", "DNS:localhost", false, root);
    ids["common name ip"] = issue("127.0.0.1", "", false, root);
    ids["common name localhost"] = issue("localhost", "", false, root);
    ids["e-mail only"] = issue("127.0.0.1", "email:ops@example.com", false, root);
    ids["other host"] = issue("localhost", "DNS:elsewhere.example", false, root);
    ids["from intermediate"] =
        issue("pipehook test", "IP:127.0.0.1,DNS:localhost", false, &ids["Test Intermediate"]);
    identities = &ids;
  }
};

TEST_F(TrustHandshake, CaseTable) {
  struct Case {
    const char* server; // the certificate the server presents
    // Used twice: as the certificates to write into the bundle and as the names expected back from
    // the store.
    std::set<std::string> roots;
    const char* host;
    bool viaProxy; // the server is an HTTPS proxy for an http:// URL
    bool trusted;
  };
  // Lets the last column of the table read as an outcome.
  const bool refused = false;
  const Case cases[] = {
      {"ip and name", {"Test Root"}, "127.0.0.1", false, true},
      {"ip and name", {"Test Root"}, "localhost", false, true},
      {"ip and name", {"Other Root", "Test Root"}, "127.0.0.1", false, true},
      {"ip and name", {"Other Root"}, "127.0.0.1", false, refused},
      {"ip and name", {}, "127.0.0.1", false, refused},
      // Any certificate read is a trust anchor, an intermediate one too.
      {"from intermediate", {"Test Intermediate"}, "127.0.0.1", false, true},
      // The host must be among the alternative names, of the right kind.
      {"ip only", {"Test Root"}, "127.0.0.1", false, true},
      {"name only", {"Test Root"}, "localhost", false, true},
      {"name only", {"Test Root"}, "127.0.0.1", false, refused},
      {"other host", {"Test Root"}, "localhost", false, refused},
      // Without DNS or IP alternative names the common name is not consulted,
      // although it names the host.
      {"common name ip", {"Test Root"}, "127.0.0.1", false, refused},
      {"common name localhost", {"Test Root"}, "localhost", false, refused},
      {"e-mail only", {"Test Root"}, "127.0.0.1", false, refused},
      // An HTTPS proxy is held to the same roots and rules.
      {"ip and name", {"Test Root"}, "127.0.0.1", true, true},
      {"ip and name", {}, "127.0.0.1", true, refused},
      {"common name ip", {"Test Root"}, "127.0.0.1", true, refused},
  };
  // May be empty on a system without these files; the last check of each case then has nothing to
  // compare.
  const auto defaultRoots = opensslDefaultRoots();
  TempDir dir;
  for (const Case& c : cases) {
    std::string bundle;
    for (const std::string& root : c.roots)
      bundle += certificatePem(identities->at(root));
    // Rewritten for each case; the store made from the previous content was destroyed at the end
    // of the last round. With no roots the file is empty but still readable.
    writeFile(dir.path / "bundle.pem", bundle);
    StorePtr store(buildTrustStore({{(dir.path / "bundle.pem").string()}, {}}));
    const std::vector<const Identity*> authorities = {&identities->at("Test Root"),
                                                      &identities->at("Other Root"),
                                                      &identities->at("Test Intermediate")};
    // Settles what the store holds before any handshake. Without this, a bundle that was read
    // wrongly could pass for a correct refusal.
    ASSERT_EQ(rootNames(store.get(), authorities), c.roots);

    std::unique_ptr<Server> server = startServer(&identities->at(c.server));
    // The port is known only once the server is running. "localhost" and port 40001 would give
    // "localhost:40001".
    std::string origin = c.host + (":" + std::to_string(server->port()));
    // In the proxy case the URL is plain http, so the handshake with the proxy is the one under
    // test. The server answers without looking at the requested host, so "example.invalid" need
    // not exist.
    Reply reply = c.viaProxy ? fetch("http://example.invalid/", "https://" + origin, store.get())
                             : fetch("https://" + origin + "/", "", store.get());
    server.reset();

    std::string what = std::string(c.server) + " with roots " + joined(c.roots) + " at " + c.host +
                       (c.viaProxy ? " as proxy" : "");
    EXPECT_EQ(reply.answered, c.trusted) << what << ": " << reply.error;
    if (c.trusted) {
      EXPECT_EQ(reply.status, 200) << what;
    } else {
      // Being unanswered is not enough: a refused connection or a timeout would look the same. The
      // reason must mention the certificate.
      EXPECT_NE(reply.error.find("certificate"), std::string::npos) << what << ": " << reply.error;
    }
    // No handshake may have added roots of its own to the store.
    EXPECT_EQ(rootNames(store.get(), authorities), c.roots) << what;
    for (const auto& root : defaultRoots)
      EXPECT_FALSE(storeFinds(store.get(), root.get())) << what;
  }
}

// A tree of bundle files and certificate directories, one root per letter.
class TrustStoreBuild : public testing::Test {
protected:
  void SetUp() override {
    for (char letter = 'A'; letter <= 'J'; ++letter) {
      roots[letter] = issue(std::string("Root ") + letter, "", true, nullptr);
      // These pointers stay valid while the map grows, since its elements do not move. Holding all
      // ten roots lets rootNames report an unexpected one as well as a lack.
      allRoots.push_back(&roots[letter]);
    }
    auto pem = [&](char letter) { return certificatePem(roots[letter]); };
    const fs::path& top = dir.path;

    writeFile(top / "bundle-a.pem", pem('A'));
    writeFile(top / "bundle-b.pem", pem('B'));
    writeFile(top / "no-certificates.pem", "nothing to see here\n");
    std::string crlfD = withLineEnds(pem('D'), "\r\n");
    // Root C follows a private key, and a block that is not base64 stands between it and Root D,
    // whose lines end in "\r\n". Finding both shows that reading resumes after each kind of
    // obstacle.
    writeFile(top / "mixed.pem", "A bundle with more than certificates.\n" + keyPem(roots['C']) +
                                     pem('C') +
                                     "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n"
                                     "-----END CERTIFICATE-----\n" +
                                     "trailing words\n" + crlfD);
    fs::create_directory(top / "directory-as-bundle");
    // Opening a FIFO for reading blocks until a writer appears, and none does here. A gathering
    // that simply opened it would hang.
    ASSERT_EQ(mkfifo((top / "fifo-as-bundle").c_str(), 0600), 0);
    writeFile(top / "outside-f.pem", pem('F'));

    fs::path first = top / "first";
    fs::create_directory(first);
    writeFile(first / "root-e.crt", pem('E'));
    // The target is a bare name, so it lies in this same directory and is read there under its own
    // name. Passing over the link loses nothing.
    fs::create_symlink("root-e.crt", first / "1a2b3c4d.0");
    // This target lies outside the directory, so the link is the only way to Root F.
    fs::create_symlink("../outside-f.pem", first / "f.pem");
    fs::create_symlink("missing.pem", first / "dangling.pem");
    // Directories are not descended into: Root G is in no expected set.
    fs::create_directory(first / "nested");
    writeFile(first / "nested" / "g.pem", pem('G'));
    fs::create_directory_symlink("../second", first / "second-link");
    ASSERT_EQ(mkfifo((first / "fifo").c_str(), 0600), 0);
    writeFile(first / "README", "no certificates here\n");

    fs::path second = top / "second";
    fs::create_directory(second);
    writeFile(second / "h.pem", pem('H'));
    writeFile(second / "i-and-j.pem", pem('I') + pem('J'));
  }

  std::string at(const char* name) const { return (dir.path / name).string(); }

  TempDir dir;
  std::map<char, Identity> roots;
  std::vector<const Identity*> allRoots;
};

TEST_F(TrustStoreBuild, CaseTable) {
  struct Case {
    const char* what;
    std::vector<std::string> bundleFiles;
    std::vector<std::string> directories;
    std::set<std::string> expected;
  };
  // In the first row three paths are passed over: a file that does not exist, a directory and a
  // FIFO. Then bundle-a.pem is read and bundle-b.pem is not reached, which leaves Root A alone. In
  // the fifth row bundle-a.pem is listed as a directory, so it yields nothing and Root A is
  // absent.
  const Case cases[] = {
      {"only the first readable bundle is used",
       {at("missing.pem"), at("directory-as-bundle"), at("fifo-as-bundle"), at("bundle-a.pem"),
        at("bundle-b.pem")},
       {},
       {"Root A"}},
      {"a readable bundle without certificates still ends the search",
       {at("no-certificates.pem"), at("bundle-a.pem")},
       {},
       {}},
      {"keys, damaged blocks and text around certificates are passed over",
       {at("mixed.pem")},
       {},
       {"Root C", "Root D"}},
      {"a directory yields its files whatever their names, and links into other directories",
       {},
       {at("first")},
       {"Root E", "Root F"}},
      {"every directory is read and a missing one passed over",
       {},
       {at("first"), at("missing"), at("second"), at("bundle-a.pem")},
       {"Root E", "Root F", "Root H", "Root I", "Root J"}},
      {"bundle and directories add up",
       {at("bundle-b.pem")},
       {at("second")},
       {"Root B", "Root H", "Root I", "Root J"}},
      {"nothing readable gives an empty store", {at("missing.pem")}, {at("missing")}, {}},
  };
  for (const Case& c : cases) {
    StorePtr store(buildTrustStore({c.bundleFiles, c.directories}));
    // Even when nothing could be read the result is an empty store, not null.
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(rootNames(store.get(), allRoots), c.expected) << c.what;
  }
}

TEST_F(TrustStoreBuild, EnvironmentValuesReplaceBothLists) {
  std::string dirs = at("first") + ":" + at("second");
  StorePtr store(buildTrustStore(trustSources(at("bundle-b.pem").c_str(), dirs.c_str())));
  // None of the system's roots: its bundle and directories are not read.
  EXPECT_EQ(rootNames(store.get(), allRoots),
            (std::set<std::string>{"Root B", "Root E", "Root F", "Root H", "Root I", "Root J"}));
}

// Whether `store` takes `leaf`, presented with `intermediates`, to a root.
bool verifies(X509_STORE* store, X509* leaf, const std::vector<X509*>& intermediates) {
  // The stack only borrows the certificates: sk_X509_free releases the stack and not its elements,
  // so the callers keep ownership.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* intermediate : intermediates)
    sk_X509_push(untrusted, intermediate);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // X509_verify_cert can return a negative value on an internal error, hence the comparison with
  // 1. No host is set, so only the chain is judged and the leaf's alternative names play no part.
  bool verified =
      X509_STORE_CTX_init(context, store, leaf, untrusted) == 1 && X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  sk_X509_free(untrusted);
  return verified;
}

// Any certificate read is a trust anchor, not only a self-signed one; this is
// the store's own promise, whatever flags a handshake sets.
TEST(TrustStore, IntermediateReadIsTrustAnchor) {
  Identity root = issue("Root", "", true, nullptr);
  Identity intermediate = issue("Intermediate", "", true, &root);
  Identity leaf = issue("leaf", "DNS:localhost", false, &intermediate);
  TempDir dir;
  writeFile(dir.path / "intermediate.pem", certificatePem(intermediate));
  StorePtr store(buildTrustStore({{(dir.path / "intermediate.pem").string()}, {}}));
  // The root is in neither the store nor the presented chain. The chain can only end at the
  // intermediate, which is not self-signed.
  EXPECT_TRUE(verifies(store.get(), leaf.certificate.get(), {}));
}

// The plain way of gathering the roots: every "CERTIFICATE" block of the
// first readable bundle and of every directory's files (but for links to a
// bare name) decoded and added to the store on its own. The gathering of
// buildTrustStore, which reads less and parses later, must come to the same
// decisions.
StorePtr referenceStore(const TrustSources& sources) {
  StorePtr store(X509_STORE_new());
  // Without this flag OpenSSL wants a chain to reach a self-signed certificate, and an
  // intermediate in the store would not be enough.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // Returns whether the file could be read, not whether it held a certificate. That is why a
  // readable bundle without certificates still ends the search below.
  auto addFile = [&](const fs::path& path) {
    std::error_code error;
    std::ifstream input(path, std::ios::binary);
    if (!fs::is_regular_file(path, error) || !input)
      return false;
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    for (size_t at = 0; (at = text.find(begin, at)) != std::string::npos; at += begin.size()) {
      // A marker counts only at the start of the text or of a line.
      if (at > 0 && text[at - 1] != '\n')
        continue;
      // The BIO reads from `text` without copying it. Starting a new one at each marker makes
      // every block its own attempt, so a damaged block cannot affect the next.
      BIO* input = BIO_new_mem_buf(text.data() + at, static_cast<int>(text.size() - at));
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* der = nullptr;
      long length = 0;
      if (PEM_read_bio(input, &name, &header, &der, &length) == 1 &&
          std::string(name) == "CERTIFICATE") {
        // d2i_X509 advances the pointer it is given. The copy keeps `der` at the start of the
        // buffer, which is what must be freed.
        const unsigned char* cursor = der;
        if (X509* certificate = d2i_X509(nullptr, &cursor, length)) {
          // The store takes a reference of its own, so ours is released right after.
          X509_STORE_add_cert(store.get(), certificate);
          X509_free(certificate);
        }
      }
      // After a failed read these are still null, which OPENSSL_free accepts.
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(der);
      BIO_free(input);
    }
    return true;
  };
  for (const std::string& file : sources.bundleFiles) {
    if (addFile(file))
      break;
  }
  for (const std::string& directory : sources.directories) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
      // A link to "root-a.pem" is passed over, while one to "../elsewhere/root-a.crt" contains a
      // slash and is read.
      if (entry.is_symlink(error) &&
          fs::read_symlink(entry.path(), error).string().find('/') == std::string::npos)
        continue;
      addFile(entry.path());
    }
  }
  // Damaged blocks leave entries in OpenSSL's error queue. The caller later takes a non-empty
  // queue as a fault of the store under test, so none may remain from here.
  ERR_clear_error();
  return store;
}

// Certificates for the trust layouts below.
class TrustGathering : public CertificateSuite {
protected:
  static void SetUpTestSuite() {
    auto& ids = *new std::map<std::string, Identity>();
    ids["root a"] = issue("Root A", "", true, nullptr);
    ids["a"] = issue("leaf a", "DNS:a.example", false, &ids["root a"]);
    ids["root b"] = issue("Root B", "", true, nullptr);
    ids["intermediate b"] = issue("Intermediate B", "", true, &ids["root b"]);
    ids["b"] = issue("leaf b", "DNS:b.example", false, &ids["intermediate b"]);
    // Two roots of one name: each leaf names its own by key identifier.
    ids["twin 1"] = issue("Twin Root", "", true, nullptr);
    // Same name as the first twin but a separate root. A lookup that stopped at the first name
    // match could pick the wrong one.
    ids["twin 2"] = issue("Twin Root", "", true, nullptr);
    ids["from twin 1"] = issue("leaf of twin 1", "DNS:t.example", false, &ids["twin 1"]);
    ids["from twin 2"] = issue("leaf of twin 2", "DNS:t.example", false, &ids["twin 2"]);
    // A root whose leaf writes the root's name with other case, spacing and
    // string types, which OpenSSL counts as the same name.
    ids["root f"] = issue("Folded Root", "", true, nullptr);
    NamePtr folded = makeName({{NID_organizationName, V_ASN1_PRINTABLESTRING, "Folded  Trust"},
                               {NID_commonName, V_ASN1_PRINTABLESTRING, "Folded Root"}});
    // Subject and issuer change together, so the root still names itself as its issuer. This comes
    // before leaf f is issued from it.
    rename(ids["root f"], folded.get(), folded.get(), ids["root f"]);
    ids["f"] = issue("leaf f", "DNS:f.example", false, &ids["root f"]);
    // A BMPString takes two bytes per character, so the 12 characters need 24 bytes. The length is
    // explicit because the text contains zero bytes. OpenSSL compares names with case folded,
    // outer spaces removed and inner runs of space reduced to one: "Folded  Trust" and this value
    // both become "folded trust", and " folded\troot " becomes "folded root".
    NamePtr spelt = makeName({{NID_organizationName, V_ASN1_BMPSTRING,
                               std::string("\0F\0O\0L\0D\0E\0D\0 \0T\0R\0U\0S\0T", 24)},
                              {NID_commonName, V_ASN1_UTF8STRING, " folded\troot "}});
    rename(ids["f"], nullptr, spelt.get(), ids["root f"]);
    ids["root e"] = issue("Root E", "", true, nullptr);
    ids["e"] = issue("leaf e", "DNS:e.example", false, &ids["root e"]);
    // No layout holds an issuer for this leaf, so it must be refused in all of them.
    ids["stranger"] = issue("Stranger", "DNS:s.example", false, nullptr);
    identities = &ids;
  }

  static std::string pem(const char* name) { return certificatePem(identities->at(name)); }
  // The pointer is borrowed from the suite's map. A misspelt name throws from at() instead of
  // adding an empty entry.
  static X509* certificate(const char* name) { return identities->at(name).certificate.get(); }
};

TEST_F(TrustGathering, AgreesWithDecodingEveryBlockOverTrustLayouts) {
  struct Chain {
    const char* name;
    const char* leaf;
    std::vector<const char*> intermediates;
  };
  // "b alone" differs from "b with its intermediate" only in what is presented. With just Root B
  // trusted the first fails for want of a link; with Intermediate B trusted both succeed.
  const Chain chains[] = {
      {"a", "a", {}},
      {"b with its intermediate", "b", {"intermediate b"}},
      {"b alone", "b", {}},
      {"twin 1", "from twin 1", {}},
      {"twin 2", "from twin 2", {}},
      {"f", "f", {}},
      {"e", "e", {}},
      {"stranger", "stranger", {}},
  };
  std::string derE = certificateDer(identities->at("root e"));
  // The second byte gives the length form. If its high bit is set, the low seven bits count the
  // length bytes that follow: a start of 30 82 has two of them, so the header is 2 + 2 = 4 bytes.
  // Otherwise the header is 2 bytes.
  size_t headerE = derE[1] & 0x80 ? 2 + (derE[1] & 0x7f) : 2;
  // 0x80 announces an indefinite length, which two zero bytes then end. Only the outer wrapper
  // changes; the signed part inside keeps its bytes, so the signature still holds.
  std::string indefiniteE = "\x30\x80" + derE.substr(headerE) + std::string(2, '\0');
  std::string pemA = pem("root a");
  std::string derA = certificateDer(identities->at("root a"));
  // Root A with the tag of its key broken: the subject (after the issuer of
  // the same name) still reads, the whole certificate no longer parses.
  std::string brokenA = derA;
  std::string subjectA = nameDer(X509_get_subject_name(certificate("root a")));
  // rfind lands on the subject, where find would stop at the equal issuer name. The next byte is
  // the SEQUENCE tag 0x30 that opens the key; 0x31 marks a SET.
  brokenA[brokenA.rfind(subjectA) + subjectA.size()] = '\x31';
  // PEM lines usually carry 64 characters; these carry 100.
  std::string longLinesB = "-----BEGIN CERTIFICATE-----\n" +
                           wrapLines(base64(certificateDer(identities->at("root b"))), 100, "\n") +
                           "-----END CERTIFICATE-----\n";

  struct Layout {
    const char* what;
    std::map<std::string, std::string> files; // path under the layout's directory: content
    std::map<std::string, std::string> links; // path: link target
    std::vector<std::string> bundleFiles;
    std::vector<std::string> directories;
    // Names of chains, not of leaves. Chains left out must be refused.
    std::set<std::string> accepted;
  };
  // In the damaged-block layout three blocks fail: one is not base64, one has the broken key tag
  // and one is the first half of Root A. Root B follows them, so "b with its intermediate" is
  // accepted and "a" is not. The duplicates layout even lists "certs" twice, and repeats must
  // neither fail nor change a decision.
  const Layout layouts[] = {
      {"root only in the bundle", {{"bundle.pem", pemA}}, {}, {"bundle.pem"}, {}, {"a"}},
      {"root only in a file of a directory",
       {{"certs/root-a.crt", pemA}},
       {},
       {"missing.pem"},
       {"certs"},
       {"a"}},
      {"root only behind a .pem link into another directory",
       {{"elsewhere/root-a.crt", pemA}, {"certs/README", "nothing here\n"}},
       {{"certs/root-a.pem", "../elsewhere/root-a.crt"}},
       {},
       {"certs"},
       {"a"}},
      {"root only behind a hashed link to a bare name, which is passed over",
       {{"elsewhere/root-a.crt", pemA}, {"certs/README", "nothing here\n"}},
       {{"certs/1a2b3c4d.0", "root-a.crt"}},
       {},
       {"certs"},
       {}},
      {"an intermediate placed as an anchor",
       {{"bundle.pem", pem("intermediate b")}},
       {},
       {"bundle.pem"},
       {},
       {"b with its intermediate", "b alone"}},
      {"duplicates across sources",
       {{"certs/bundle.pem", pemA + pem("root b")},
        {"certs/root-a.pem", pemA},
        {"certs/root-a-crlf.pem", withLineEnds(pemA, "\r\n")},
        {"more/root-b.pem", pem("root b") + pemA}},
       {{"certs/1a2b3c4d.0", "root-a.pem"}, {"more/bundle.pem", "../certs/bundle.pem"}},
       {"certs/bundle.pem"},
       {"certs", "more", "certs"},
       {"a", "b with its intermediate"}},
      {"a damaged block next to a good one",
       {{"bundle.pem",
         "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n" +
             pemBlock(brokenA) + pemBlock(derA.substr(0, derA.size() / 2)) + pem("root b")}},
       {},
       {"bundle.pem"},
       {},
       {"b with its intermediate"}},
      {"private keys in a bundle",
       {{"bundle.pem", keyPem(identities->at("root a")) + pemA + keyPem(identities->at("root b"))}},
       {},
       {"bundle.pem"},
       {},
       {"a"}},
      {"two roots sharing a name, in two sources",
       {{"bundle.pem", pem("twin 1")}, {"certs/twin-2.pem", pem("twin 2")}},
       {},
       {"bundle.pem"},
       {"certs"},
       {"twin 1", "twin 2"}},
      {"one of two roots sharing a name",
       {{"bundle.pem", pem("twin 2")}},
       {},
       {"bundle.pem"},
       {},
       {"twin 2"}},
      {"the leaf spells its root's name otherwise",
       {{"bundle.pem", pem("root f")}},
       {},
       {"bundle.pem"},
       {},
       {"f"}},
      {"spellings only OpenSSL's reader takes",
       {{"bundle.pem", withLineEnds(pemA, " \n") + longLinesB}},
       {},
       {"bundle.pem"},
       {},
       {"a", "b with its intermediate"}},
      {"a root in BER, with an indefinite length",
       {{"bundle.pem", pemBlock(indefiniteE)}},
       {},
       {"bundle.pem"},
       {},
       {"e"}},
  };
  for (const Layout& layout : layouts) {
    TempDir dir;
    for (const auto& [path, content] : layout.files) {
      fs::create_directories((dir.path / path).parent_path());
      writeFile(dir.path / path, content);
    }
    for (const auto& [path, target] : layout.links) {
      fs::create_directories((dir.path / path).parent_path());
      // The target is stored as written and resolved from the link's own directory, not from the
      // layout's top.
      fs::create_symlink(target, dir.path / path);
    }
    TrustSources sources;
    for (const std::string& file : layout.bundleFiles)
      sources.bundleFiles.push_back((dir.path / file).string());
    for (const std::string& directory : layout.directories)
      sources.directories.push_back((dir.path / directory).string());

    // Empties the queue so that the check below sees only what the gathering left. Stale entries
    // matter outside tests too: SSL_get_error consults the same per-thread queue and can misreport
    // a later operation.
    ERR_clear_error();
    StorePtr gathered(buildTrustStore(sources));
    ASSERT_NE(gathered, nullptr) << layout.what;
    EXPECT_EQ(ERR_peek_error(), 0u) << layout.what << ": errors left by the gathering";
    StorePtr reference = referenceStore(sources);
    for (const Chain& chain : chains) {
      std::vector<X509*> intermediates;
      for (const char* name : chain.intermediates)
        intermediates.push_back(certificate(name));
      bool byGathered = verifies(gathered.get(), certificate(chain.leaf), intermediates);
      // Checked before the reference store is used, so an entry here can only come from the
      // gathered one. It applies to refused chains as well.
      EXPECT_EQ(ERR_peek_error(), 0u) << layout.what << ": errors left by the lookup";
      bool byReference = verifies(reference.get(), certificate(chain.leaf), intermediates);
      EXPECT_EQ(byGathered, byReference) << layout.what << ", chain " << chain.name;
      // Agreement alone would miss a mistake that both gatherings share, so the outcome is also
      // held against the table.
      EXPECT_EQ(byGathered, layout.accepted.contains(chain.name))
          << layout.what << ", chain " << chain.name;
      ERR_clear_error();
    }
  }
}

TEST(TrustSources, EnvironmentTable) {
  // Order is part of the expectation, because only the first readable bundle is used.
  const std::vector<std::string> bundles = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/cert.pem",
  };
  const std::vector<std::string> directories = {
      "/etc/ssl/certs",     "/system/etc/security/cacerts", "/usr/local/share/certs",
      "/etc/pki/tls/certs", "/etc/openssl/certs",           "/var/ssl/certs",
  };
  struct Case {
    // Null stands for an unset variable.
    const char* certFile;
    const char* certDir;
    std::vector<std::string> bundleFiles;
    std::vector<std::string> directories;
  };
  // An empty value counts as unset and gives the defaults. ":/one::/two:" splits into five pieces,
  // three of them empty and dropped, which leaves "/one" and "/two". A lone ":" is not an empty
  // value, so it replaces the defaults with no directories at all.
  const Case cases[] = {
      {nullptr, nullptr, bundles, directories},
      {"", "", bundles, directories},
      {"/tmp/roots.pem", nullptr, {"/tmp/roots.pem"}, directories},
      {nullptr, "/one", bundles, {"/one"}},
      {"", "/one:/two", bundles, {"/one", "/two"}},
      {"/x.pem", ":/one::/two:", {"/x.pem"}, {"/one", "/two"}},
      {"/x.pem", ":", {"/x.pem"}, {}},
  };
  for (const Case& c : cases) {
    TrustSources sources = trustSources(c.certFile, c.certDir);
    std::string what = std::string("SSL_CERT_FILE=") + (c.certFile ? c.certFile : "(unset)") +
                       " SSL_CERT_DIR=" + (c.certDir ? c.certDir : "(unset)");
    EXPECT_EQ(sources.bundleFiles, c.bundleFiles) << what;
    EXPECT_EQ(sources.directories, c.directories) << what;
  }
}

// Runs in a fresh process, whose roots are not gathered yet: changes the
// environment between posts and reports each outcome.
std::string processRootsScenario() {
  TempDir dir;
  Identity fileRoot = issue("File Root", "", true, nullptr);
  Identity dirRoot = issue("Dir Root", "", true, nullptr);
  Identity strayRoot = issue("Stray Root", "", true, nullptr);
  const char* names = "IP:127.0.0.1";
  // The three server certificates have the same subject and address and differ in their issuer, so
  // the outcomes below depend on the roots alone.
  Identity byFileRoot = issue("server", names, false, &fileRoot);
  Identity byDirRoot = issue("server", names, false, &dirRoot);
  Identity byStrayRoot = issue("server", names, false, &strayRoot);
  // A readable but empty bundle, together with the empty directory "one", yields no roots. Had
  // they been gathered from these, the later TLS posts would be refused.
  writeFile(dir.path / "empty.pem", "");
  writeFile(dir.path / "file-root.pem", certificatePem(fileRoot));
  fs::create_directory(dir.path / "one");
  fs::create_directory(dir.path / "two");
  writeFile(dir.path / "two" / "dir-root.pem", certificatePem(dirRoot));
  std::string empty = (dir.path / "empty.pem").string();
  std::string one = (dir.path / "one").string();
  // The root lies in the second directory, so finding it shows that the whole list was read.
  std::string bothDirs = one + ":" + (dir.path / "two").string();

  auto post = [](const Identity* identity) {
    std::unique_ptr<Server> server = startServer(identity);
    // Null roots select the process-wide context, which is the subject of this scenario.
    Reply reply = fetch(server->url(identity ? "https" : "http", "/"), "", nullptr);
    server.reset();
    return std::string(reply.answered ? "answered" : "refused");
  };
  // A post without TLS must not gather the roots from this environment.
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  setenv("SSL_CERT_DIR", one.c_str(), 1);
  std::string report = "plain=" + post(nullptr);
  setenv("SSL_CERT_FILE", (dir.path / "file-root.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", bothDirs.c_str(), 1);
  // The first TLS handshake, and so the moment when the environment counts.
  report += " file=" + post(&byFileRoot);
  // Gathered once: later changes make no difference.
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  setenv("SSL_CERT_DIR", one.c_str(), 1);
  report += " dir=" + post(&byDirRoot);
  // This root was never written to a file. Its refusal shows that the answers above did not come
  // from accepting any certificate.
  report += " stray=" + post(&byStrayRoot);
  return report;
}

TEST(ProcessRoots, GatheredFromEnvironmentAtFirstHandshakeAndKept) {
  // In this style the child runs the test program anew instead of continuing from a fork, so it
  // does not inherit roots that an earlier test made this process gather.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr, which is why the report is printed there.
  // The scenario has returned before _Exit, so its temporary directory is already removed.
  EXPECT_EXIT(
      {
        std::string report = processRootsScenario();
        std::fprintf(stderr, "%s\n", report.c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "plain=answered file=answered dir=answered stray=refused");
}

} // namespace
} // namespace pipehook
