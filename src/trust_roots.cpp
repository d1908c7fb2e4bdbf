#include "trust_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

namespace pipehook {

namespace {

const char* const defaultBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

const char* const defaultDirectories[] = {
    "/etc/ssl/certs",     "/system/etc/security/cacerts", "/usr/local/share/certs",
    "/etc/pki/tls/certs", "/etc/openssl/certs",           "/var/ssl/certs",
};

constexpr std::string_view certificateBegin = "-----BEGIN CERTIFICATE-----";

// The whole content of a regular file. Anything else counts as unreadable: a
// FIFO or a device could block the delivery thread forever, and a directory
// holds no text. O_NONBLOCK keeps even the open of a FIFO from waiting.
std::optional<std::string> readRegularFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return std::nullopt;
  std::optional<std::string> content;
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    content.emplace();
    char buffer[16384];
    for (;;) {
      ssize_t count = read(fd, buffer, sizeof buffer);
      if (count > 0) {
        content->append(buffer, static_cast<size_t>(count));
      } else if (count == 0) {
        break;
      } else if (errno != EINTR) {
        content.reset();
        break;
      }
    }
  }
  close(fd);
  return content;
}

// Adds every well-formed "CERTIFICATE" block of `text` to `store`. Each block
// is decoded on its own, so a damaged block or a private key next to the
// certificates costs nothing but itself.
void addCertificates(std::string_view text, X509_STORE* store) {
  size_t at = 0;
  while ((at = text.find(certificateBegin, at)) != std::string_view::npos) {
    size_t begin = at;
    at += certificateBegin.size();
    if (begin > 0 && text[begin - 1] != '\n')
      continue; // a PEM boundary only counts at the start of a line
    size_t available = std::min<size_t>(text.size() - begin, INT_MAX);
    BIO* input = BIO_new_mem_buf(text.data() + begin, static_cast<int>(available));
    if (input == nullptr)
      return;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    // PEM_read_bio never decrypts, so an encrypted block cannot make OpenSSL
    // ask the terminal for a pass phrase; it merely fails to decode below.
    if (PEM_read_bio(input, &name, &header, &der, &length) == 1 &&
        std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* cursor = der;
      X509* certificate = d2i_X509(nullptr, &cursor, length);
      if (certificate != nullptr) {
        X509_STORE_add_cert(store, certificate); // a duplicate is no error
        X509_free(certificate);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    BIO_free(input);
  }
}

void addDirectory(const std::string& directory, X509_STORE* store) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr)
    return;
  while (dirent* entry = readdir(listing)) {
    std::string path = directory + "/" + entry->d_name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
      continue;
    if (S_ISLNK(status.st_mode)) {
      // A link to a bare name is another name (such as the hashed one) of a
      // file in this same directory, which is read under its own name. A link
      // whose target names a directory brings in a file from elsewhere.
      char target[4096];
      ssize_t length = readlink(path.c_str(), target, sizeof target);
      if (length <= 0 || memchr(target, '/', static_cast<size_t>(length)) == nullptr)
        continue;
      if (stat(path.c_str(), &status) != 0)
        continue;
    }
    if (!S_ISREG(status.st_mode))
      continue;
    if (std::optional<std::string> content = readRegularFile(path))
      addCertificates(*content, store);
  }
  closedir(listing);
}

bool hasHostAltName(X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    int type = sk_GENERAL_NAME_value(names, i)->type;
    found = type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Refuses a leaf without DNS and IP subject alternative names: for such a
// certificate libcurl would match the host against the common name.
int verifyPeer(int preverifyOk, X509_STORE_CTX* context) {
  if (preverifyOk != 1 || X509_STORE_CTX_get_error_depth(context) != 0)
    return preverifyOk;
  if (hasHostAltName(X509_STORE_CTX_get_current_cert(context)))
    return 1;
  X509_STORE_CTX_set_error(context, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

X509_STORE* processTrustStore() {
  // Thread-safe, built once and never freed: every TLS context of the process
  // shares this store for as long as the process lives.
  static X509_STORE* const store =
      buildTrustStore(trustSources(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR")));
  return store;
}

// libcurl 7.88 calls this for every new TLS context, for the server and for an
// HTTPS proxy, after it has set the verify mode and before it loads its CA
// options into the context's store. Those options are cleared in
// configureTrust, so the store keeps exactly the roots it was built with.
// libcurl still sets its verification flags (partial chain, trusted first) on
// the store at every handshake; harmless while all handshakes run on the one
// delivery thread.
CURLcode installTrust(CURL*, void* sslContext, void* roots) {
  X509_STORE* store = roots != nullptr ? static_cast<X509_STORE*>(roots) : processTrustStore();
  if (store == nullptr)
    return CURLE_OUT_OF_MEMORY;
  auto* context = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set1_cert_store(context, store);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyPeer);
  return CURLE_OK;
}

} // namespace

TrustSources trustSources(const char* certFile, const char* certDir) {
  TrustSources sources;
  if (certFile != nullptr && *certFile != '\0')
    sources.bundleFiles.push_back(certFile);
  else
    sources.bundleFiles.assign(std::begin(defaultBundleFiles), std::end(defaultBundleFiles));
  if (certDir != nullptr && *certDir != '\0') {
    std::string_view rest = certDir;
    for (;;) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty())
        sources.directories.emplace_back(entry);
      if (colon == std::string_view::npos)
        break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    sources.directories.assign(std::begin(defaultDirectories), std::end(defaultDirectories));
  }
  return sources;
}

X509_STORE* buildTrustStore(const TrustSources& sources) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr)
    return nullptr;
  // Every certificate read is a root in its own right, intermediates too;
  // without this flag OpenSSL would insist on a chain up to a self-signed one.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // Failed reads and decodes leave errors on this thread's OpenSSL queue,
  // where libcurl would later take them for errors of its own handshake.
  ERR_set_mark();
  for (const std::string& file : sources.bundleFiles) {
    if (std::optional<std::string> content = readRegularFile(file)) {
      addCertificates(*content, store);
      break;
    }
  }
  for (const std::string& directory : sources.directories)
    addDirectory(directory, store);
  ERR_pop_to_mark();
  return store;
}

void configureTrust(CURL* easy) { configureTrust(easy, nullptr); }

void configureTrust(CURL* easy, X509_STORE* roots) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Without these, libcurl loads its built-in bundle and directory into our
  // store right after installTrust has put it in place.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, installTrust);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots));
}

} // namespace pipehook
