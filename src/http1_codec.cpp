#include "http1_codec.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace pipehook {

namespace {

constexpr std::string_view userAgent = "pipehook/" PIPEHOOK_VERSION;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The URL parser has already refused a "%" without two hex digits after it;
// one that slips through anyway is kept as it is.
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + ('a' - 'A'));
    if (c != lowerB[i])
      return false;
  }
  return true;
}

// RFC 9110, section 5.6.2.
bool isTokenCharacter(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Calls `each` with every element of a comma-separated list, blanks trimmed;
// empty elements are skipped, as RFC 9110, section 5.6.1 asks.
template <typename Each> void forEachListElement(std::string_view value, Each each) {
  while (true) {
    const size_t comma = value.find(',');
    std::string_view element = trimmed(value.substr(0, comma));
    if (!element.empty())
      each(element);
    if (comma == std::string_view::npos)
      return;
    value.remove_prefix(comma + 1);
  }
}

std::optional<uint64_t> decimalValue(std::string_view digits) {
  if (digits.empty())
    return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

unsigned defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

} // namespace

// ---- Request heads -----------------------------------------------------------

std::optional<Credentials> credentialsOf(const Authority& authority) {
  if (!authority.hasUserinfo)
    return std::nullopt;
  std::string_view userinfo = authority.userinfo;
  const size_t colon = userinfo.find(':');
  Credentials credentials;
  credentials.user = percentDecoded(userinfo.substr(0, colon));
  if (colon != std::string_view::npos)
    credentials.password = percentDecoded(userinfo.substr(colon + 1));
  return credentials;
}

std::string basicAuthorization(const Credentials& credentials) {
  const std::string plain = credentials.user + ":" + credentials.password;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(plain.data()),
                                     static_cast<int>(plain.size()));
  encoded.resize(static_cast<size_t>(length));
  return "Basic " + encoded;
}

std::string requestHost(const Authority& authority) {
  const std::string& host = authority.host;
  if (host.starts_with('[')) {
    std::string inner = host.substr(1, host.size() - 2);
    inner.erase(std::min(inner.find('%'), inner.size())); // the zone means nothing to the peer
    in6_addr address{};
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, inner.c_str(), &address) == 1 &&
        inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr)
      return std::string("[").append(text).append("]");
    return host; // an IPvFuture literal
  }
  in_addr address{};
  char text[INET_ADDRSTRLEN];
  if (inet_aton(host.c_str(), &address) != 0 &&
      inet_ntop(AF_INET, &address, text, sizeof text) != nullptr)
    return text;
  return host;
}

unsigned effectivePort(const Url& url) {
  return parsePort(url.authority.port).value_or(defaultPort(url.scheme));
}

std::string hostHeaderValue(const Url& url) {
  std::string value = requestHost(url.authority);
  const unsigned port = effectivePort(url);
  if (port != defaultPort(url.scheme))
    value.append(":").append(std::to_string(port));
  return value;
}

std::string originFormTarget(const Url& url) {
  // clientUrl already encodes the path and query as the client sends them;
  // the target is what follows the authority.
  std::string target = clientUrl(url);
  target.erase(0, url.scheme.size() + 3 + clientAuthority(url.authority).size());
  if (!target.starts_with('/'))
    return std::string("/").append(target);
  return target;
}

std::string absoluteFormTarget(const Url& url) {
  return url.scheme + "://" + hostHeaderValue(url) + originFormTarget(url);
}

void appendRequestHead(std::string& out, const RequestHeadParts& parts) {
  out.append(parts.postBodyLength ? "POST " : "GET ");
  out.append(parts.absoluteForm ? absoluteFormTarget(parts.url) : originFormTarget(parts.url));
  out.append(" HTTP/1.1\r\n");
  appendHeader(out, "Host", hostHeaderValue(parts.url));
  if (std::optional<Credentials> credentials = credentialsOf(parts.url.authority))
    appendHeader(out, "Authorization", basicAuthorization(*credentials));
  if (parts.proxyCredentials)
    appendHeader(out, "Proxy-Authorization", basicAuthorization(*parts.proxyCredentials));
  appendHeader(out, "User-Agent", userAgent);
  appendHeader(out, "Accept-Encoding", "gzip");
  if (parts.postBodyLength) {
    appendHeader(out, "Content-Type", "application/json");
    appendHeader(out, "Content-Length", std::to_string(*parts.postBodyLength));
  }
  out.append("\r\n");
}

