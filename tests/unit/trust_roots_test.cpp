#include "trust_roots.h"

#include "test_certificates.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <thread>
#include <vector>

namespace pipehook {
namespace {

namespace fs = std::filesystem;

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// The common names of the certificates in `store`.
std::set<std::string> rootNames(X509_STORE* store) {
  std::set<std::string> names;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate == nullptr)
      continue;
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                              sizeof name);
    names.insert(name);
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return "{" + text + "}";
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pipehook-trust-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      std::abort();
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Accepts one connection on 127.0.0.1 and answers one request with "200 ok";
// over TLS when the server has an identity, in the clear otherwise.
struct OneShotServer {
  int listener = -1;
  int port = 0;
  std::thread thread;
};

void serveOnce(int listener, SSL_CTX* tls) {
  // A client that rejects the certificate after the handshake hangs up before
  // the answer; the write must then fail rather than kill the test.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  int connection = accept(listener, nullptr, nullptr);
  if (connection >= 0) {
    SSL* ssl = tls ? SSL_new(tls) : nullptr;
    bool ready = true;
    if (ssl) {
      SSL_set_fd(ssl, connection);
      ready = SSL_accept(ssl) == 1;
    }
    std::string request;
    char buffer[4096];
    while (ready && request.find("\r\n\r\n") == std::string::npos) {
      int count = ssl ? SSL_read(ssl, buffer, sizeof buffer)
                      : static_cast<int>(read(connection, buffer, sizeof buffer));
      if (count <= 0)
        ready = false;
      else
        request.append(buffer, static_cast<size_t>(count));
    }
    if (ready) {
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      if (ssl) {
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      } else {
        ssize_t ignored = write(connection, reply.data(), reply.size());
        (void)ignored;
      }
    }
    SSL_free(ssl);
    close(connection);
  }
  SSL_CTX_free(tls);
}

OneShotServer startServer(const Identity* identity) {
  OneShotServer server;
  server.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(server.listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(server.listener, 4) != 0 ||
      getsockname(server.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  server.port = ntohs(address.sin_port);
  SSL_CTX* tls = nullptr;
  if (identity) {
    tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls, identity->certificate.get());
    SSL_CTX_use_PrivateKey(tls, identity->key.get());
  }
  server.thread = std::thread(serveOnce, server.listener, tls);
  return server;
}

// Wakes a server that never got its connection, then waits for it.
void stopServer(OneShotServer& server) {
  shutdown(server.listener, SHUT_RDWR);
  server.thread.join();
  close(server.listener);
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string error;
};

size_t collectBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// GET `url` with trust configured as in production, the process-wide roots
// when `roots` is null. "localhost" is pinned to 127.0.0.1. A non-empty
// `proxy` is used whatever the environment says; else no proxy is.
Reply fetch(const std::string& url, const std::string& proxy, int port, X509_STORE* roots) {
  CURL* easy = curl_easy_init();
  Reply reply;
  char error[CURL_ERROR_SIZE] = "";
  std::string pinned = "localhost:" + std::to_string(port) + ":127.0.0.1";
  curl_slist* resolve = curl_slist_append(nullptr, pinned.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  // A bound for a broken server, so that a fault fails the test instead of
  // hanging it.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
  if (roots)
    configureTrust(easy, roots);
  else
    configureTrust(easy);
  reply.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.error = error;
  curl_easy_cleanup(easy);
  curl_slist_free_all(resolve);
  return reply;
}

CertificatePtr firstCertificateIn(const fs::path& file) {
  CertificatePtr certificate;
  if (FILE* input = std::fopen(file.c_str(), "r")) {
    certificate.reset(PEM_read_X509(input, nullptr, nullptr, nullptr));
    std::fclose(input);
  }
  return certificate;
}

// One root from libcurl's built-in CA file and one from its hashed CA
// directory, where this system has them: roots that must never reach our
// stores.
std::vector<CertificatePtr> libcurlDefaultRoots() {
  std::vector<CertificatePtr> roots;
  CURL* easy = curl_easy_init();
  char* file = nullptr;
  char* directory = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &directory);
  if (file)
    roots.push_back(firstCertificateIn(file));
  std::error_code error;
  if (directory) {
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
      if (entry.path().extension() == ".0") {
        roots.push_back(firstCertificateIn(entry.path()));
        break;
      }
    }
  }
  curl_easy_cleanup(easy);
  std::erase(roots, nullptr);
  return roots;
}

// Whether a verification with `store` could find a certificate named like
// `certificate`, be it held in the store or behind a lookup method.
bool storeFinds(X509_STORE* store, X509* certificate) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, nullptr, nullptr);
  X509_OBJECT* found =
      X509_STORE_CTX_get_obj_by_subject(context, X509_LU_X509, X509_get_subject_name(certificate));
  bool isFound = found != nullptr;
  X509_OBJECT_free(found);
  X509_STORE_CTX_free(context);
  return isFound;
}

