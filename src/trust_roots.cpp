#include "trust_roots.h"

#include "certificate_scan.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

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

// One certificate of the sources, kept encoded until a chain asks for its
// subject, with a digest of that subject to find it by. Without a digest
// (an encoding the scan does not read) it is parsed for every question.
struct RootEntry {
  std::string der;
  std::optional<uint64_t> subjectDigest;
};

// Everything the sources hold, in the order it was found. It never changes
// once gathered, so lookups from several threads need no lock.
struct RootIndex {
  std::deque<RootEntry> entries;
};

// What has been taken so far, so that nothing is decoded twice: the system's
// bundle is also a file of its certificate directory, and most of the other
// files there hold a copy of one of the bundle's certificates.
struct Gathering {
  RootIndex& index;
  std::set<std::pair<dev_t, ino_t>> filesRead;
  std::deque<std::string> texts; // the files read, which blocksTaken looks into
  std::unordered_set<std::string_view> blocksTaken;
  std::unordered_set<std::string_view> dersTaken; // views of the entries' bytes
};

// The whole content of a regular file not read before under another name,
// `path` being relative to the directory `directory` (or AT_FDCWD). Anything
// else counts as unreadable: a FIFO or a device could block the delivery
// thread forever, and a directory holds no text. O_NONBLOCK keeps even the
// open of a FIFO from waiting.
const std::string* readNewRegularFile(int directory, const char* path, Gathering& gathering) {
  int fd = openat(directory, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return nullptr;
  std::optional<std::string> content;
  struct stat status;
  std::pair<dev_t, ino_t> identity;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      !gathering.filesRead.contains(identity = {status.st_dev, status.st_ino})) {
    // Room for a byte more than the file holds: a read of a regular file that
    // stops short at the size fstat gave has met the end, and no further read
    // is needed to learn so. A file that grew meanwhile is read on.
    const size_t size = static_cast<size_t>(status.st_size);
    std::string& text = content.emplace(size + 1, '\0');
    size_t filled = 0;
    for (;;) {
      if (filled == text.size())
        text.resize(2 * text.size());
      ssize_t count = read(fd, text.data() + filled, text.size() - filled);
      if (count < 0 && errno == EINTR)
        continue;
      if (count < 0) {
        content.reset();
        break;
      }
      filled += static_cast<size_t>(count);
      if (count == 0 || (filled == size && filled < text.size()))
        break;
    }
    if (content)
      text.resize(filled);
  }
  close(fd);
  if (!content)
    return nullptr;
  gathering.filesRead.insert(identity);
  return &gathering.texts.emplace_back(std::move(*content));
}

X509* parseCertificate(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
}

void takeCertificate(std::string der, Gathering& gathering) {
  if (gathering.dersTaken.contains(der))
    return;
  std::optional<uint64_t> digest;
  if (std::optional<std::string_view> subject = encodedSubject(der)) {
    digest = nameDigest(*subject);
  } else {
    // Only a full parse can tell the subject; one that does not parse could
    // never be a root.
    X509* certificate = parseCertificate(der);
    if (certificate == nullptr)
      return;
    const unsigned char* name = nullptr;
    size_t length = 0;
    if (X509_NAME_get0_der(X509_get_subject_name(certificate), &name, &length) == 1)
      digest = nameDigest({reinterpret_cast<const char*>(name), length});
    X509_free(certificate);
  }
  RootEntry& entry = gathering.index.entries.emplace_back(RootEntry{std::move(der), digest});
  gathering.dersTaken.insert(entry.der);
}

// Takes every certificate block of `text`. Each block is read on its own, so
// a damaged block or a private key next to the certificates costs nothing
// but itself.
void takeCertificates(std::string_view text, Gathering& gathering) {
  size_t at = 0;
  while ((at = text.find(certificateBegin, at)) != std::string_view::npos) {
    size_t begin = at;
    at += certificateBegin.size();
    if (begin > 0 && text[begin - 1] != '\n')
      continue; // a PEM boundary only counts at the start of a line
    // A block in the usual spelling is remembered by its bytes, which alone
    // decide what it holds; the same block in another file is passed over.
    std::string_view block = certificateBlockAt(text, begin);
    if (gathering.blocksTaken.contains(block))
      continue;
    if (std::optional<std::string> der = decodeUsualBlock(block)) {
      gathering.blocksTaken.insert(block);
      takeCertificate(std::move(*der), gathering);
    } else if (std::optional<std::string> read = readCertificateBlock(text, begin)) {
      takeCertificate(std::move(*read), gathering);
    }
  }
}

