// Keys, certificates and names made in the tests, with the OpenSSL API.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace pipehook {

struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct CertificateFree {
  void operator()(X509* certificate) const;
};
struct NameFree {
  void operator()(X509_NAME* name) const;
};
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

struct Identity {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  CertificatePtr certificate;
};

// A P-256 certificate for `commonName`, self-signed when `issuer` is null.
// `altNames` uses OpenSSL's configuration syntax; empty leaves the extension
// out altogether. A CA carries a subject key identifier, and a certificate
// with an issuer names the issuer's key, so that of two roots sharing a name
// only the right one counts as issuer.
Identity issue(const std::string& commonName, const std::string& altNames, bool isCa,
               const Identity* issuer);

// Gives `identity` another subject and issuer name (a null one stays as it
// is) and signs it again with `signer`'s key.
void rename(Identity& identity, const X509_NAME* subject, const X509_NAME* issuerName,
            const Identity& signer);

std::string certificatePem(const Identity& identity);
// A trust store of `roots`, read the way the process reads its own: from a
// bundle file, one of this process's own, so that test processes running
// side by side do not read each other's.
X509_STORE* trustStoreOf(const std::vector<const Identity*>& roots);
// A "CERTIFICATE" block holding `der`, whatever bytes those are.
std::string pemBlock(const std::string& der);
std::string certificateDer(const Identity& identity);
std::string keyPem(const Identity& identity);

// One attribute of a name, its value given as the bytes of an ASN.1 string
// type (V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, ...). `joinsPrevious` puts it in
// the same relative name as the attribute before it.
struct NamePart {
  int nid;
  int stringType;
  std::string bytes;
  bool joinsPrevious = false;
};

NamePtr makeName(const std::vector<NamePart>& parts);

std::string base64(const std::string& bytes);

// `digits` cut into lines of `width`, each ended by `lineEnd`.
std::string wrapLines(const std::string& digits, size_t width, const std::string& lineEnd);

// `text` with every LF replaced by `lineEnd`.
std::string withLineEnds(const std::string& text, const std::string& lineEnd);

// The DER encoding of `name`.
std::string nameDer(const X509_NAME* name);

} // namespace pipehook
