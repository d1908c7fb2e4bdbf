#include "certificate_scan.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace pipehook {

namespace {

constexpr std::string_view beginLine = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view endLine = "-----END CERTIFICATE-----";
constexpr std::string_view endLineAfterLineEnd = "\n-----END CERTIFICATE-----";

// The longest base64 line decoded here; PEM writers use 64, some 76. Much
// longer lines make OpenSSL's reader work in pieces, which is left to it.
constexpr size_t longestLine = 76;

struct Line {
  std::string_view text; // without LF or CR LF
  size_t next; // where the following line starts
  bool ended; // false for the last line of a text without LF
};

Line lineAt(std::string_view text, size_t at) {
  size_t end = text.find('\n', at);
  bool ended = end != std::string_view::npos;
  if (!ended)
    end = text.size();
  size_t stop = end > at && text[end - 1] == '\r' ? end - 1 : end;
  return {text.substr(at, stop - at), ended ? end + 1 : end, ended};
}

// The value of each base64 digit; -1 for any other byte, '=' included.
constexpr std::array<signed char, 256> base64Values = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  constexpr std::string_view digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < digits.size(); ++i)
    values[static_cast<unsigned char>(digits[i])] = static_cast<signed char>(i);
  return values;
}();

// Adds the bits of one base64 digit to `bits` and writes every full byte.
// Returns false for a byte that is no digit where a digit must stand.
bool addBase64Digit(char c, unsigned& bits, int& bitCount, size_t& padding, char*& out) {
  int value = base64Values[static_cast<unsigned char>(c)];
  if (value < 0)
    return c == '=' && ++padding <= 2;
  if (padding > 0)
    return false; // digits after the padding
  bits = bits << 6 | static_cast<unsigned>(value);
  bitCount += 6;
  if (bitCount >= 8) {
    bitCount -= 8;
    *out++ = static_cast<char>(bits >> bitCount);
    bits &= (1u << bitCount) - 1;
  }
  return true;
}

} // namespace

std::string_view certificateBlockAt(std::string_view text, size_t begin) {
  size_t end = text.find(endLineAfterLineEnd, begin);
  if (end != std::string_view::npos)
    end = text.find('\n', end + endLineAfterLineEnd.size());
  return text.substr(begin, end == std::string_view::npos ? end : end + 1 - begin);
}

std::optional<std::string> decodeUsualBlock(std::string_view block) {
  Line line = lineAt(block, 0);
  if (line.text != beginLine || !line.ended)
    return std::nullopt;
  std::string der(block.size() / 4 * 3, '\0');
  char* out = der.data();
  unsigned bits = 0;
  int bitCount = 0;
  size_t characters = 0;
  size_t padding = 0;
  for (;;) {
    line = lineAt(block, line.next);
    if (line.next == block.size() && line.text == endLine)
      break;
    if (!line.ended || line.text.empty() || line.text.size() > longestLine)
      return std::nullopt;
    characters += line.text.size();
    // Whole groups of four digits, as nearly all lines are made of, in one
    // step; the rest, padding and strays digit by digit.
    size_t at = 0;
    if (bitCount == 0 && padding == 0) {
      const auto* digits = reinterpret_cast<const unsigned char*>(line.text.data());
      char* written = out;
      for (; at + 4 <= line.text.size(); at += 4) {
        int a = base64Values[digits[at]];
        int b = base64Values[digits[at + 1]];
        int c = base64Values[digits[at + 2]];
        int d = base64Values[digits[at + 3]];
        if ((a | b | c | d) < 0)
          break;
        unsigned value = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
        written[0] = static_cast<char>(value >> 16);
        written[1] = static_cast<char>(value >> 8);
        written[2] = static_cast<char>(value);
        written += 3;
      }
      out = written;
    }
    for (; at < line.text.size(); ++at) {
      if (!addBase64Digit(line.text[at], bits, bitCount, padding, out))
        return std::nullopt;
    }
  }
  if (characters == 0 || characters % 4 != 0 || bits != 0)
    return std::nullopt;
  der.resize(static_cast<size_t>(out - der.data()));
  return der;
}