// Certificates for the handshake tests, made once for the whole suite.
class TrustHandshake : public testing::Test {
protected:
  static void SetUpTestSuite() {
    auto& ids = *new std::map<std::string, Identity>();
    ids["Test Root"] = issue("Test Root", "", true, nullptr);
    ids["Other Root"] = issue("Other Root", "", true, nullptr);
    ids["Test Intermediate"] = issue("Test Intermediate", "", true, &ids["Test Root"]);
    const Identity* root = &ids["Test Root"];
    ids["ip and name"] = issue("pipehook test", "IP:127.0.0.1,DNS:localhost", false, root);
    ids["ip only"] = issue("pipehook test", "IP:127.0.0.1", false, root);
    ids["name only"] = issue("127.0.0.1", "DNS:localhost", false, root);
    ids["common name ip"] = issue("127.0.0.1", "", false, root);
    ids["common name localhost"] = issue("localhost", "", false, root);
    ids["e-mail only"] = issue("127.0.0.1", "email:ops@example.com", false, root);
    ids["other host"] = issue("localhost", "DNS:elsewhere.example", false, root);
    ids["from intermediate"] =
        issue("pipehook test", "IP:127.0.0.1,DNS:localhost", false, &ids["Test Intermediate"]);
    identities = &ids;
  }
  static void TearDownTestSuite() {
    delete identities;
    identities = nullptr;
  }
  static std::map<std::string, Identity>* identities;
};

std::map<std::string, Identity>* TrustHandshake::identities = nullptr;

TEST_F(TrustHandshake, CaseTable) {
  struct Case {
    const char* server; // the certificate the server presents
    std::set<std::string> roots;
    const char* host;
    bool viaProxy; // the server is an HTTPS proxy for an http:// URL
    CURLcode expected;
  };
  const CURLcode refused = CURLE_PEER_FAILED_VERIFICATION;
  const Case cases[] = {
      {"ip and name", {"Test Root"}, "127.0.0.1", false, CURLE_OK},
      {"ip and name", {"Test Root"}, "localhost", false, CURLE_OK},
      {"ip and name", {"Other Root", "Test Root"}, "127.0.0.1", false, CURLE_OK},
      {"ip and name", {"Other Root"}, "127.0.0.1", false, refused},
      {"ip and name", {}, "127.0.0.1", false, refused},
      // Any certificate read is a trust anchor, an intermediate one too.
      {"from intermediate", {"Test Intermediate"}, "127.0.0.1", false, CURLE_OK},
      // The host must be among the alternative names, of the right kind.
      {"ip only", {"Test Root"}, "127.0.0.1", false, CURLE_OK},
      {"name only", {"Test Root"}, "localhost", false, CURLE_OK},
      {"name only", {"Test Root"}, "127.0.0.1", false, refused},
      {"other host", {"Test Root"}, "localhost", false, refused},
      // Without DNS or IP alternative names the common name is not consulted,
      // although it names the host.
      {"common name ip", {"Test Root"}, "127.0.0.1", false, refused},
      {"common name localhost", {"Test Root"}, "localhost", false, refused},
      {"e-mail only", {"Test Root"}, "127.0.0.1", false, refused},
      // An HTTPS proxy is held to the same roots and rules.
      {"ip and name", {"Test Root"}, "127.0.0.1", true, CURLE_OK},
      {"ip and name", {}, "127.0.0.1", true, refused},
      {"common name ip", {"Test Root"}, "127.0.0.1", true, refused},
  };
  const auto defaultRoots = libcurlDefaultRoots();
  TempDir dir;
  for (const Case& c : cases) {
    std::string bundle;
    for (const std::string& root : c.roots)
      bundle += certificatePem(identities->at(root));
    writeFile(dir.path / "bundle.pem", bundle);
    StorePtr store(buildTrustStore({{(dir.path / "bundle.pem").string()}, {}}));
    ASSERT_EQ(rootNames(store.get()), c.roots);

    OneShotServer server = startServer(&identities->at(c.server));
    std::string origin = c.host + (":" + std::to_string(server.port));
    Reply reply =
        c.viaProxy ? fetch("http://example.invalid/", "https://" + origin, server.port, store.get())
                   : fetch("https://" + origin + "/", "", server.port, store.get());
    stopServer(server);

    std::string what = std::string(c.server) + " with roots " + joined(c.roots) + " at " + c.host +
                       (c.viaProxy ? " as proxy" : "");
    EXPECT_EQ(reply.code, c.expected) << what << ": " << reply.error;
    if (c.expected == CURLE_OK) {
      EXPECT_EQ(reply.status, 200) << what;
      EXPECT_EQ(reply.body, "ok") << what;
    }
    // libcurl must not have added roots of its own to the store.
    EXPECT_EQ(rootNames(store.get()), c.roots) << what;
    for (const auto& root : defaultRoots)
      EXPECT_FALSE(storeFinds(store.get(), root.get())) << what;
  }
}

