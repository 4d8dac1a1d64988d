/*
 * Makes P-256 keys, ES256 signatures, certificate requests and self-signed certificates with
 * OpenSSL, and reads dates, issuer, serial and DNS names from a certificate. An account key lives
 * in a shared Rep that the Key methods read; ChallengeCertificate and SelfSigned instead create a
 * fresh key per call and hand it to selfSign. Failed OpenSSL steps that are checked return through
 * sslError, which empties the thread's error queue.
 */
#include "acme/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

#include "acme/acme.h"
#include "base/codec.h"
#include "base/format.h"

namespace pelmar::acme {

namespace {

// The free function is part of the type, so the deleter carries no state. unique_ptr skips it for
// null, so an OpenSSL result can be wrapped first and tested afterwards.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BN = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Octets = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using Obj = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Reports the oldest queued error, usually the one nearest the cause, then clears the rest so that
// a later failure on this thread does not show stale text. With an empty queue the message is just
// what.
base::Error sslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::Other(what + (e ? std::string(": ") + buf : std::string()));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO, so they are copied out before the caller's Bio frees them.
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

PKey newP256() { return PKey(EVP_EC_gen("P-256")); }

std::string keyPEM(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the private key is written unencrypted.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

std::string certPEM(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return bioText(b.get());
}

// A subjectAltName of DNS names and IP addresses.
Ext altNames(const std::vector<std::string>& names) {
  std::string value;
  for (const auto& n : names) {
    bool ip =
        !n.empty() && (n.find(':') != std::string::npos || n.find_first_not_of("0123456789.") == std::string::npos);
    value += (value.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  return Ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str()));
}

// A self-signed certificate over key for names, with extra extensions.
base::Result<X509Ptr> selfSign(EVP_PKEY* key, const std::vector<std::string>& names, std::chrono::seconds valid,
                               std::vector<Ext> extra, bool ca) {
  X509Ptr c(X509_new());
  if (!c) return sslError("X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  // 30 hex digits are 15 bytes, within the 20 that RFC 5280 allows for a serial. Hashing the key
  // with the time makes serials differ between keys.
  std::string serial = base::HexEncode(base::SHA256(keyPEM(key) + std::to_string(std::time(nullptr)))).substr(0, 30);
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, serial.c_str());
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Starting an hour in the past lets peers with a slow clock accept the certificate at once. The
  // end still counts from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(valid.count()));
  X509_NAME* name = X509_get_subject_name(c.get());
  std::string cn = names.empty() ? "pelmar" : names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // This copies the subject, so the CN must already be in it. The name pointer belongs to the
  // certificate and is not freed here.
  X509_set_issuer_name(c.get(), name);
  X509_set_pubkey(c.get(), key);
  if (!names.empty()) {
    Ext san = altNames(names);
    if (!san) return sslError("subjectAltName");
    // X509_add_ext adds a copy; san still owns its extension, as do the elements of extra.
    X509_add_ext(c.get(), san.get(), -1);
  }
  if (ca) {
    Ext bc(X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE"));
    X509_add_ext(c.get(), bc.get(), -1);
  }
  for (auto& e : extra) X509_add_ext(c.get(), e.get(), -1);
  // The signature covers all the fields above, so it comes last; a change after it would
  // invalidate the certificate.
  if (X509_sign(c.get(), key, EVP_sha256()) <= 0) return sslError("X509_sign");
  return c;
}

// A missing or unreadable time gives the clock's epoch. The broken-down time is in UTC, hence
// timegm and not mktime.
std::chrono::system_clock::time_point asnTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

namespace internal {

// Keeps OpenSSL types out of the header. Copies of a Key share this one object; a default-made Key
// has none, so the methods need a Key from Generate or FromPEM.
struct Key::Rep {
  PKey key;
};

base::Result<Key> Key::Generate() {
  PKey k = newP256();
  if (!k) return sslError("EC key generation");
  Key out;
  out.rep = std::make_shared<Rep>(Rep{std::move(k)});
  return out;
}

base::Result<Key> Key::FromPEM(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return sslError("reading the account key");
  char group[64] = {0};
  size_t len = 0;
  // The key type is tested first because other types have no group name. OpenSSL names P-256
  // "prime256v1"; the fixed 32-byte fields in JWK and Sign depend on this curve.
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC ||
      !EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) ||
      std::string(group) != "prime256v1")
    return base::Invalid("the account key is not a P-256 key");
  Key out;
  out.rep = std::make_shared<Rep>(Rep{std::move(k)});
  return out;
}

std::string Key::PEM() const { return keyPEM(rep->key.get()); }

// Thumbprint hashes this exact text, so added whitespace or reordered members would change the
// account's thumbprint.
std::string Key::JWK() const {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(rep->key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(rep->key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  BN bx(x), by(y);
  auto coord = [](const BIGNUM* v) {
    std::string out(32, '\0');
    // Pads on the left: a coordinate that fits in 31 bytes still yields 32, with a leading zero.
    if (v) BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), 32);
    return base::Base64URL(out);
  };
  return R"({"crv":"P-256","kty":"EC","x":")" + coord(bx.get()) + R"(","y":")" + coord(by.get()) + R"("})";
}

std::string Key::Thumbprint() const { return base::Base64URL(base::SHA256(JWK())); }

base::Result<std::string> Key::Sign(const std::string& data) const {
  MDCtx md(EVP_MD_CTX_new());
  size_t len = 0;
  // The call without a buffer only gives an upper bound for the DER size; the second call sets len
  // to the real length.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, rep->key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return sslError("signing");
  std::vector<unsigned char> der(len);
  if (EVP_DigestSign(md.get(), der.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return sslError("signing");
  const unsigned char* p = der.data();
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return sslError("signature form");
  std::string out(64, '\0');
  // OpenSSL signs into DER, whose integers vary in length. Here r fills bytes 0 to 31 and s bytes
  // 32 to 63, each zero-padded; both numbers stay owned by sig.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  return out;
}

base::Result<std::string> Key::CSR(const std::string& domain) const {
  Req r(X509_REQ_new());
  X509_REQ_set_version(r.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(r.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1,
                             0);
  X509_REQ_set_pubkey(r.get(), rep->key.get());
  Ext san = altNames({domain});
  if (!san) return sslError("subjectAltName");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The stack only borrows san's pointer. Freeing the stack alone, without its elements, avoids a
  // double free.
  sk_X509_EXTENSION_push(exts, san.get());
  int added = X509_REQ_add_extensions(r.get(), exts);
  sk_X509_EXTENSION_free(exts);
  if (added != 1 || X509_REQ_sign(r.get(), rep->key.get(), EVP_sha256()) <= 0) return sslError("certificate request");
  int n = i2d_X509_REQ(r.get(), nullptr);
  std::string der(static_cast<size_t>(n > 0 ? n : 0), '\0');
  // i2d moves the pointer it is given past the output, so it gets a copy; the call with null only
  // measured.
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(r.get(), &p);
  return der;
}

}  // namespace internal

base::Result<KeyPair> ChallengeCertificate(const std::string& domain, const std::string& keyAuth) {
  PKey key = newP256();
  if (!key) return sslError("EC key generation");
  // The extension's value is the DER of an OCTET STRING holding the digest.
  std::string digest = base::SHA256(keyAuth);
  Octets inner(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(digest.data()),
                        static_cast<int>(digest.size()));
  unsigned char* der = nullptr;
  // With a null der OpenSSL allocates the buffer. A 32-byte digest encodes to 34 bytes: tag 04,
  // length 20 hex, then the digest.
  int n = i2d_ASN1_OCTET_STRING(inner.get(), &der);
  if (n <= 0) return sslError("acmeIdentifier");
  Octets value(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(value.get(), der, n);
  OPENSSL_free(der);
  Obj oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  std::vector<Ext> extra;
  // The 1 marks the extension critical, as RFC 8737 requires for the TLS-ALPN-01 challenge.
  extra.emplace_back(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  if (!extra.back()) return sslError("acmeIdentifier");
  PELMAR_ASSIGN(X509Ptr cert, selfSign(key.get(), {domain}, std::chrono::hours(24 * 7), std::move(extra), false));
  return KeyPair{certPEM(cert.get()), keyPEM(key.get())};
}

base::Result<KeyPair> SelfSigned(const std::vector<std::string>& names, std::chrono::seconds valid) {
  PKey key = newP256();
  if (!key) return sslError("EC key generation");
  // The final true adds CA:TRUE, so the certificate can serve as its own trust anchor. Empty names
  // give the CN "pelmar" and no subjectAltName.
  PELMAR_ASSIGN(X509Ptr cert, selfSign(key.get(), names, valid, {}, true));
  return KeyPair{certPEM(cert.get()), keyPEM(key.get())};
}

base::Result<Leaf> ParseLeaf(const std::string& chainPEM) {
  Bio b(BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())));
  // Reads only the first certificate in the text, so the leaf must come first in the chain.
  X509Ptr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return sslError("reading the certificate");
  Leaf out;
  out.notBefore = asnTime(X509_get0_notBefore(c.get()));
  out.notAfter = asnTime(X509_get0_notAfter(c.get()));
  X509_NAME* issuer = X509_get_issuer_name(c.get());
  // -1 starts the search at the first entry. An issuer without a common name leaves out.issuer
  // empty.
  int i = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  if (i >= 0) {
    unsigned char* s = nullptr;
    int n = ASN1_STRING_to_UTF8(&s, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, i)));
    if (n > 0) out.issuer.assign(reinterpret_cast<char*>(s), static_cast<size_t>(n));
    OPENSSL_free(s);
  }
  BN serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.get()), nullptr));
  if (serial) {
    char* hex = BN_bn2hex(serial.get());
    // BN_bn2hex gives upper-case digits, so a serial "0A1B" is stored as "0a1b".
    out.serial = base::ToLower(hex ? hex : "");
    OPENSSL_free(hex);
  }
  // Null when there is no subjectAltName, which the loop condition checks. Names frees the list
  // together with its entries.
  Names names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int k = 0; names && k < sk_GENERAL_NAME_num(names.get()); k++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), k);
    // IP entries are skipped, so a certificate for addresses alone gives no names.
    if (g->type != GEN_DNS) continue;
    const ASN1_STRING* s = g->d.dNSName;
    out.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

}  // namespace pelmar::acme
