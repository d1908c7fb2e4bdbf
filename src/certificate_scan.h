// Reading certificates without parsing them: the PEM blocks of a text, and
// the subject inside a DER certificate. Parsing a certificate with OpenSSL
// (its public key above all) costs far more than a TLS client can spend on
// each of the hundred and more roots a system trusts, when a handshake needs
// one or two of them; these let the trust store find the ones it needs first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pipehook {

// The block of `text` that starts at `begin`, where a line
// "-----BEGIN CERTIFICATE-----" starts: up to and including the first line
// after it that begins "-----END CERTIFICATE-----", or to the end of `text`.
std::string_view certificateBlockAt(std::string_view text, size_t begin);

// The DER bytes of a block (as above) spelt the usual way: its begin line,
// lines of nothing but base64 (no longer than 76, padding only at the very
// end, unused bits zero), each ended by LF or CR LF, and its end line. For
// such a block OpenSSL's PEM reader yields these same bytes, and they depend
// on the block's bytes alone. Nothing for any other spelling.
std::optional<std::string> decodeUsualBlock(std::string_view block);

// What OpenSSL's PEM reader (PEM_read_bio) makes of `text` from `begin` on:
// the DER bytes when the block it reads is a "CERTIFICATE" one, nothing when
// it fails or reads a block of another kind. It may leave errors on the
// thread's OpenSSL error queue.
std::optional<std::string> readCertificateBlock(std::string_view text, size_t begin);

// The encoded subject (a DER Name) of the certificate `der`, found by
// walking the fields before it; nothing when the encoding is not DER with
// one-byte tags, in which case only a full parse can tell.
std::optional<std::string_view> encodedSubject(std::string_view der);

// A digest of the encoded Name `der` that is the same for any two names
// OpenSSL counts as equal (X509_NAME_cmp, which ignores case, runs of white
// space and the string type). Different names may share a digest. Nothing
// when the encoding is one this does not read: such a name may equal any.
std::optional<uint64_t> nameDigest(std::string_view der);

} // namespace pipehook
