// Fuzz target for reading certificates without parsing them
// (certificate_scan.h), with OpenSSL itself as the oracle.
//
// Each input is used three ways:
//   - as the text after a line "-----BEGIN CERTIFICATE-----": whenever
//     decodeUsualBlock decodes the block, OpenSSL's PEM reader must yield the
//     same bytes, both from the whole text and from the block alone (which is
//     what lets the gathering skip a block it has seen);
//   - as a DER certificate: when d2i_X509 parses it and encodedSubject finds
//     a subject, that is the encoding of the subject OpenSSL parsed;
//   - as a DER name: when d2i_X509_NAME parses it and nameDigest reads it, a
//     name OpenSSL counts as equal (every value made UTF-8, ASCII letters
//     raised, blanks added around and inside) must have the same digest.
#include "certificate_scan.h"
#include "fuzz_support.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view got,
                       std::string_view want) {
  fuzz_support::fail("fuzz_certificate_scan", what, input, got, want);
}

std::string orNothing(const std::optional<std::string>& bytes) {
  return bytes ? *bytes : std::string("(nothing)");
}

void checkBlock(std::string_view input) {
  const std::string text = "-----BEGIN CERTIFICATE-----\n" + std::string(input);
  std::string_view block = pipehook::certificateBlockAt(text, 0);
  std::optional<std::string> usual = pipehook::decodeUsualBlock(block);
  if (!usual)
    return;
  std::optional<std::string> read = pipehook::readCertificateBlock(text, 0);
  if (read != usual)
    fail("the usual decoding differs from OpenSSL's reader", input, *usual, orNothing(read));
  std::optional<std::string> alone = pipehook::readCertificateBlock(block, 0);
  if (alone != usual)
    fail("OpenSSL's reader gives another result for the block alone", input, *usual,
         orNothing(alone));
}

std::string nameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t length = 0;
  if (X509_NAME_get0_der(name, &der, &length) != 1)
    return {};
  return std::string(reinterpret_cast<const char*>(der), length);
}

void checkCertificate(std::string_view input) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(input.data());
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(input.size()));
  if (certificate == nullptr)
    return;
  std::optional<std::string_view> subject = pipehook::encodedSubject(input);
  std::string parsed = nameDer(X509_get_subject_name(certificate));
  X509_free(certificate);
  if (subject && *subject != parsed)
    fail("encodedSubject differs from the subject OpenSSL parsed", input, *subject, parsed);
}

// `name` with every value written as UTF-8, its ASCII letters raised, and
// blanks before, after and next to every blank inside; OpenSSL's comparison
// ignores all of that. Null when a value does not convert.
X509_NAME* respelt(const X509_NAME* name) {
  X509_NAME* copy = X509_NAME_new();
  int previousSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) {
      X509_NAME_free(copy);
      return nullptr;
    }
    std::string value = " ";
    for (int at = 0; at < length; ++at) {
      char c = static_cast<char>(utf8[at]);
      value += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      if (c == ' ')
        value += '\t';
    }
    value += "  ";
    OPENSSL_free(utf8);
    int set = X509_NAME_ENTRY_set(entry);
    X509_NAME_add_entry_by_OBJ(copy, X509_NAME_ENTRY_get_object(entry), V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, set == previousSet ? -1 : 0);
    previousSet = set;
  }
  return copy;
}

void checkName(std::string_view input) {
  std::optional<uint64_t> digest = pipehook::nameDigest(input);
  const auto* cursor = reinterpret_cast<const unsigned char*>(input.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(input.size()));
  if (name == nullptr || !digest ||
      cursor != reinterpret_cast<const unsigned char*>(input.data()) + input.size()) {
    X509_NAME_free(name);
    return;
  }
  if (X509_NAME* other = respelt(name)) {
    std::string otherDer = nameDer(other);
    std::optional<uint64_t> otherDigest = pipehook::nameDigest(otherDer);
    if (X509_NAME_cmp(name, other) == 0 && otherDigest && *otherDigest != *digest)
      fail("names OpenSSL counts as equal have different digests", input, otherDer, input);
    X509_NAME_free(other);
  }
  X509_NAME_free(name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkBlock(input);
  checkCertificate(input);
  checkName(input);
  ERR_clear_error();
  return 0;
}
