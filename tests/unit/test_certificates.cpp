/*
 * Builds X.509 identities in memory with OpenSSL and turns them into the PEM, DER and trust stores
 * that tests feed to TLS code. An identity starts as a fresh key and a certificate signed by its
 * issuer or by itself, and can later be given other names and signed again. The encoders only read
 * their input and return strings that own their bytes. The trust store is built from those same
 * PEM blocks, by way of a temporary file.
 */
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>

#include "trust_roots.h"

namespace pipehook {

void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void CertificateFree::operator()(X509* certificate) const { X509_free(certificate); }
void NameFree::operator()(X509_NAME* name) const { X509_NAME_free(name); }

namespace {

// The context lets values such as "hash" and "keyid:always" be computed from the two certificates,
// so the subject's public key must be set before this is called.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  ASSERT_NE(extension, nullptr) << value;
  // X509_add_ext stores a copy, at the end for -1, so the extension made here is still ours to
  // free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

std::string pemOf(int (*write)(BIO*, void*), void* object) {
  BIO* output = BIO_new(BIO_s_mem());
  write(output, object);
  char* data = nullptr;
  // The data pointer refers to memory the BIO owns, so the bytes are copied out before BIO_free.
  long length = BIO_get_mem_data(output, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(output);
  return pem;
}

} // namespace

Identity issue(const std::string& commonName, const std::string& altNames, bool isCa,
               const Identity* issuer) {
  static long serial = 1;
  Identity identity;
  identity.key.reset(EVP_EC_gen("P-256"));
  identity.certificate.reset(X509_new());
  X509* certificate = identity.certificate.get();
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Self-signed certificates act as their own issuer, which is why the subject name is filled in
  // before it is copied as the issuer name.
  X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  X509_set_pubkey(certificate, identity.key.get());
  if (isCa) {
    addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  }
  // "keyid:always" fails if the issuer has no subject key identifier, so an issuer must itself
  // have been made with isCa true.
  if (issuer)
    addExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid:always");
  if (!altNames.empty())
    addExtension(certificate, issuerCertificate, NID_subject_alt_name, altNames.c_str());
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : identity.key.get();
  // The signature covers names, key and extensions, so signing comes last.
  X509_sign(certificate, signingKey, EVP_sha256());
  return identity;
}

// Only names and signature change: the extensions stay, so an authority key identifier still names
// the first issuer's key even when another signer is given.
void rename(Identity& identity, const X509_NAME* subject, const X509_NAME* issuerName,
            const Identity& signer) {
  X509* certificate = identity.certificate.get();
  if (subject)
    X509_set_subject_name(certificate, subject);
  if (issuerName)
    X509_set_issuer_name(certificate, issuerName);
  X509_sign(certificate, signer.key.get(), EVP_sha256());
}

// The caller frees the store. mkstemp writes the chosen name into path, which is then read back
// and removed.
X509_STORE* trustStoreOf(const std::vector<const Identity*>& roots) {
  std::string path = testing::TempDir() + "roots-XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0) << path;
  std::string bundle;
  for (const Identity* root : roots)
    bundle += certificatePem(*root);
  EXPECT_EQ(write(fd, bundle.data(), bundle.size()), static_cast<ssize_t>(bundle.size()));
  close(fd);
  X509_STORE* store = buildTrustStore({{path}, {}});
  std::remove(path.c_str());
  return store;
}

std::string certificatePem(const Identity& identity) {
  return pemOf(
      [](BIO* output, void* certificate) {
        return PEM_write_bio_X509(output, static_cast<X509*>(certificate));
      },
      identity.certificate.get());
}

std::string pemBlock(const std::string& der) {
  return "-----BEGIN CERTIFICATE-----\n" + wrapLines(base64(der), 64, "\n") +
         "-----END CERTIFICATE-----\n";
}

std::string certificateDer(const Identity& identity) {
  // A null pointer makes i2d_X509 allocate the buffer, hence OPENSSL_free below.
  unsigned char* der = nullptr;
  int length = i2d_X509(identity.certificate.get(), &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

std::string keyPem(const Identity& identity) {
  return pemOf(
      [](BIO* output, void* key) {
        return PEM_write_bio_PrivateKey(output, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      identity.key.get());
}

NamePtr makeName(const std::vector<NamePart>& parts) {
  NamePtr name(X509_NAME_new());
  // For the set argument, 0 starts a new relative name and -1 joins the previous one.
  for (const NamePart& part : parts)
    X509_NAME_add_entry_by_NID(name.get(), part.nid, part.stringType,
                               reinterpret_cast<const unsigned char*>(part.bytes.data()),
                               static_cast<int>(part.bytes.size()), -1,
                               part.joinsPrevious ? -1 : 0);
  return name;
}

std::string nameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t length = 0;
  X509_NAME_get0_der(name, &der, &length);
  return std::string(reinterpret_cast<const char*>(der), length);
}

std::string base64(const std::string& bytes) {
  // Four digits per three bytes, rounded up, plus the NUL that EVP_EncodeBlock writes: 4 bytes
  // need 9, and the resize leaves 8.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

// The width must be above zero or the loop would not advance. A shorter last line is ended too:
// 100 digits at 64 give lines of 64 and 36.
std::string wrapLines(const std::string& digits, size_t width, const std::string& lineEnd) {
  std::string text;
  for (size_t at = 0; at < digits.size(); at += width)
    text += digits.substr(at, width) + lineEnd;
  return text;
}

std::string withLineEnds(const std::string& text, const std::string& lineEnd) {
  std::string replaced;
  for (char c : text)
    replaced += c == '\n' ? lineEnd : std::string(1, c);
  return replaced;
}

} // namespace pipehook