void appendConnectRequest(std::string& out, const Url& target,
                          const std::optional<Credentials>& proxyCredentials) {
  const std::string hostPort =
      requestHost(target.authority) + ":" + std::to_string(effectivePort(target));
  out.append("CONNECT ").append(hostPort).append(" HTTP/1.1\r\n");
  appendHeader(out, "Host", hostPort);
  if (proxyCredentials)
    appendHeader(out, "Proxy-Authorization", basicAuthorization(*proxyCredentials));
  appendHeader(out, "User-Agent", userAgent);
  out.append("\r\n");
}

// ---- Reading replies ---------------------------------------------------------

const char* describeHttp1Error(Http1Error error) {
  switch (error) {
    case Http1Error::None: return "no error";
    case Http1Error::BadStatusLine: return "malformed status line";
    case Http1Error::BadHeaderLine: return "malformed header line";
    case Http1Error::BadLineEnd: return "carriage return inside a line";
    case Http1Error::HeadTooLong: return "reply head too long";
    case Http1Error::UnexpectedUpgrade: return "unrequested protocol switch (101)";
    case Http1Error::BadContentLength: return "malformed Content-Length";
    case Http1Error::ConflictingContentLength: return "conflicting Content-Length values";
    case Http1Error::BadTransferEncoding: return "malformed Transfer-Encoding";
    case Http1Error::BadChunk: return "malformed chunk";
    case Http1Error::Truncated: return "connection closed before the reply was complete";
  }
  return "unknown error";
}

Http1ResponseParser::Http1ResponseParser(Http1Request request) : request_(request) {}

size_t Http1ResponseParser::feed(std::string_view bytes) {
  if (complete_ || failed())
    return 0;
  if (!bytes.empty())
    anyByte_ = true;
  size_t used = 0;
  while (used < bytes.size() && !complete_ && !failed()) {
    const bool headWasComplete = headComplete_;
    const std::string_view rest = bytes.substr(used);
    switch (stage_) {
      case Stage::LengthBody:
      case Stage::ChunkData:
      case Stage::UntilCloseBody: used += feedBody(rest); break;
      default: used += feedLine(rest); break;
    }
    if (headComplete_ && !headWasComplete)
      break;
  }
  return used;
}

bool Http1ResponseParser::finishAtEof() {
  if (complete_ || failed())
    return complete_;
  if (stage_ == Stage::UntilCloseBody) {
    stage_ = Stage::Done;
    complete_ = true;
  } else {
    fail(Http1Error::Truncated);
  }
  return complete_;
}

namespace {

// Whether `start`, the first bytes of a line, may begin "HTTP/1.".
bool couldBeStatusLine(std::string_view start) {
  constexpr std::string_view prefix = "HTTP/1.";
  return prefix.starts_with(start.substr(0, prefix.size()));
}

} // namespace

// Line stages: the bytes up to and including the next LF, or all of them when
// no LF has come yet.
size_t Http1ResponseParser::feedLine(std::string_view bytes) {
  const size_t lf = bytes.find('\n');
  const size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
  if (headBytes_ + take > maxHttp1HeadBytes) {
    fail(Http1Error::HeadTooLong);
    return take;
  }
  headBytes_ += take;
  if (lf == std::string_view::npos) {
    line_.append(bytes);
    // What is no status line shows itself in its first bytes; waiting for
    // a line end that a server sending anything else may never send would
    // hold the post until the stall bound.
    if (stage_ == Stage::StatusLine && !couldBeStatusLine(line_))
      fail(Http1Error::BadStatusLine);
    return take;
  }
  // A line that arrived whole is read where it lies.
  std::string_view line = bytes.substr(0, lf);
  if (!line_.empty()) {
    line_.append(line);
    line = line_;
  }
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  // As for a line still coming above, so that how the bytes were cut up
  // makes no difference to the verdict.
  if (stage_ == Stage::StatusLine && !couldBeStatusLine(line))
    fail(Http1Error::BadStatusLine);
  else if (line.find('\r') != std::string_view::npos)
    fail(Http1Error::BadLineEnd);
  else
    takeLine(line);
  line_.clear();
  return take;
}

