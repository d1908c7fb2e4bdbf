// The bytes of HTTP/1.1 as this client speaks it: the heads of the requests
// it sends (a post, the GET after a 301/302/303, the CONNECT that opens a
// tunnel through a proxy), and an incremental reader of the replies.
//
// Nothing here touches a socket. The request writers append text to a buffer
// the caller owns; the reader is fed whatever bytes have arrived, in any
// split, and says how many it took, so the caller knows where a reply ends
// and where a tunnel's first TLS bytes begin.
//
// The reader is our own rather than Debian's libhttp-parser: that library is
// no longer maintained, and we need only a small part of HTTP/1.1 (a status,
// three headers, the framing of a body we throw away). A parser made for
// exactly that is shorter than the glue to a general one, behaves the same on
// every Debian release, and its limits are ours to choose and to fuzz.
//
// What the reader accepts and refuses, and why:
//   - Lines may end in CR LF or in a bare LF (RFC 9112, section 2.2 lets a
//     recipient take LF alone, and some small servers send it).
//     A CR anywhere else in a line is refused: it could only be an attempt to
//     make two readers see different lines.
//   - A header line that starts with a blank continues the previous one
//     (obs-fold); its text is joined with a space, as RFC 9112, section 5.2
//     asks of a user agent. Such a line right after the status line is
//     refused, since there is nothing for it to continue.
//   - One head may hold at most 64 KiB, its line ends included. Real replies
//     to a webhook post carry a few hundred bytes to a few KiB of headers,
//     and nginx answers request heads larger than 8 to 32 KiB with an
//     error. The bound keeps a broken or hostile server from growing our
//     memory without end. The line of a chunk's size and each trailer line
//     count against the same bound.
//   - Interim replies (1xx) are skipped whole, their headers unread, except
//     101 Switching Protocols, which we never ask for and so refuse.
//   - Content-Length may be repeated or be a list only when every value is
//     the same (RFC 9110, section 8.6). Transfer-Encoding whose last coding
//     is chunked overrides it, and then the connection is not reused: such a
//     reply is how request smuggling starts (RFC 9112, section 6.3). A
//     Transfer-Encoding that does not end in chunked makes the body end when
//     the connection closes.
//   - The body is counted and dropped, never decoded: a post is answered
//     once the final head is in, and the body is read only so that the
//     connection can carry the next request.
#pragma once

#include "url.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pipehook {

// ---- Request heads -----------------------------------------------------------

// A user and password as sent: taken from user information "user[:password]",
// split at the first ":" and percent-decoded, as browsers read them.
struct Credentials {
  std::string user;
  std::string password;
};

// The credentials an authority carries; nothing when it has no user
// information. ("http://@host" has some, with an empty user; chooseProxy
// already drops that case for proxies.)
std::optional<Credentials> credentialsOf(const Authority& authority);

// "Basic " and base64 of "user:password", for Authorization and
// Proxy-Authorization.
std::string basicAuthorization(const Credentials& credentials);

// The host as it appears in a request head: an IPv4 address written in one of
// the short or numeric forms that inet_aton reads (127.1, 0x7f.0.0.1,
// 2130706433) in its dotted-decimal form, an IPv6 literal in its canonical
// text in brackets without a zone, any other host as written: proxies that
// compare the target with a list, and servers that check Host, expect the
// usual form.
std::string requestHost(const Authority& authority);

// The port a URL names: the one written, else 80 for http and 443 for https.
unsigned effectivePort(const Url& url);

// The value of Host for a request to `url`: requestHost, then ":port" unless
// the port is the scheme's default (written or not), as RFC 9110 has it.
std::string hostHeaderValue(const Url& url);

// The request target: origin-form ("/path?query", "/" for an empty path), or
// absolute-form ("http://host[:port]/path?query", no user information) for a
// request that goes to an HTTP proxy in the clear. Never a fragment. Bytes
// outside printable ASCII are percent-encoded as in clientUrl.
std::string originFormTarget(const Url& url);
std::string absoluteFormTarget(const Url& url);

// What is known of a request before its head is written.
struct RequestHeadParts {
  const Url& url;
  // The length of the JSON body of a POST; nothing for a GET (the request
  // that follows a 301, 302 or 303), which has neither body nor its headers.
  std::optional<size_t> postBodyLength;
  // Credentials for the HTTP proxy that gets the request in the clear (an
  // http:// URL through an http:// proxy); only with absoluteForm.
  std::optional<Credentials> proxyCredentials;
  // The target in absolute-form, because the request goes to an HTTP proxy.
  bool absoluteForm = false;
};

// Appends the request line and headers, up to and including the empty line:
//   METHOD TARGET HTTP/1.1, Host, Authorization (when the URL has user
//   information), Proxy-Authorization (when proxy credentials are given),
//   User-Agent, Accept-Encoding: gzip, and for a POST Content-Type and
//   Content-Length.
// No other header: no Expect (a server would first have to send 100
// Continue), no Accept, no Connection (HTTP/1.1 keeps the connection open by
// default), no Transfer-Encoding (the length is always known).
void appendRequestHead(std::string& out, const RequestHeadParts& parts);

