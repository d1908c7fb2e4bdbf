// The client side of one TLS connection, kept apart from any socket.
//
// A session reads and writes only memory: the caller feeds it the ciphertext
// it read from the connection and takes from it the ciphertext to write, and
// in between writes and reads plaintext. So the event loop keeps all socket
// I/O to itself, and TLS to a webhook through an HTTPS proxy is two sessions
// stacked: the inner session's ciphertext travels as the outer one's
// plaintext. Nothing here blocks or keeps time; the handshake's time limit is
// a timer of the caller's, running until handshake() first says Done.
//
// Every session is made from a client context that fixes what all of them
// offer and check: TLS 1.0 to 1.3, within what the platform's OpenSSL
// configuration (its security level) allows; the peer verified against the
// trusted roots of trust_roots.h; no key log and no session resumption.
// Each session adds its own host: sent as SNI unless it is an IP literal,
// and looked for among the leaf certificate's subject alternative names
// only (DNS names, a wildcard standing for one whole leftmost label; IP
// addresses for an IP literal), never in its common name.
//
// After every call that may have produced ciphertext (handshake, writePlain,
// readPlain, shutdown) the caller takes it and sends it on: TLS 1.3 answers
// some records it reads (a key update) with records of its own.
//
// A session belongs to one thread at a time; the contexts may be shared.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pipehook {

struct TlsContextFree {
  void operator()(SSL_CTX* context) const;
};
using TlsContextPtr = std::unique_ptr<SSL_CTX, TlsContextFree>;

// The client context of the whole process, verifying against the
// process-wide roots; made, with those roots, at the first call and kept
// until the process ends. Null only when allocation failed.
SSL_CTX* sharedTlsClientContext();

// A client context like the shared one that trusts `roots` instead (the
// context takes its own reference). Null only when allocation failed.
TlsContextPtr newTlsClientContext(X509_STORE* roots);

// The application protocols a session offers through ALPN, most wanted first.
enum class AlpnOffer {
  Http2AndHttp1, // "h2", "http/1.1": to a webhook server
  Http1Only, // "http/1.1": to an HTTPS proxy, which is spoken to in HTTP/1.1 alone
};

// What the server chose of the offer; None when it answered no ALPN at all.
enum class AlpnProtocol { None, Http2, Http1 };

enum class HandshakeStatus { Done, WantIO, Failed };

// What readPlain found. WantIO: no whole record to read now; feed more
// ciphertext. ClosedCleanly: the server sent close_notify. ClosedUncleanly:
// the ciphertext ended without close_notify, or the session failed (see
// failure()); both mean the reply may be cut short.
enum class ReadStatus { Data, WantIO, ClosedCleanly, ClosedUncleanly };

struct PlainRead {
  ReadStatus status;
  size_t count = 0; // bytes placed in the buffer, for Data
};

class TlsSession {
public:
  // `host` as the URL names it: a DNS name (a trailing dot is dropped: a
  // certificate names no root label), an IPv4 literal, or an IPv6 literal
  // with or without its brackets. A session that cannot be set up (null
  // context, allocation failure, an empty or unusable host) fails at its
  // first handshake() with the reason.
  TlsSession(SSL_CTX* context, std::string_view host, AlpnOffer offer);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Ciphertext that arrived from the server, in any pieces.
  void feedCiphertext(std::string_view bytes);
  // The server closed its side: no more ciphertext will come. A handshake
  // still under way then fails, and reading ends uncleanly unless a
  // close_notify came first.
  void feedEndOfCiphertext();
  // Everything the session has to send so far, in order, taken out of it.
  std::string takeCiphertext();
  size_t pendingCiphertext() const;

  // Starts or carries on the handshake. WantIO: take the ciphertext, send it,
  // and call again once more has been fed. Failed: the session is over; see
  // failure(). Done stays Done.
  HandshakeStatus handshake();
  bool handshakeDone() const { return handshakeDone_; }

  // Encrypts as much of `bytes` as it accepts, all of it unless the session
  // has failed (0 then) or the handshake is not done (0: nothing is sent
  // before the server's certificate has been checked).
  size_t writePlain(std::string_view bytes);

  // Decrypts into `buffer` what the ciphertext fed so far holds. Only after
  // handshake() said Done; before, WantIO. Once closed, stays closed.
  PlainRead readPlain(std::span<char> buffer);

  // Queues a close_notify, after which nothing more is written. Reading may
  // go on.
  void shutdown();

  // Why the session failed, or the ciphertext ended uncleanly; empty while
  // it has not.
  const std::string& failure() const { return failure_; }
  bool failed() const { return failed_; }

  AlpnProtocol alpn() const;
  // TLS1_VERSION .. TLS1_3_VERSION once the server has chosen, else 0.
  int tlsVersion() const;
  // Whether any application data record has come from the server, complete
  // or not, readable or not: whether any byte of a reply has arrived.
  // Handshake records, alerts and TLS 1.3 session tickets do not count.
  bool applicationDataArrived() const { return applicationDataArrived_; }

private:
  static void noteRecord(int writing, int version, int contentType, const void* bytes,
                         size_t length, SSL* ssl, void* self);
  void fail(const std::string& reason);
  void failFromQueue(const char* during);

  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr; // owned by ssl_
  BIO* outgoing_ = nullptr; // owned by ssl_
  bool endOfCiphertext_ = false;
  bool handshakeDone_ = false;
  bool shutdownSent_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool closedCleanly_ = false;
  bool applicationDataArrived_ = false;
  std::string failure_;
};

} // namespace pipehook
