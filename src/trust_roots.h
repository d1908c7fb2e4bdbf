// The roots that TLS peers (webhook servers and HTTPS proxies) are checked
// against, and the checks themselves.
//
// The roots come from our own lists of bundle files and certificate
// directories, or from SSL_CERT_FILE and SSL_CERT_DIR, and from nowhere else:
// not from OpenSSL's compiled-in default locations, nor from any other
// variable. The process-wide store is built at the first TLS handshake and
// kept until the process ends; a process that makes no TLS connection reads
// no certificate file at all. Building it reads and indexes the files;
// parsing, by far the dearest part, waits until a chain needs a certificate,
// so a handshake pays for the one or two roots it uses, not for the hundred
// and more a system trusts.
//
// The server's host must stand among the leaf certificate's DNS or IP subject
// alternative names; the subject's common name is never consulted, and a
// leaf without any such name is refused during the handshake.
#pragma once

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

// Makes every session made from `context` afterwards verify its peer, server
// or HTTPS proxy, against the process-wide roots (built at the first call)
// and refuse a leaf without DNS or IP alternative names. Which host the leaf
// must name is each session's to set. False when the roots could not be had
// (allocation failure).
bool configureTrust(SSL_CTX* context);

// The same with `roots` in place of the process-wide store; the context takes
// its own reference to the store.
bool configureTrust(SSL_CTX* context, X509_STORE* roots);

} // namespace pipehook
