/*
 * Keeps a self-signed P-256 server certificate and its private key as two PEM files in one folder,
 * making a new pair when the stored one is missing, unreadable or unfit. EnsureCertificate drives
 * it: it prepares the folder, reads both files and lets CertificateProblem judge them, and an
 * empty reason means the pair stays. Otherwise MakeCertificate builds a pair in memory and
 * WriteAtomically puts the key, then the certificate, in place. Failures of the crypto library or
 * the file system leave as exceptions, while an unusable stored pair is just a reason to replace
 * it.
 */
#include "endpoint/certificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ws_common {
namespace {

// The free function is part of the type, so these pointers carry no extra state, and unique_ptr
// doesn't call it for null. It must return void, which is why Bio names BIO_free_all: BIO_free
// returns an int and would not match.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BigNumber = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The subject and issuer: what a keychain or certificate viewer lists.
constexpr char kCommonName[] = "RigvaneBridge on this machine";

// OpenSSL reports success in different ways (1, a non-null pointer, a positive size), so each
// caller passes the finished comparison rather than the raw result.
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
  // Starting from null makes the library allocate the key; the caller then owns it, hence the
  // wrapping on return.
  EVP_PKEY* key = nullptr;
  Require(EVP_PKEY_keygen(context.get(), &key) == 1, "key generation");
  return Key(key);
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
void AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate stands as both issuer and subject because it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  Require(extension != nullptr, "making an extension");
  // The certificate stores its own copy, so `extension` is still ours to free. Position -1
  // appends, which keeps the order of the calls.
  Require(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

// A positive random 159-bit serial, so two certificates of one machine never
// share one.
void SetRandomSerial(X509* certificate) {
  // With 159 bits the top bit of a 20-byte number stays clear, so the encoded serial is positive
  // and fits the 20 bytes X.509 allows. Zero is drawn again.
  BigNumber serial(BN_new());
  Require(serial != nullptr, "serial");
  do {
    Require(BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "random serial");
  } while (BN_is_zero(serial.get()));
  Require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr,
          "serial");
}

// The memory belongs to the BIO and goes with it, so the text is copied out.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Gives null, not an exception, for text that does not parse: Fingerprint turns that into an
// error, CertificateProblem into a reason. The BIO reads straight from `pem` without copying, so
// `pem` must outlive it.
Certificate ReadCertificate(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Require(bio != nullptr, "reading");
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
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

// The whole file; nullopt-like empty result with `readable` false when it
// cannot be opened.
bool ReadWhole(const std::filesystem::path& file, std::string& content) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream text;
  // An empty file counts as read, with empty content; CertificateProblem then finds nothing in it.
  text << in.rdbuf();
  content = text.str();
  return static_cast<bool>(in) || in.eof();
}

// The error number is a parameter because callers must save errno before their clean-up calls can
// overwrite it.
[[noreturn]] void ThrowFileError(const std::string& what, const std::filesystem::path& path,
                                 int error) {
  throw std::runtime_error("cannot " + what + " " + path.string() + ": " +
                           std::generic_category().message(error));
}

// Writes `content` to a new file in the folder, then renames it over `target`.
void WriteAtomically(const std::filesystem::path& target, const std::string& content, mode_t mode) {
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system. For key.pem the name is ".key.pem." plus six characters that mkstemp fills in, in
  // place.
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp makes the file 0600 before a byte is written.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    ThrowFileError("write", target, errno);
  }
  // For failures while `fd` is open: saves errno, closes and removes the temporary file, then
  // throws, so no caller continues past it.
  const auto fail = [&](const char* what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    ThrowFileError(what, target, error);
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("write");
    }
    // A write may take only part of the data; the next round goes on from there.
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) {
    fail("set the mode of");
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    fail("write");
  }
  // `fail` is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    ThrowFileError("write", target, error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    ThrowFileError("write", target, error);
  }
}

// A folder that already exists is no error, and its mode is tightened as well.
void MakeFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    ThrowFileError("make the folder", folder, error.value());
  }
  // Only the user may list or change what holds the key.
  if (::chmod(folder.c_str(), 0700) != 0) {
    ThrowFileError("set the mode of", folder, errno);
  }
}

}  // namespace