// Appends the CONNECT request that asks an HTTP proxy for a tunnel to the
// host and port of `target`: "CONNECT host:port HTTP/1.1", Host with the same
// value, Proxy-Authorization when credentials are given, User-Agent.
void appendConnectRequest(std::string& out, const Url& target,
                          const std::optional<Credentials>& proxyCredentials);

// ---- Reading replies ---------------------------------------------------------

enum class Http1Error {
  None,
  BadStatusLine, // not "HTTP/1.x NNN [reason]", or a status below 100
  BadHeaderLine, // no ":", a name that is no token, a blank before the ":"
  BadLineEnd, // a CR not followed by LF
  HeadTooLong, // a head or a chunk line over maxHttp1HeadBytes
  UnexpectedUpgrade, // 101 Switching Protocols
  BadContentLength, // not a decimal number, or too large
  ConflictingContentLength,
  BadTransferEncoding, // chunked twice, or before another coding
  BadChunk, // a chunk size that is no hex number, data not followed by a line end
  Truncated, // the connection closed before the reply was complete
};

const char* describeHttp1Error(Http1Error error);

inline constexpr size_t maxHttp1HeadBytes = 64 * 1024;

// What the reply answers: CONNECT changes what a 2xx means.
enum class Http1Request { Ordinary, Connect };

// How the final reply's body ends.
enum class BodyFraming {
  None, // 204, 304, a 2xx to CONNECT, or Content-Length: 0
  Length, // Content-Length bytes
  Chunked,
  UntilClose, // no length given: the body ends when the connection closes
};

// Reads one reply (with any interim replies before it). Feed it the bytes as
// they arrive; it copies only the line it is reading, and keeps nothing of
// the body.
class Http1ResponseParser {
public:
  explicit Http1ResponseParser(Http1Request request = Http1Request::Ordinary);

  // Takes bytes from the front of `bytes` and returns how many it took. It
  // stops early, so that the caller sees each moment where it happens:
  //   - right after the final reply's head (headComplete() turns true): the
  //     post has its answer; for a 2xx to CONNECT the tunnel starts with the
  //     next byte;
  //   - at the end of the reply (complete() turns true): what follows belongs
  //     to no reply of ours;
  //   - at an error (failed() turns true).
  // Once complete or failed, it takes nothing more.
  size_t feed(std::string_view bytes);

  // The connection was closed by the server. A body that runs until the close
  // is then complete; anything else that is not yet complete fails as
  // Truncated. Returns complete().
  bool finishAtEof();

  // True once any byte of a reply was fed (even one that was then refused).
  bool anyByteReceived() const { return anyByte_; }
  // The status of the last status line read: an interim one while only that
  // has arrived, the final one from headComplete() on; 0 before any.
  int status() const { return status_; }
  bool headComplete() const { return headComplete_; }
  bool complete() const { return complete_; }
  bool failed() const { return error_ != Http1Error::None; }
  Http1Error error() const { return error_; }

  // Of the final reply, once headComplete():
  // The first Location header's value without surrounding blanks; nothing
  // when there is none.
  const std::optional<std::string>& location() const { return location_; }
  // The connection must not carry another request: "Connection: close", an
  // HTTP/1.0 reply without "Connection: keep-alive", a body that ends at the
  // close, or both Transfer-Encoding and Content-Length.
  bool mustClose() const { return mustClose_; }
  BodyFraming framing() const { return framing_; }
  // Body bytes read so far (chunk data only, for a chunked body).
  uint64_t bodyBytes() const { return bodyBytes_; }

private:
  enum class Stage {
    StatusLine,
    HeaderLines,
    LengthBody,
    ChunkSizeLine,
    ChunkData,
    ChunkDataEnd,
    TrailerLines,
    UntilCloseBody,
    Done,
  };

  size_t feedLine(std::string_view bytes);
  size_t feedBody(std::string_view bytes);
  void takeLine(std::string_view line);
  void takeStatusLine(std::string_view line);
  void takeHeaderLine(std::string_view line);
  void takeHeader(std::string_view line);
  void endOfHead();
  void takeChunkSizeLine(std::string_view line);
  void fail(Http1Error error);
  void resetHeadFields();

  Http1Request request_;
  Stage stage_ = Stage::StatusLine;
  std::string line_; // the line being read, without its end
  std::string pendingHeader_; // the last header line, until no fold follows
  size_t headBytes_ = 0; // of the current head or chunk line
  bool anyByte_ = false;
  bool headComplete_ = false;
  bool complete_ = false;
  Http1Error error_ = Http1Error::None;

  int status_ = 0;
  bool http10_ = false;
  bool connectionClose_ = false;
  bool connectionKeepAlive_ = false;
  std::optional<uint64_t> contentLength_;
  bool transferEncoding_ = false;
  bool chunkedLast_ = false;
  std::optional<std::string> location_;
  bool mustClose_ = false;
  BodyFraming framing_ = BodyFraming::None;
  uint64_t remaining_ = 0; // of a Content-Length body or of the current chunk
  uint64_t bodyBytes_ = 0;
};

} // namespace pipehook