std::optional<std::string> readCertificateBlock(std::string_view text, size_t begin) {
  size_t available = std::min<size_t>(text.size() - begin, INT_MAX);
  BIO* input = BIO_new_mem_buf(text.data() + begin, static_cast<int>(available));
  if (input == nullptr)
    return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  std::optional<std::string> certificate;
  // PEM_read_bio never decrypts, so an encrypted block cannot make OpenSSL
  // ask the terminal for a pass phrase.
  if (PEM_read_bio(input, &name, &header, &der, &length) == 1 &&
      std::strcmp(name, "CERTIFICATE") == 0)
    certificate.emplace(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  BIO_free(input);
  return certificate;
}

namespace {

// A DER element with a one-byte tag and a definite length.
struct DerElement {
  unsigned char tag;
  std::string_view whole;
  std::string_view content;
};

std::optional<DerElement> firstElement(std::string_view der) {
  if (der.size() < 2 || (der[0] & 0x1f) == 0x1f)
    return std::nullopt;
  size_t header = 2;
  size_t length = static_cast<unsigned char>(der[1]);
  if (length & 0x80) {
    size_t count = length & 0x7f;
    if (count == 0 || count > 4 || der.size() < header + count)
      return std::nullopt; // indefinite, or longer than anything read here
    length = 0;
    for (size_t i = 0; i < count; ++i)
      length = length << 8 | static_cast<unsigned char>(der[header + i]);
    header += count;
  }
  if (length > der.size() - header)
    return std::nullopt;
  return DerElement{static_cast<unsigned char>(der[0]), der.substr(0, header + length),
                    der.substr(header, length)};
}

constexpr uint64_t fnvOffset = 14695981039346656037ull;
constexpr uint64_t fnvPrime = 1099511628211ull;

uint64_t fnvAdd(uint64_t hash, unsigned char byte) { return (hash ^ byte) * fnvPrime; }

// Adds to `hash` what X509_NAME_cmp keeps of a string value, or returns
// nothing for a kind of value it does not fold. OpenSSL compares these string
// types as UTF-8 text with white space trimmed and collapsed and ASCII letters
// lowered, other types byte for byte; the ASCII letters and digits of the
// text, lowered, survive that unchanged, so they are what is hashed.
std::optional<uint64_t> addFoldedText(uint64_t hash, unsigned char tag, std::string_view bytes) {
  size_t unit;
  switch (tag) {
    case 0x0c: // UTF8String; bytes of multi-byte characters are all >= 0x80
    case 0x13: // PrintableString
    case 0x14: // T61String, read by OpenSSL as Latin-1
    case 0x16: // IA5String
    case 0x1a: // VisibleString
      unit = 1;
      break;
    case 0x1e: unit = 2; break; // BMPString
    case 0x1c: unit = 4; break; // UniversalString
    default: return std::nullopt;
  }
  if (bytes.size() % unit != 0)
    return std::nullopt;
  for (size_t at = 0; at < bytes.size(); at += unit) {
    uint32_t character = 0;
    for (size_t i = 0; i < unit; ++i)
      character = character << 8 | static_cast<unsigned char>(bytes[at + i]);
    if (character >= 'A' && character <= 'Z')
      character += 'a' - 'A';
    if ((character >= 'a' && character <= 'z') || (character >= '0' && character <= '9'))
      hash = fnvAdd(hash, static_cast<unsigned char>(character));
  }
  return hash;
}

} // namespace

std::optional<std::string_view> encodedSubject(std::string_view der) {
  std::optional<DerElement> certificate = firstElement(der);
  if (!certificate || certificate->tag != 0x30)
    return std::nullopt;
  std::optional<DerElement> toBeSigned = firstElement(certificate->content);
  if (!toBeSigned || toBeSigned->tag != 0x30)
    return std::nullopt;
  std::string_view rest = toBeSigned->content;
  std::optional<DerElement> field = firstElement(rest);
  if (field && field->tag == 0xa0) // the version, when not the default
    rest.remove_prefix(field->whole.size());
  // Serial number, signature algorithm, issuer and validity come first.
  for (unsigned char tag : {0x02, 0x30, 0x30, 0x30}) {
    field = firstElement(rest);
    if (!field || field->tag != tag)
      return std::nullopt;
    rest.remove_prefix(field->whole.size());
  }
  field = firstElement(rest);
  if (!field || field->tag != 0x30)
    return std::nullopt;
  return field->whole;
}

std::optional<uint64_t> nameDigest(std::string_view der) {
  std::optional<DerElement> name = firstElement(der);
  if (!name || name->tag != 0x30 || name->whole.size() != der.size())
    return std::nullopt;
  // OpenSSL sorts the attributes of each relative name when it compares, so
  // every attribute adds to the digest on its own, in whatever order.
  uint64_t digest = 0;
  for (std::string_view names = name->content; !names.empty();) {
    std::optional<DerElement> relative = firstElement(names);
    if (!relative || relative->tag != 0x31)
      return std::nullopt;
    names.remove_prefix(relative->whole.size());
    for (std::string_view attributes = relative->content; !attributes.empty();) {
      std::optional<DerElement> attribute = firstElement(attributes);
      if (!attribute || attribute->tag != 0x30)
        return std::nullopt;
      attributes.remove_prefix(attribute->whole.size());
      std::optional<DerElement> type = firstElement(attribute->content);
      if (!type || type->tag != 0x06)
        return std::nullopt;
      std::optional<DerElement> value = firstElement(attribute->content.substr(type->whole.size()));
      if (!value || type->whole.size() + value->whole.size() != attribute->content.size())
        return std::nullopt;
      uint64_t hash = fnvOffset;
      for (char byte : type->content)
        hash = fnvAdd(hash, static_cast<unsigned char>(byte));
      std::optional<uint64_t> folded =
          addFoldedText(fnvAdd(hash, 0xff), value->tag, value->content);
      if (!folded)
        return std::nullopt;
      digest += *folded;
    }
  }
  return digest;
}

} // namespace pipehook