// A tree of bundle files and certificate directories, one root per letter.
class TrustStoreBuild : public testing::Test {
protected:
  void SetUp() override {
    std::map<char, Identity> roots;
    for (char letter = 'A'; letter <= 'J'; ++letter)
      roots[letter] = issue(std::string("Root ") + letter, "", true, nullptr);
    auto pem = [&](char letter) { return certificatePem(roots[letter]); };
    const fs::path& top = dir.path;

    writeFile(top / "bundle-a.pem", pem('A'));
    writeFile(top / "bundle-b.pem", pem('B'));
    writeFile(top / "no-certificates.pem", "nothing to see here\n");
    std::string crlfD = withLineEnds(pem('D'), "\r\n");
    writeFile(top / "mixed.pem", "A bundle with more than certificates.\n" + keyPem(roots['C']) +
                                     pem('C') +
                                     "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n"
                                     "-----END CERTIFICATE-----\n" +
                                     "trailing words\n" + crlfD);
    fs::create_directory(top / "directory-as-bundle");
    ASSERT_EQ(mkfifo((top / "fifo-as-bundle").c_str(), 0600), 0);
    writeFile(top / "outside-f.pem", pem('F'));

    fs::path first = top / "first";
    fs::create_directory(first);
    writeFile(first / "root-e.crt", pem('E'));
    fs::create_symlink("root-e.crt", first / "1a2b3c4d.0");
    fs::create_symlink("../outside-f.pem", first / "f.pem");
    fs::create_symlink("missing.pem", first / "dangling.pem");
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
};

TEST_F(TrustStoreBuild, CaseTable) {
  struct Case {
    const char* what;
    std::vector<std::string> bundleFiles;
    std::vector<std::string> directories;
    std::set<std::string> expected;
  };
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
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(rootNames(store.get()), c.expected) << c.what;
  }
}

TEST_F(TrustStoreBuild, EnvironmentValuesReplaceBothLists) {
  std::string dirs = at("first") + ":" + at("second");
  StorePtr store(buildTrustStore(trustSources(at("bundle-b.pem").c_str(), dirs.c_str())));
  // None of the system's roots: its bundle and directories are not read.
  EXPECT_EQ(rootNames(store.get()),
            (std::set<std::string>{"Root B", "Root E", "Root F", "Root H", "Root I", "Root J"}));
}

// Any certificate read is a trust anchor, not only a self-signed one; this is
// the store's own promise, whatever flags libcurl adds during a handshake.
TEST(TrustStore, IntermediateReadIsTrustAnchor) {
  Identity root = issue("Root", "", true, nullptr);
  Identity intermediate = issue("Intermediate", "", true, &root);
  Identity leaf = issue("leaf", "DNS:localhost", false, &intermediate);
  TempDir dir;
  writeFile(dir.path / "intermediate.pem", certificatePem(intermediate));
  StorePtr store(buildTrustStore({{(dir.path / "intermediate.pem").string()}, {}}));
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(context, store.get(), leaf.certificate.get(), nullptr), 1);
  EXPECT_EQ(X509_verify_cert(context), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
  X509_STORE_CTX_free(context);
}

TEST(TrustSources, EnvironmentTable) {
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
    const char* certFile;
    const char* certDir;
    std::vector<std::string> bundleFiles;
    std::vector<std::string> directories;
  };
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
  Identity byFileRoot = issue("server", names, false, &fileRoot);
  Identity byDirRoot = issue("server", names, false, &dirRoot);
  Identity byStrayRoot = issue("server", names, false, &strayRoot);
  writeFile(dir.path / "empty.pem", "");
  writeFile(dir.path / "file-root.pem", certificatePem(fileRoot));
  fs::create_directory(dir.path / "one");
  fs::create_directory(dir.path / "two");
  writeFile(dir.path / "two" / "dir-root.pem", certificatePem(dirRoot));
  std::string empty = (dir.path / "empty.pem").string();
  std::string one = (dir.path / "one").string();
  std::string bothDirs = one + ":" + (dir.path / "two").string();

  auto post = [](const Identity* identity) {
    OneShotServer server = startServer(identity);
    std::string url =
        (identity ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server.port) + "/";
    Reply reply = fetch(url, "", server.port, nullptr);
    stopServer(server);
    return std::to_string(reply.code);
  };
  // A post without TLS must not gather the roots from this environment.
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  setenv("SSL_CERT_DIR", one.c_str(), 1);
  std::string report = "plain=" + post(nullptr);
  setenv("SSL_CERT_FILE", (dir.path / "file-root.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", bothDirs.c_str(), 1);
  report += " file=" + post(&byFileRoot);
  // Gathered once: later changes make no difference.
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  setenv("SSL_CERT_DIR", one.c_str(), 1);
  report += " dir=" + post(&byDirRoot);
  report += " stray=" + post(&byStrayRoot);
  return report;
}

TEST(ProcessRoots, GatheredFromEnvironmentAtFirstHandshakeAndKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string report = processRootsScenario();
        std::fprintf(stderr, "%s\n", report.c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "plain=0 file=0 dir=0 stray=60");
}

} // namespace
} // namespace pipehook