size_t Http1ResponseParser::feedBody(std::string_view bytes) {
  if (stage_ == Stage::UntilCloseBody) {
    bodyBytes_ += bytes.size();
    return bytes.size();
  }
  const size_t take = remaining_ < bytes.size() ? static_cast<size_t>(remaining_) : bytes.size();
  remaining_ -= take;
  bodyBytes_ += take;
  if (remaining_ == 0) {
    if (stage_ == Stage::LengthBody) {
      stage_ = Stage::Done;
      complete_ = true;
    } else {
      stage_ = Stage::ChunkDataEnd;
      headBytes_ = 0;
    }
  }
  return take;
}

void Http1ResponseParser::takeLine(std::string_view line) {
  switch (stage_) {
    case Stage::StatusLine: takeStatusLine(line); break;
    case Stage::HeaderLines: takeHeaderLine(line); break;
    case Stage::ChunkSizeLine: takeChunkSizeLine(line); break;
    case Stage::ChunkDataEnd:
      if (!line.empty()) {
        fail(Http1Error::BadChunk);
        break;
      }
      stage_ = Stage::ChunkSizeLine;
      headBytes_ = 0;
      break;
    case Stage::TrailerLines:
      // Trailer fields are skipped unread: nothing in them matters to us.
      if (line.empty()) {
        stage_ = Stage::Done;
        complete_ = true;
      }
      break;
    default: break;
  }
}

// "HTTP/1.x NNN reason"; the reason may be missing, with or without the blank
// before it.
void Http1ResponseParser::takeStatusLine(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ') {
    fail(Http1Error::BadStatusLine);
    return;
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      fail(Http1Error::BadStatusLine);
      return;
    }
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100 || (line.size() > 12 && !isBlank(line[12]))) {
    fail(Http1Error::BadStatusLine);
    return;
  }
  status_ = status;
  if (status == 101) {
    fail(Http1Error::UnexpectedUpgrade);
    return;
  }
  resetHeadFields();
  http10_ = line[7] == '0';
  stage_ = Stage::HeaderLines;
}

void Http1ResponseParser::resetHeadFields() {
  pendingHeader_.clear();
  connectionClose_ = false;
  connectionKeepAlive_ = false;
  contentLength_.reset();
  transferEncoding_ = false;
  chunkedLast_ = false;
  location_.reset();
}

// A header line is held until the next line shows that no continuation
// (obs-fold) follows it.
void Http1ResponseParser::takeHeaderLine(std::string_view line) {
  if (!line.empty() && isBlank(line.front())) {
    if (pendingHeader_.empty()) {
      fail(Http1Error::BadHeaderLine);
      return;
    }
    pendingHeader_.push_back(' ');
    pendingHeader_.append(trimmed(line));
    return;
  }
  if (!pendingHeader_.empty()) {
    takeHeader(pendingHeader_);
    if (failed())
      return;
  }
  if (line.empty()) {
    pendingHeader_.clear();
    endOfHead();
  } else {
    pendingHeader_.assign(line);
  }
}

