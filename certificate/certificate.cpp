/*
 * Makes and checks a self-signed certificate and its key with OpenSSL, passing both around as PEM
 * text. MakeCertificate generates a key, fills in and signs a certificate and writes the two out;
 * Fingerprint and CertificateProblem parse such text again. OpenSSL objects that need freeing sit
 * in a unique_ptr with the matching free function, so an early return or a throw releases them. A
 * failing library call throws through Require, whereas text that does not parse comes back as a
 * null pointer, which the callers turn into an error or a reason.
 */
#include "certificate/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

namespace certificate {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using X509Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BigNumber = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The subject and issuer: what a keychain or certificate viewer lists.
constexpr char kCommonName[] = "RigvaneBridge on this machine";

void Require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("certificate: ") + what + " failed");
  }
}

Key MakeKey() {
  KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  Require(context != nullptr, "key context");
  Require(EVP_PKEY_keygen_init(context.get()) == 1, "key generation set-up");
  Require(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) == 1,
          "choosing P-256");
  // A null pointer makes EVP_PKEY_keygen allocate the key; the caller owns it from then on, hence
  // the wrapping on return.
  EVP_PKEY* key = nullptr;
  Require(EVP_PKEY_keygen(context.get(), &key) == 1, "key generation");
  return Key(key);
}

// The certificate serves as both issuer and subject in the context, as it signs itself.
// X509_add_ext stores a copy, so the extension made here is still freed here; -1 appends it after
// the earlier ones.
void AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  Require(extension != nullptr, "making an extension");
  Require(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

// A positive random 159-bit serial, so two certificates of one machine never
// share one.
void SetRandomSerial(X509* certificate) {
  BigNumber serial(BN_new());
  Require(serial != nullptr, "serial");
  // 159 bits fit the 20 bytes a serial may have with the sign bit clear. BN_RAND_TOP_ANY allows
  // leading zeros, even a zero result, which is drawn again.
  do {
    Require(BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "random serial");
  } while (BN_is_zero(serial.get()));
  Require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr,
          "serial");
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The BIO reads straight from `pem` without copying it. Null means the text holds no readable
// certificate; only a failure to make the BIO throws.
X509Certificate ReadCertificate(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Require(bio != nullptr, "reading");
  return X509Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key ReadKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Require(bio != nullptr, "reading");
  // No pass phrase callback: our key is never encrypted, and a prompt on the
  // terminal must never block start-up.
  return Key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
}

std::time_t ToTime(std::chrono::system_clock::time_point when) {
  return std::chrono::system_clock::to_time_t(when);
}

}  // namespace

CertificatePems::CertificatePems(std::string certificatePem, std::string keyPem)
    : certificate(std::move(certificatePem)), key(std::move(keyPem)) {}

// OPENSSL_cleanse, unlike a plain memset before a free, is not optimised away.
CertificatePems::~CertificatePems() { OPENSSL_cleanse(key.data(), key.size()); }

CertificatePems MakeCertificate(std::chrono::system_clock::time_point now,
                                std::chrono::seconds lifetime) {
  const Key key = MakeKey();
  X509Certificate certificate(X509_new());
  Require(certificate != nullptr, "certificate");
  X509* const x = certificate.get();
  Require(X509_set_version(x, 2) == 1, "version");  // v3
  SetRandomSerial(x);
  // An hour's grace for a clock that is a little behind the one that made it.
  Require(ASN1_TIME_set(X509_getm_notBefore(x), ToTime(now - std::chrono::hours(1))) != nullptr,
          "start of validity");
  Require(ASN1_TIME_set(X509_getm_notAfter(x), ToTime(now + lifetime)) != nullptr,
          "end of validity");
  // The name belongs to the certificate and must not be freed here. X509_set_issuer_name copies
  // it, so issuer and subject are equal, as self-signing needs.
  X509_NAME* const name = X509_get_subject_name(x);
  Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                     0) == 1,
          "subject");
  Require(X509_set_issuer_name(x, name) == 1, "issuer");
  Require(X509_set_pubkey(x, key.get()) == 1, "public key");
  AddExtension(x, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(x, NID_key_usage, "critical,digitalSignature");
  AddExtension(x, NID_ext_key_usage, "serverAuth");
  AddExtension(x, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. X509_sign returns the signature's size, hence > 0 and not == 1.
  Require(X509_sign(x, key.get(), EVP_sha256()) > 0, "signing");

  CertificatePems pems;
  Bio certificateBio(BIO_new(BIO_s_mem()));
  Require(certificateBio != nullptr && PEM_write_bio_X509(certificateBio.get(), x) == 1,
          "writing the certificate");
  pems.certificate = BioText(certificateBio.get());
  // Secure memory, cleared when the BIO goes.
  Bio keyBio(BIO_new(BIO_s_secmem()));
  Require(keyBio != nullptr && PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr,
                                                        0, nullptr, nullptr) == 1,
          "writing the key");
  pems.key = BioText(keyBio.get());
  return pems;
}

std::string Fingerprint(const std::string& certificatePem) {
  const X509Certificate certificate = ReadCertificate(certificatePem);
  if (!certificate) {
    throw std::runtime_error("not a PEM certificate");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Require(X509_digest(certificate.get(), EVP_sha256(), digest, &size) == 1, "fingerprint");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Each byte becomes two hex digits, high half first: 0xA7 gives A7. SHA-256's 32 bytes make 64
  // digits and 31 colons, 95 characters.
  for (unsigned int i = 0; i < size; ++i) {
    if (i != 0) {
      text += ':';
    }
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

std::string CertificateProblem(const CertificatePems& pems,
                               std::chrono::system_clock::time_point now) {
  const X509Certificate certificate = ReadCertificate(pems.certificate);
  if (!certificate) {
    return "the certificate file holds no certificate";
  }
  const Key key = ReadKey(pems.key);
  if (!key) {
    return "the key file holds no key";
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    return "the key does not belong to the certificate";
  }
  // X509_cmp_time gives -1 for earlier or equal, 1 for later and 0 on error, so <= 0 also refuses
  // a date it cannot read. With the default 824 days and 30 of margin, a certificate is refused
  // from day 794 on.
  std::time_t limit = ToTime(now + kRenewalMargin);
  if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &limit) <= 0) {
    return "the certificate expires within 30 days";
  }
  // Here 0 and 1 refuse: an unreadable date or a start after `now`. A certificate made just now
  // passes, its start being an hour back.
  std::time_t start = ToTime(now);
  if (X509_cmp_time(X509_get0_notBefore(certificate.get()), &start) >= 0) {
    return "the certificate is not valid yet";
  }
  return "";
}

}  // namespace certificate