void takeDirectory(const std::string& directory, Gathering& gathering) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr)
    return;
  // Entries are reached from the open directory, not by their full paths.
  int at = dirfd(listing);
  while (dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    unsigned char type = entry->d_type;
    struct stat status;
    if (type == DT_UNKNOWN) {
      if (fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      // A link to a bare name is another name (such as the hashed one) of a
      // file in this same directory, which is read under its own name. A link
      // whose target names a directory brings in a file from elsewhere.
      char target[4096];
      ssize_t length = readlinkat(at, name, target, sizeof target);
      if (length <= 0 || memchr(target, '/', static_cast<size_t>(length)) == nullptr)
        continue;
      // Only a regular file is opened: opening a device can have effects.
      if (fstatat(at, name, &status, 0) != 0 || !S_ISREG(status.st_mode))
        continue;
    } else if (type != DT_REG) {
      continue;
    }
    if (const std::string* content = readNewRegularFile(at, name, gathering))
      takeCertificates(*content, gathering);
  }
  closedir(listing);
}

// Answers the store's questions by subject: every certificate of the index
// with that subject is parsed and added to the store, where later questions
// find it without coming here.
int addRootsBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                      X509_OBJECT* found) {
  const auto* index = static_cast<const RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || index == nullptr || store == nullptr)
    return 0;
  std::optional<uint64_t> digest;
  const unsigned char* encoded = nullptr;
  size_t length = 0;
  if (X509_NAME_get0_der(name, &encoded, &length) == 1)
    digest = nameDigest({reinterpret_cast<const char*>(encoded), length});
  // A certificate that fails to parse must leave no error behind on the
  // handshake's thread, where the handshake would take it for one of its own.
  ERR_set_mark();
  bool added = false;
  for (const RootEntry& entry : index->entries) {
    if (digest && entry.subjectDigest && *digest != *entry.subjectDigest)
      continue; // certainly another name
    X509* certificate = parseCertificate(entry.der);
    if (certificate == nullptr)
      continue;
    if (X509_NAME_cmp(X509_get_subject_name(certificate), name) == 0)
      added = X509_STORE_add_cert(store, certificate) == 1 || added;
    X509_free(certificate);
  }
  int answered = 0;
  if (added && X509_STORE_lock(store) == 1) {
    // The answer is lent, not given, as OpenSSL's own lookups do: the
    // store's reference keeps the certificate alive, and the caller takes
    // its own.
    X509* certificate = X509_OBJECT_get0_X509(
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name));
    if (certificate != nullptr && X509_OBJECT_set1_X509(found, certificate) == 1) {
      X509_free(certificate);
      answered = 1;
    }
    X509_STORE_unlock(store);
  }
  ERR_pop_to_mark();
  return answered;
}

void freeRootIndex(X509_LOOKUP* lookup) {
  delete static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* rootIndexLookup() {
  // Built once and never freed: stores of the whole process refer to it.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("pipehook trusted roots");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, addRootsBySubject);
      X509_LOOKUP_meth_set_free(made, freeRootIndex);
    }
    return made;
  }();
  return method;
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

// Refuses a leaf without DNS and IP subject alternative names, whatever the
// host check of the session is told: for such a certificate a check that
// falls back to the common name would consult it.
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
  X509_LOOKUP_METHOD* method = rootIndexLookup();
  X509_STORE* store = method != nullptr ? X509_STORE_new() : nullptr;
  if (store == nullptr)
    return nullptr;
  // Every certificate read is a root in its own right, intermediates too;
  // without this flag OpenSSL would insist on a chain up to a self-signed one.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  auto* index = new RootIndex;
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, index) != 1) {
    delete index;
    X509_STORE_free(store);
    return nullptr;
  }
  // Failed reads and decodes leave errors on this thread's OpenSSL queue,
  // where a later handshake would take them for errors of its own.
  ERR_set_mark();
  Gathering gathering{*index, {}, {}, {}, {}};
  for (const std::string& file : sources.bundleFiles) {
    if (const std::string* content = readNewRegularFile(AT_FDCWD, file.c_str(), gathering)) {
      takeCertificates(*content, gathering);
      break;
    }
  }
  for (const std::string& directory : sources.directories)
    takeDirectory(directory, gathering);
  ERR_pop_to_mark();
  return store;
}

bool configureTrust(SSL_CTX* context) { return configureTrust(context, processTrustStore()); }

bool configureTrust(SSL_CTX* context, X509_STORE* roots) {
  if (roots == nullptr)
    return false;
  SSL_CTX_set1_cert_store(context, roots);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyPeer);
  return true;
}

} // namespace pipehook
