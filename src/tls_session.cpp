#include "tls_session.h"

#include "trust_roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <string>

namespace pipehook {

namespace {

// ALPN's wire format: each protocol name preceded by its length.
constexpr unsigned char offerHttp2AndHttp1[] = {2,   'h', '2', 8,   'h', 't',
                                                't', 'p', '/', '1', '.', '1'};
constexpr unsigned char offerHttp1Only[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

TlsContextPtr makeClientContext(X509_STORE* roots) {
  TlsContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (context == nullptr)
    return nullptr;
  SSL_CTX* made = context.get();
  // TLS 1.0 up to the newest. The security level and the cipher list stay
  // as the platform's OpenSSL configuration sets them, so where that
  // configuration no longer allows TLS 1.0 and 1.1 (the default level of
  // newer releases), neither do we.
  SSL_CTX_set_min_proto_version(made, TLS1_VERSION);
  // OpenSSL's work-arounds for servers' bugs, and the one against BEAST
  // (empty fragments in TLS 1.0). No compression (CRIME), and no session
  // ticket asked for, since no session is ever resumed.
  SSL_CTX_set_options(made, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
  SSL_CTX_clear_options(made, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
  SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
  // writePlain hands over what it accepted at once, and a caller that must
  // retry may do so from another buffer.
  SSL_CTX_set_mode(made, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  bool trusted = roots != nullptr ? configureTrust(made, roots) : configureTrust(made);
  if (!trusted)
    return nullptr;
  return context;
}

bool isAddress(int family, const std::string& host) {
  in6_addr address;
  return inet_pton(family, host.c_str(), &address) == 1;
}

} // namespace

void TlsContextFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

SSL_CTX* sharedTlsClientContext() {
  // Thread-safe, made once and never freed, like the roots it holds.
  static SSL_CTX* const context = makeClientContext(nullptr).release();
  return context;
}

TlsContextPtr newTlsClientContext(X509_STORE* roots) {
  if (roots == nullptr)
    return nullptr;
  return makeClientContext(roots);
}

TlsSession::TlsSession(SSL_CTX* context, std::string_view host, AlpnOffer offer) {
  if (context == nullptr) {
    fail("no TLS context (out of memory)");
    return;
  }
  ssl_ = SSL_new(context);
  incoming_ = BIO_new(BIO_s_mem());
  outgoing_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || incoming_ == nullptr || outgoing_ == nullptr) {
    BIO_free(incoming_);
    BIO_free(outgoing_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    fail("out of memory setting up TLS");
    return;
  }
  // An empty buffer means that nothing has arrived yet, not that nothing
  // ever will: OpenSSL is to ask for more rather than see the end.
  BIO_set_mem_eof_return(incoming_, -1);
  SSL_set_bio(ssl_, incoming_, outgoing_);
  SSL_set_connect_state(ssl_);
  SSL_set_msg_callback(ssl_, noteRecord);
  SSL_set_msg_callback_arg(ssl_, this);

  const bool http2 = offer == AlpnOffer::Http2AndHttp1;
  // Unlike the rest of OpenSSL, this one returns 0 on success.
  if (SSL_set_alpn_protos(ssl_, http2 ? offerHttp2AndHttp1 : offerHttp1Only,
                          http2 ? sizeof offerHttp2AndHttp1 : sizeof offerHttp1Only) != 0) {
    fail("out of memory setting up TLS");
    return;
  }

  std::string name(host);
  const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
  if (bracketed) {
    name = name.substr(1, name.size() - 2);
    // A zone ("%25eth0") names our interface, not the server's address.
    name = name.substr(0, name.find('%'));
  } else if (!name.empty() && name.back() == '.') {
    name.pop_back(); // the absolute form of the same name, which no certificate spells
  }
  X509_VERIFY_PARAM* check = SSL_get0_param(ssl_);
  // Only subject alternative names count, and a wildcard only as the whole
  // leftmost label.
  X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                             X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Brackets hold an IPv6 address and nothing else.
  const bool address = isAddress(AF_INET6, name) || (!bracketed && isAddress(AF_INET, name));
  bool named = false;
  if (address) {
    // SNI carries host names only (RFC 6066); an address is checked as one.
    named = X509_VERIFY_PARAM_set1_ip_asc(check, name.c_str()) == 1;
  } else if (!bracketed && !name.empty()) {
    named = SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1 &&
            X509_VERIFY_PARAM_set1_host(check, name.data(), name.size()) == 1;
  }
  if (!named)
    fail("unusable TLS host name \"" + std::string(host) + "\"");
  ERR_clear_error();
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

void TlsSession::noteRecord(int writing, int, int contentType, const void* bytes, size_t length,
                            SSL* ssl, void* self) {
  if (writing || length == 0)
    return;
  const auto type = *static_cast<const unsigned char*>(bytes);
  bool application = false;
  if (contentType == SSL3_RT_INNER_CONTENT_TYPE)
    application = type == SSL3_RT_APPLICATION_DATA;
  else if (contentType == SSL3_RT_HEADER && SSL_version(ssl) < TLS1_3_VERSION)
    application = type == SSL3_RT_APPLICATION_DATA; // TLS 1.3 hides the type until decrypted
  if (application)
    static_cast<TlsSession*>(self)->applicationDataArrived_ = true;
}

void TlsSession::fail(const std::string& reason) {
  if (failed_)
    return;
  failed_ = true;
  failure_ = reason;
}

// Fails with the first error OpenSSL queued on this thread, the one nearest
// the cause, and leaves the queue empty for whoever uses OpenSSL next here.
void TlsSession::failFromQueue(const char* during) {
  std::string reason = during;
  if (unsigned long code = ERR_peek_error(); code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason += ": ";
    reason += text != nullptr ? text : "error " + std::to_string(ERR_GET_REASON(code));
  } else {
    reason += ": the connection ended";
  }
  ERR_clear_error();
  fail(reason);
}

void TlsSession::feedCiphertext(std::string_view bytes) {
  if (ssl_ == nullptr || endOfCiphertext_)
    return;
  while (!bytes.empty()) {
    int piece = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
    if (BIO_write(incoming_, bytes.data(), piece) != piece) {
      fail("out of memory holding TLS records");
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(piece));
  }
}

void TlsSession::feedEndOfCiphertext() {
  if (ssl_ == nullptr)
    return;
  endOfCiphertext_ = true;
  // From now on an empty buffer is the end.
  BIO_set_mem_eof_return(incoming_, 0);
}

size_t TlsSession::pendingCiphertext() const {
  return ssl_ != nullptr ? BIO_ctrl_pending(outgoing_) : 0;
}

std::string TlsSession::takeCiphertext() {
  std::string bytes(pendingCiphertext(), '\0');
  size_t taken = 0;
  if (!bytes.empty() && BIO_read_ex(outgoing_, bytes.data(), bytes.size(), &taken) != 1)
    taken = 0;
  bytes.resize(taken);
  return bytes;
}

HandshakeStatus TlsSession::handshake() {
  if (failed_)
    return HandshakeStatus::Failed;
  if (handshakeDone_)
    return HandshakeStatus::Done;
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    handshakeDone_ = true;
    return HandshakeStatus::Done;
  }
  int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
    return HandshakeStatus::WantIO;
  if (long verified = SSL_get_verify_result(ssl_); verified != X509_V_OK) {
    ERR_clear_error();
    fail(std::string("the server's certificate was refused: ") +
         X509_verify_cert_error_string(verified));
  } else {
    failFromQueue("TLS handshake failed");
  }
  return HandshakeStatus::Failed;
}

size_t TlsSession::writePlain(std::string_view bytes) {
  if (failed_ || !handshakeDone_ || shutdownSent_ || bytes.empty())
    return 0;
  ERR_clear_error();
  // Partial writes hand back one record at a time.
  size_t accepted = 0;
  while (accepted < bytes.size()) {
    size_t written = 0;
    int result = SSL_write_ex(ssl_, bytes.data() + accepted, bytes.size() - accepted, &written);
    if (result != 1) {
      int error = SSL_get_error(ssl_, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        failFromQueue("TLS write failed");
      break;
    }
    accepted += written;
  }
  return accepted;
}

PlainRead TlsSession::readPlain(std::span<char> buffer) {
  if (closed_)
    return {closedCleanly_ ? ReadStatus::ClosedCleanly : ReadStatus::ClosedUncleanly};
  if (failed_) {
    closed_ = true;
    return {ReadStatus::ClosedUncleanly};
  }
  if (!handshakeDone_ || buffer.empty())
    return {ReadStatus::WantIO};
  ERR_clear_error();
  size_t count = 0;
  int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &count);
  if (result == 1)
    return {ReadStatus::Data, count};
  int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
    return {ReadStatus::WantIO};
  closed_ = true;
  if (error == SSL_ERROR_ZERO_RETURN) {
    closedCleanly_ = true;
    return {ReadStatus::ClosedCleanly};
  }
  failFromQueue("TLS read failed");
  return {ReadStatus::ClosedUncleanly};
}

void TlsSession::shutdown() {
  if (ssl_ == nullptr || shutdownSent_)
    return;
  shutdownSent_ = true;
  // Mid-handshake there is nothing to close politely: the caller just drops
  // the connection.
  if (handshakeDone_ && !failed_) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
}

AlpnProtocol TlsSession::alpn() const {
  if (ssl_ == nullptr)
    return AlpnProtocol::None;
  const unsigned char* chosen = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl_, &chosen, &length);
  std::string_view name(reinterpret_cast<const char*>(chosen), chosen != nullptr ? length : 0);
  if (name == "h2")
    return AlpnProtocol::Http2;
  if (name == "http/1.1")
    return AlpnProtocol::Http1;
  return AlpnProtocol::None;
}

int TlsSession::tlsVersion() const { return handshakeDone_ ? SSL_version(ssl_) : 0; }

} // namespace pipehook
