// The roots that TLS peers (webhook servers and HTTPS proxies) are checked
// against, and the checks themselves.
//
// The roots come from our own lists of bundle files and certificate
// directories, or from SSL_CERT_FILE and SSL_CERT_DIR, and from nowhere else:
// libcurl is told to load no CA file or directory of its own, because it would
// otherwise load its built-in defaults into whatever store the TLS context
// holds after our hook has installed ours. The process-wide store is built at
// the first TLS handshake and kept until the process ends; a process that
// makes no TLS connection reads no certificate file at all. Building it reads
// and indexes the files; parsing, by far the dearest part, waits until a
// chain needs a certificate, so a handshake pays for the one or two roots it
// uses, not for the hundred and more a system trusts.
//
// The server's host must stand among the leaf certificate's DNS or IP subject
// alternative names. libcurl matches the host against those names itself, but
// falls back to the subject's common name when there are none, so a leaf
// without any such name is refused during the handshake.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <string>
#include <vector>

namespace pipehook {

struct TrustSources {
  // Candidates in order; only the first one that can be read is used, even
  // when it holds no certificate.
  std::vector<std::string> bundleFiles;
  // Every regular file directly inside each of these is read. A symbolic
  // link whose target is a bare name (the hashed and alias names of a file in
  // the same directory) is skipped; one whose target names a directory is
  // followed. Subdirectories are not searched.
  std::vector<std::string> directories;
};

// The built-in lists, where a non-empty `certFile` replaces the bundle list by
// that one file and a non-empty `certDir` replaces the directory list by its
// colon-separated entries (empty entries dropped). Null stands for unset; the
// process-wide store passes getenv("SSL_CERT_FILE") and getenv("SSL_CERT_DIR").
TrustSources trustSources(const char* certFile, const char* certDir);

// A new store holding every PEM certificate ("BEGIN CERTIFICATE" block) of the
// chosen bundle and of the directories' files as a trusted root; an
// intermediate certificate found there is a trust anchor too. Anything that
// cannot be read, and anything else in the files, is passed over. Only
// allocation failure gives null; the caller frees the store with
// X509_STORE_free.
//
// The files are read here, once, but a certificate is parsed only when a
// verification first asks the store for its subject; it is then added to the
// store's own list. So that list shows only the roots asked for so far, while
// lookups by subject (X509_STORE_CTX_get_by_subject and all that builds on
// it) find every root.
X509_STORE* buildTrustStore(const TrustSources& sources);

// Makes `easy` verify every TLS peer, server and HTTPS proxy alike, against
// the process-wide roots and the subject-alternative-name rule above. Owns the
// handle's CA options and its CURLOPT_SSL_CTX_FUNCTION and _DATA.
void configureTrust(CURL* easy);

// The same with `roots` in place of the process-wide store. The store must
// stay alive as long as `easy` may start a TLS handshake.
void configureTrust(CURL* easy, X509_STORE* roots);

// The same for a TLS context of our own, without libcurl: every session made
// from `context` afterwards verifies its peer against the process-wide roots
// (built at the first call) and refuses a leaf without DNS or IP alternative
// names. Which host the leaf must name is each session's to set. False when
// the roots could not be had (allocation failure).
bool configureTrust(SSL_CTX* context);

// The same with `roots` in place of the process-wide store; the context takes
// its own reference to the store.
bool configureTrust(SSL_CTX* context, X509_STORE* roots);

// Has `hook` called with every TLS context of a handle configured above, once
// the roots are in place and before the context's session is created, so that
// what the hook sets on the context reaches the session from its start. Set
// it once, before the first handshake.
void setTlsContextHook(void (*hook)(SSL_CTX* context));

} // namespace pipehook