void Http1ResponseParser::takeHeader(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    fail(Http1Error::BadHeaderLine);
    return;
  }
  const std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (!isTokenCharacter(c)) {
      fail(Http1Error::BadHeaderLine);
      return;
    }
  }
  if (status_ < 200)
    return; // an interim reply's headers mean nothing to us
  const std::string_view value = trimmed(line.substr(colon + 1));

  if (equalsIgnoringCase(name, "content-length")) {
    if (value.empty()) {
      fail(Http1Error::BadContentLength);
      return;
    }
    forEachListElement(value, [&](std::string_view element) {
      std::optional<uint64_t> length = decimalValue(element);
      if (!length)
        fail(Http1Error::BadContentLength);
      else if (contentLength_ && *contentLength_ != *length)
        fail(Http1Error::ConflictingContentLength);
      else
        contentLength_ = length;
    });
    if (!failed() && !contentLength_)
      fail(Http1Error::BadContentLength); // only commas
  } else if (equalsIgnoringCase(name, "transfer-encoding")) {
    transferEncoding_ = true;
    forEachListElement(value, [&](std::string_view element) {
      const std::string_view coding = trimmed(element.substr(0, element.find(';')));
      if (chunkedLast_)
        fail(Http1Error::BadTransferEncoding); // chunked must be applied last, and once
      chunkedLast_ = equalsIgnoringCase(coding, "chunked");
    });
  } else if (equalsIgnoringCase(name, "connection")) {
    forEachListElement(value, [&](std::string_view option) {
      if (equalsIgnoringCase(option, "close"))
        connectionClose_ = true;
      else if (equalsIgnoringCase(option, "keep-alive"))
        connectionKeepAlive_ = true;
    });
  } else if (equalsIgnoringCase(name, "location") && !location_) {
    location_ = std::string(value);
  }
}

void Http1ResponseParser::endOfHead() {
  if (status_ < 200) {
    stage_ = Stage::StatusLine; // the final reply is still to come
    headBytes_ = 0;
    return;
  }
  headComplete_ = true;
  if (request_ == Http1Request::Connect && status_ < 300)
    framing_ = BodyFraming::None; // the tunnel starts right after the head
  else if (status_ == 204 || status_ == 304)
    framing_ = BodyFraming::None;
  else if (transferEncoding_)
    framing_ = chunkedLast_ ? BodyFraming::Chunked : BodyFraming::UntilClose;
  else if (contentLength_)
    framing_ = *contentLength_ == 0 ? BodyFraming::None : BodyFraming::Length;
  else
    framing_ = BodyFraming::UntilClose;

  mustClose_ = connectionClose_ || (http10_ && !connectionKeepAlive_) ||
               framing_ == BodyFraming::UntilClose || (transferEncoding_ && contentLength_);

  headBytes_ = 0;
  switch (framing_) {
    case BodyFraming::None:
      stage_ = Stage::Done;
      complete_ = true;
      break;
    case BodyFraming::Length:
      remaining_ = *contentLength_;
      stage_ = Stage::LengthBody;
      break;
    case BodyFraming::Chunked: stage_ = Stage::ChunkSizeLine; break;
    case BodyFraming::UntilClose: stage_ = Stage::UntilCloseBody; break;
  }
}

// "hex-size [; extensions]"; the extensions are skipped.
void Http1ResponseParser::takeChunkSizeLine(std::string_view line) {
  uint64_t size = 0;
  size_t i = 0;
  for (; i < line.size() && isHex(line[i]); ++i) {
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) {
      fail(Http1Error::BadChunk);
      return;
    }
    size = size << 4 | static_cast<uint64_t>(hexValue(line[i]));
  }
  std::string_view rest = line.substr(i);
  while (!rest.empty() && isBlank(rest.front()))
    rest.remove_prefix(1);
  if (i == 0 || (!rest.empty() && rest.front() != ';')) {
    fail(Http1Error::BadChunk);
    return;
  }
  headBytes_ = 0;
  if (size == 0) {
    stage_ = Stage::TrailerLines;
  } else {
    remaining_ = size;
    stage_ = Stage::ChunkData;
  }
}

void Http1ResponseParser::fail(Http1Error error) {
  if (error_ == Http1Error::None)
    error_ = error;
}

} // namespace pipehook