CertificatePems MakeCertificate(std::chrono::system_clock::time_point now,
                                std::chrono::seconds lifetime) {
  const Key key = MakeKey();
  Certificate certificate(X509_new());
  Require(certificate != nullptr, "certificate");
  X509* const x = certificate.get();
  Require(X509_set_version(x, 2) == 1, "version");  // v3
  SetRandomSerial(x);
  // An hour's grace for a clock that is a little behind the one that made it.
  Require(ASN1_TIME_set(X509_getm_notBefore(x), ToTime(now - std::chrono::hours(1))) != nullptr,
          "start of validity");
  Require(ASN1_TIME_set(X509_getm_notAfter(x), ToTime(now + lifetime)) != nullptr,
          "end of validity");
  // This points into the certificate, so the entry added below lands there directly; the same name
  // is then copied as the issuer.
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
  // Clients match the host they dialled against these names; the common name is only a label.
  AddExtension(x, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers every field set above. It returns the
  // signature's size, hence the test for more than 0.
  Require(X509_sign(x, key.get(), EVP_sha256()) > 0, "signing");

  CertificatePems pems;
  Bio certificateBio(BIO_new(BIO_s_mem()));
  Require(certificateBio != nullptr && PEM_write_bio_X509(certificateBio.get(), x) == 1,
          "writing the certificate");
  pems.certificate = BioText(certificateBio.get());
  Bio keyBio(BIO_new(BIO_s_mem()));
  Require(keyBio != nullptr && PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr,
                                                        0, nullptr, nullptr) == 1,
          "writing the key");
  pems.key = BioText(keyBio.get());
  return pems;
}

std::string Fingerprint(const std::string& certificatePem) {
  const Certificate certificate = ReadCertificate(certificatePem);
  if (!certificate) {
    throw std::runtime_error("not a PEM certificate");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Require(X509_digest(certificate.get(), EVP_sha256(), digest, &size) == 1, "fingerprint");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Two digits per byte with colons between: byte 0xAB gives "AB", and a 32-byte digest gives 64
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

// The first problem found is returned, and EnsureCertificate reports it as the reason for the
// replacement.
std::string CertificateProblem(const CertificatePems& pems,
                               std::chrono::system_clock::time_point now) {
  const Certificate certificate = ReadCertificate(pems.certificate);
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
  std::time_t limit = ToTime(now + kRenewalMargin);
  // X509_cmp_time returns 0 for a time it cannot read, so this test and the one below both count 0
  // as a problem. With the default 824-day lifetime and the 30-day margin, a pair is replaced at
  // the first start 794 days or more after it was made.
  if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &limit) <= 0) {
    return "the certificate expires within 30 days";
  }
  std::time_t start = ToTime(now);
  if (X509_cmp_time(X509_get0_notBefore(certificate.get()), &start) >= 0) {
    return "the certificate is not valid yet";
  }
  return "";
}

CertificateStatus EnsureCertificate(const std::filesystem::path& folder,
                                    std::chrono::system_clock::time_point now) {
  CertificateStatus status;
  status.certificateFile = folder / kCertificateFileName;
  status.keyFile = folder / kKeyFileName;
  MakeFolder(folder);

  CertificatePems pems;
  // Noted before anything is written, because `replaced` must tell whether an earlier certificate
  // existed, even one whose key was missing.
  const bool hadCertificate = std::filesystem::exists(status.certificateFile);
  if (!hadCertificate) {
    status.reason = "there was none";
  } else if (!ReadWhole(status.certificateFile, pems.certificate)) {
    status.reason = "the certificate file cannot be read";
  } else if (!ReadWhole(status.keyFile, pems.key)) {
    status.reason = "the key file cannot be read";
  } else {
    status.reason = CertificateProblem(pems, now);
  }
  // The check was the last use of the stored key, so it is wiped here for both outcomes. The
  // certificate text stays for the fingerprint below.
  OPENSSL_cleanse(pems.key.data(), pems.key.size());

  if (status.reason.empty()) {
    // A key left readable by others (copied in by hand, say) is closed up.
    if (::chmod(status.keyFile.c_str(), 0600) != 0) {
      ThrowFileError("set the mode of", status.keyFile, errno);
    }
    status.fingerprint = Fingerprint(pems.certificate);
    return status;
  }

  // Made completely in memory first, so a crypto failure leaves the old files untouched.
  CertificatePems fresh = MakeCertificate(now);
  // The key goes first: a crash between the two leaves a pair that does not
  // match, which the next start replaces.
  try {
    WriteAtomically(status.keyFile, fresh.key, 0600);
  } catch (...) {
    // The exception skips the wipe below, so the key is wiped here too.
    OPENSSL_cleanse(fresh.key.data(), fresh.key.size());
    throw;
  }
  OPENSSL_cleanse(fresh.key.data(), fresh.key.size());
  WriteAtomically(status.certificateFile, fresh.certificate, 0644);
  status.made = true;
  status.replaced = hadCertificate;
  status.fingerprint = Fingerprint(fresh.certificate);
  return status;
}

}  // namespace ws_common
