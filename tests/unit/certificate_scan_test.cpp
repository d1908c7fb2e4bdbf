/*
 * Holds the certificate scanner to what OpenSSL makes of the same input, in three steps: finding
 * and decoding a PEM block, locating the subject inside the decoded bytes, and reducing a name to
 * a digest. For blocks, the direct decoder must either agree with the full reader or decline. For
 * digests, names that OpenSSL counts equal must not differ, while unequal names may collide. The
 * tables give each input a label that is printed on failure.
 */
#include "certificate_scan.h"

#include "test_certificates.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

namespace pipehook {
namespace {

const std::string begin = "-----BEGIN CERTIFICATE-----";
const std::string end = "-----END CERTIFICATE-----";

// The body must bring its own final line end, or the end line would be glued to the last digits.
std::string block(const std::string& body, const std::string& lineEnd = "\n") {
  return begin + lineEnd + body + end + lineEnd;
}

// Bytes of every length modulo 3, so every kind of padding occurs.
std::string bytesOfLength(size_t length) {
  std::string bytes;
  for (size_t i = 0; i < length; ++i)
    bytes.push_back(static_cast<char>(i * 37 + 11));
  return bytes;
}

TEST(CertificateBlocks, UsualSpellingsDecodeAsOpenSslReadsThem) {
  const std::string der = bytesOfLength(200); // no padding
  const std::string digits = base64(der);
  const std::string one = bytesOfLength(98); // one '='
  const std::string two = bytesOfLength(97); // two '='
  // 97 bytes make 33 groups of four, 132 characters ending in "=="; the split case below cuts off
  // the last sign and puts it on a line of its own.
  const std::string twoDigits = base64(two);
  struct Case {
    const char* what;
    std::string text;
    std::string der;
  };
  const Case cases[] = {
      {"64 columns, LF", block(wrapLines(digits, 64, "\n")), der},
      {"CR LF", block(wrapLines(digits, 64, "\r\n"), "\r\n"), der},
      {"76 columns", block(wrapLines(digits, 76, "\n")), der},
      {"lines of 7 columns", block(wrapLines(digits, 7, "\n")), der},
      {"one padding sign", block(wrapLines(base64(one), 64, "\n")), one},
      {"two padding signs", block(wrapLines(twoDigits, 64, "\n")), two},
      {"padding split over two lines",
       block(wrapLines(twoDigits.substr(0, twoDigits.size() - 1), 64, "\n") + "=\n"), two},
      {"end line at the end of the text without LF",
       begin + "\n" + wrapLines(digits, 64, "\n") + end, der},
      {"another block right after", block(wrapLines(digits, 64, "\n")) + block(base64(one) + "\n"),
       der},
  };
  for (const Case& c : cases) {
    std::string_view extent = certificateBlockAt(c.text, 0);
    // The direct decoder's result must equal the full reader's as well as the expected bytes, so
    // it makes no difference which of the two read a block.
    std::optional<std::string> usual = decodeUsualBlock(extent);
    ASSERT_TRUE(usual) << c.what;
    EXPECT_EQ(*usual, c.der) << c.what;
    EXPECT_EQ(readCertificateBlock(c.text, 0), usual) << c.what;
    // The block ends with its end line; what follows is not part of it.
    EXPECT_TRUE(extent.ends_with(end + "\n") || extent.ends_with(end + "\r\n") ||
                extent.size() == c.text.size())
        << c.what;
  }
  // OpenSSL's error queue belongs to the thread, so entries left by failed reads would still be
  // there for later tests.
  ERR_clear_error();
}

// Spellings the direct decoder leaves to OpenSSL's reader: some of them the
// reader takes, so declining them must not lose the certificate.
TEST(CertificateBlocks, OtherSpellingsAreLeftToOpenSsl) {
  const std::string der = bytesOfLength(200);
  const std::string digits = base64(der);
  const std::string body = wrapLines(digits, 64, "\n");
  std::string trailingBlanks;
  for (size_t at = 0; at < digits.size(); at += 64)
    trailingBlanks += digits.substr(at, 64) + " \n";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> read; // what OpenSSL's reader makes of it
  };
  // Two results need working out. The empty line goes in at 65, after 64 digits and their line
  // feed; those digits are taken for a header, and as they stand for 48 bytes, the rest is
  // der.substr(48). "QR==" is 010000 010001 in bits: the first eight make "A", and the last four,
  // 0001, are the unused bits that should be zero in the usual spelling.
  const Case cases[] = {
      {"blanks at line ends", block(trailingBlanks), der},
      {"a blank at the end of the begin line", begin + " \n" + body + end + "\n", der},
      {"lines of 100 columns", block(wrapLines(digits, 100, "\n")), der},
      {"a header", block("Comment: a note\n\n" + body), der},
      {"a tab inside a line", block("\t" + body), der},
      // Without LF the end line does not start a line of its own.
      {"a line end of CR alone", block(wrapLines(digits, 64, "\r")), std::nullopt},
      // The reader takes the lines before an empty one for a header.
      {"an empty line after the first", block(std::string(body).insert(65, "\n")), der.substr(48)},
      {"padding in the middle", block(base64(bytesOfLength(1)) + base64(bytesOfLength(3)) + "\n"),
       std::nullopt},
      {"unused bits set", block("QR==\n"), std::string("A")},
      {"no digits", block(""), std::nullopt},
      {"no end line", begin + "\n" + body, std::nullopt},
      {"words after the end line", begin + "\n" + body + end + " and more\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decodeUsualBlock(certificateBlockAt(c.text, 0))) << c.what;
    EXPECT_EQ(readCertificateBlock(c.text, 0), c.read) << c.what;
  }
  ERR_clear_error();
}

TEST(CertificateBlocks, OtherKindsOfBlockAreNoCertificate) {
  Identity identity = issue("Key Holder", "", false, nullptr);
  std::string key = keyPem(identity);
  // The reader starts at a key's begin line as it would at any other.
  EXPECT_EQ(readCertificateBlock(key, 0), std::nullopt);
  std::string certificate = certificatePem(identity);
  // The key stands first so that the offset is not 0: the reader must start at the place it is
  // given.
  EXPECT_EQ(readCertificateBlock(key + certificate, key.size()), certificateDer(identity));
  ERR_clear_error();
}

TEST(EncodedSubject, FoundWhereOpenSslFindsIt) {
  Identity version3 = issue("Version Three", "DNS:example.com", true, nullptr);
  Identity version1 = issue("Version One", "", false, nullptr);
  // Version 1 is the default, which DER omits, so the serial number comes first and the subject
  // moves up by one field.
  X509_set_version(version1.certificate.get(), X509_VERSION_1); // no version field at all
  rename(version1, nullptr, nullptr, version1);
  // A text of 300 bytes needs the long length form 82 01 2c, so lengths of more than one byte
  // occur inside the name too.
  Identity longName = issue(std::string(300, 'n'), "", false, &version3);
  for (const Identity* identity : {&version3, &version1, &longName}) {
    std::string der = certificateDer(*identity);
    std::optional<std::string_view> subject = encodedSubject(der);
    ASSERT_TRUE(subject);
    EXPECT_EQ(*subject, nameDer(X509_get_subject_name(identity->certificate.get())));
  }
  std::string der = certificateDer(version3);
  // Indefinite length (BER, which OpenSSL also reads) and a cut-off encoding.
  size_t header = der[1] & 0x80 ? 2 + (der[1] & 0x7f) : 2;
  // When der[1] is 0x82, two length bytes follow and the contents start at 2 + 2 = 4. Here they
  // are wrapped again in a sequence with length byte 0x80, closed by two zero bytes.
  std::string indefinite = "\x30\x80" + der.substr(header) + std::string(2, '\0');
  EXPECT_FALSE(encodedSubject(indefinite));
  EXPECT_FALSE(encodedSubject(der.substr(0, 60)));
}

TEST(NameDigest, NamesOpenSslCountsEqualShareADigest) {
  const int utf8 = V_ASN1_UTF8STRING;
  const int printable = V_ASN1_PRINTABLESTRING;
  // The lengths are given because the text begins with a zero byte, at which a plain C string
  // would end. Four characters take 8 bytes in a BMP string and 16 in a universal one.
  const std::string bmpRoot = std::string("\0R\0O\0O\0T", 8);
  const std::string universalRoot = std::string("\0\0\0r\0\0\0o\0\0\0o\0\0\0t", 16);
  struct Case {
    const char* what;
    std::vector<NamePart> first;
    std::vector<NamePart> second;
    bool equal; // as X509_NAME_cmp sees them
    bool digestsDiffer = false; // for unequal names: whether this digest tells them apart
  };
  const Case cases[] = {
      {"the same name", {{NID_commonName, utf8, "Root"}}, {{NID_commonName, utf8, "Root"}}, true},
      {"case", {{NID_commonName, utf8, "Test Root"}}, {{NID_commonName, utf8, "TEST root"}}, true},
      {"white space",
       {{NID_commonName, utf8, "  Test \t\n Root "}},
       {{NID_commonName, utf8, "Test Root"}},
       true},
      {"printable and UTF-8",
       {{NID_commonName, printable, "Root"}},
       {{NID_commonName, utf8, "root"}},
       true},
      {"BMP",
       {{NID_commonName, V_ASN1_BMPSTRING, bmpRoot}},
       {{NID_commonName, utf8, "root"}},
       true},
      {"universal",
       {{NID_commonName, V_ASN1_UNIVERSALSTRING, universalRoot}},
       {{NID_commonName, printable, "ROOT"}},
       true},
      {"T61 as Latin-1",
       {{NID_commonName, V_ASN1_T61STRING, "Caf\xe9"}},
       {{NID_commonName, utf8, "caf\xc3\xa9"}},
       true},
      {"attributes of one relative name in another order",
       {{NID_commonName, utf8, "Root"}, {NID_organizationName, utf8, "Org", true}},
       {{NID_organizationName, utf8, "Org"}, {NID_commonName, utf8, "Root", true}},
       true},
      {"another word",
       {{NID_commonName, utf8, "Test Root"}},
       {{NID_commonName, utf8, "Test Roots"}},
       false,
       true},
      {"another attribute",
       {{NID_commonName, utf8, "Root"}},
       {{NID_organizationName, utf8, "Root"}},
       false,
       true},
      {"one attribute more",
       {{NID_commonName, utf8, "Root"}},
       {{NID_commonName, utf8, "Root"}, {NID_organizationName, utf8, "Org"}},
       false,
       true},
      // Unequal names may share a digest: the digest only rules names out.
      {"punctuation",
       {{NID_commonName, utf8, "Test-Root"}},
       {{NID_commonName, utf8, "Test Root"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    NamePtr first = makeName(c.first);
    NamePtr second = makeName(c.second);
    // Checks the table against OpenSSL first; a row with the wrong `equal` would make the digest
    // comparison below meaningless.
    ASSERT_EQ(X509_NAME_cmp(first.get(), second.get()) == 0, c.equal) << c.what;
    std::optional<uint64_t> firstDigest = nameDigest(nameDer(first.get()));
    std::optional<uint64_t> secondDigest = nameDigest(nameDer(second.get()));
    ASSERT_TRUE(firstDigest && secondDigest) << c.what;
    // digestsDiffer counts only for unequal names. It is false for "Test-Root" and "Test Root", so
    // the test demands one digest for both and fails if the digest begins to tell them apart.
    if (c.equal || !c.digestsDiffer)
      EXPECT_EQ(*firstDigest, *secondDigest) << c.what;
    else
      EXPECT_NE(*firstDigest, *secondDigest) << c.what;
  }
}

TEST(NameDigest, NoDigestForWhatItDoesNotRead) {
  // For a string type it does not read, nameDigest gives nothing, not a value that might wrongly
  // rule out an equal name.
  NamePtr numeric = makeName({{NID_serialNumber, V_ASN1_NUMERICSTRING, "12345"}});
  EXPECT_FALSE(nameDigest(nameDer(numeric.get())));
  std::string der = nameDer(makeName({{NID_commonName, V_ASN1_UTF8STRING, "Root"}}).get());
  // One byte short, then one byte over: the encoding must fill the text exactly.
  EXPECT_FALSE(nameDigest(der.substr(0, der.size() - 1)));
  EXPECT_FALSE(nameDigest(der + "x"));
  // An empty name is well formed, a sequence without parts, and so has a digest.
  EXPECT_TRUE(nameDigest(nameDer(makeName({}).get())));
}

} // namespace
} // namespace pipehook
