/*
 * Checks the making of a loopback server certificate and its upkeep on disk. The first tests parse
 * a freshly made certificate with OpenSSL and look at its fields, then verify it against several
 * host names. The EnsureCertificateTest cases work on real files in a temporary directory: they
 * create the pair, spoil it in different ways, and compare what EnsureCertificate reports with
 * what the files then hold. Times are passed in as arguments, so expiry can be tested without
 * waiting.
 */
#include "certificate/certificate.h"
#include "certificate/key_pair_files.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/bridge_process.h"

namespace {

using Clock = std::chrono::system_clock;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Lets unique_ptr release the certificate through OpenSSL, which counts references to it, instead
// of with delete.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

Certificate Parse(const std::string& pem) {
  // The BIO reads straight from pem's memory without copying it, so pem has to outlive the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  // Null when the text holds no readable certificate, so callers should test the result before
  // using it.
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Every extension's short name, in order, with its criticality.
std::vector<std::string> Extensions(X509* certificate) {
  std::vector<std::string> names;
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    X509_EXTENSION* const extension = X509_get_ext(certificate, i);
    // An extension type OpenSSL does not know comes out as "UNDEF", so it still shows up in the
    // comparison.
    names.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension)))) +
                    (X509_EXTENSION_get_critical(extension) ? " critical" : ""));
  }
  return names;
}

// The subject alternative names as "IP:..." and "DNS:...".
std::vector<std::string> AlternativeNames(X509* certificate) {
  std::vector<std::string> names;
  // Decodes the extension into a new list that this function owns and must free. Null means that
  // the extension is absent or cannot be decoded.
  auto* const list = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  // A null list skips the loop and gives no names; GENERAL_NAMES_free accepts null too.
  for (int i = 0; list != nullptr && i < sk_GENERAL_NAME_num(list); ++i) {
    const GENERAL_NAME* const name = sk_GENERAL_NAME_value(list, i);
    if (name->type == GEN_DNS) {
      names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                   ASN1_STRING_get0_data(name->d.dNSName))));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      const unsigned char* const ip = ASN1_STRING_get0_data(name->d.iPAddress);
      names.push_back("IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                      std::to_string(ip[2]) + "." + std::to_string(ip[3]));
    } else {
      // Keeps unexpected entries in the result, so that an exact comparison fails on them instead
      // of missing them.
      names.push_back("other");
    }
  }
  GENERAL_NAMES_free(list);
  return names;
}

// Seconds from `from` to `to` as the certificate's time fields say.
long DaysBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
  // ASN1_TIME_diff splits the difference into whole days and leftover seconds. Just the days are
  // returned, so 824 days and 23 hours count as 824.
  int days = 0;
  int seconds = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, from, to), 1);
  return days;
}

TEST(CertificateTest, MadeCertificateIsALeafForLoopbackOnly) {
  const auto pems = certificate::MakeCertificate(Clock::now());
  const Certificate certificate = Parse(pems.certificate);
  ASSERT_TRUE(certificate);
  X509* const x = certificate.get();

  EXPECT_EQ(X509_get_version(x), 2);  // v3
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* const key = X509_get0_pubkey(x);
  ASSERT_EQ(EVP_PKEY_base_id(key), EVP_PKEY_EC);
  char curve[64] = {};
  size_t curveLength = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &curveLength), 1);
  EXPECT_STREQ(curve, "prime256v1");
  // Self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  // Equal subject and issuer names prove nothing about the signature, so it is checked with the
  // certificate's own key.
  EXPECT_EQ(X509_verify(x, key), 1);

  // Order does not matter here, but an additional or missing extension fails, as does a changed
  // criticality.
  EXPECT_THAT(Extensions(x),
              testing::UnorderedElementsAre("basicConstraints critical", "keyUsage critical",
                                            "extendedKeyUsage", "subjectAltName"));
  EXPECT_EQ(X509_check_ca(x), 0);
  // Compared for equality, not as a mask: a further usage bit would fail the test.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_THAT(AlternativeNames(x), testing::ElementsAre("IP:127.0.0.1", "DNS:localhost"));

  // Valid now and for less than the 825 days a Mac accepts.
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x)), 0);
  // Together with the next check this pins the lifetime to 824 whole days plus a remainder of less
  // than a day.
  EXPECT_LT(DaysBetween(X509_get0_notBefore(x), X509_get0_notAfter(x)), 825);
  EXPECT_GE(DaysBetween(X509_get0_notBefore(x), X509_get0_notAfter(x)), 824);

  // Serials are random and positive.
  const Certificate other = Parse(certificate::MakeCertificate(Clock::now()).certificate);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x), X509_get0_serialNumber(other.get())), 0);
  // OpenSSL marks a negative number with a type of its own, V_ASN1_NEG_INTEGER, so the type tells
  // the sign.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_serialNumber(x)), V_ASN1_INTEGER);
}

// Whether a chain of just `certificate` verifies for `name` with it as the
// only trust anchor.
bool VerifiesFor(X509* certificate, const std::string& name) {
  X509_STORE* const store = X509_STORE_new();
  // The store takes its own reference, so the caller still owns the certificate after the store is
  // freed.
  X509_STORE_add_cert(store, certificate);
  X509_STORE_CTX* const context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, certificate, nullptr);
  X509_VERIFY_PARAM* const param = X509_STORE_CTX_get0_param(context);
  // Makes verification also require that the certificate may serve as a TLS server.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (name.find_first_not_of("0123456789.") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  // Errors are reported as zero or negative values, so just 1 counts as verified.
  const bool verified = X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return verified;
}

TEST(CertificateTest, VerifiesForLoopbackNamesOnly) {
  const Certificate certificate = Parse(certificate::MakeCertificate(Clock::now()).certificate);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    EXPECT_TRUE(VerifiesFor(certificate.get(), name)) << name;
  }
  for (const char* name : {"127.0.0.2", "10.0.0.1", "example.com", "localhost.example.com",
                           "sub.localhost", "rigvane.com"}) {
    EXPECT_FALSE(VerifiesFor(certificate.get(), name)) << name;
  }
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a mode
  // can be compared exactly with 0700.
  return info.st_mode & 07777;
}

// The members are public because the lambdas in a test's table reach them through a reference to
// this class, which protected access would not allow. Folder() lies two levels below the temporary
// directory, so its parent has to be made as well.
class EnsureCertificateTest : public testing::Test {
 public:
  std::filesystem::path Folder() const { return dir_.path() / "data" / "rigvane-bridge"; }
  std::filesystem::path CertificateFile() const { return Folder() / "cert.pem"; }
  std::filesystem::path KeyFile() const { return Folder() / "key.pem"; }

  TempDir dir_;
};

TEST_F(EnsureCertificateTest, MakesTheFilesPrivatelyAndKeepsThemWhileUsable) {
  const auto made = certificate::EnsureCertificate(Folder(), Clock::now());
  EXPECT_TRUE(made.made);
  EXPECT_FALSE(made.replaced);
  EXPECT_EQ(made.certificateFile, CertificateFile());
  EXPECT_EQ(made.keyFile, KeyFile());
  EXPECT_EQ(ModeOf(Folder()), 0700u);
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_EQ(ModeOf(CertificateFile()), 0644u);
  // Nothing but the two files and the lock: no temporary left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, testing::UnorderedElementsAre("cert.pem", "key.pem", ".lock"));
  EXPECT_EQ(made.fingerprint, certificate::Fingerprint(ReadFile(CertificateFile())));
  // Room for 32 two-character groups with a separator between neighbours: 95 characters.
  EXPECT_EQ(made.fingerprint.size(), 32u * 3 - 1);

  // Kept even two years on, and a key opened up by hand is closed again.
  std::filesystem::permissions(KeyFile(), std::filesystem::perms(0644));
  const std::string key = ReadFile(KeyFile());
  // 730 of the 824 days have passed, which leaves about 94, well outside the 30 days that call for
  // a replacement.
  const auto kept =
      certificate::EnsureCertificate(Folder(), Clock::now() + std::chrono::hours(730 * 24));
  EXPECT_FALSE(kept.made);
  EXPECT_EQ(kept.fingerprint, made.fingerprint);
  EXPECT_EQ(ReadFile(KeyFile()), key);
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
}

TEST_F(EnsureCertificateTest, ReplacesWhatCannotBeServed) {
  struct Case {
    const char* name;
    // Damages the files of a usable pair; it gets the fixture to find their paths.
    std::function<void(const EnsureCertificateTest&)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      {"certificate missing",
       [](const EnsureCertificateTest& t) { std::filesystem::remove(t.CertificateFile()); },
       "there was none"},
      {"key missing", [](const EnsureCertificateTest& t) { std::filesystem::remove(t.KeyFile()); },
       "the key file cannot be read"},
      {"certificate corrupt",
       [](const EnsureCertificateTest& t) {
         std::string pem = ReadFile(t.CertificateFile());
         pem[pem.size() / 2] ^= 0x20;
         // Half of the file lacks the closing PEM line, so no certificate can be read from it.
         WriteFile(t.CertificateFile(), pem.substr(0, pem.size() / 2));
       },
       "the certificate file holds no certificate"},
      {"key corrupt", [](const EnsureCertificateTest& t) { WriteFile(t.KeyFile(), "junk\n"); },
       "the key file holds no key"},
      {"key of another certificate",
       [](const EnsureCertificateTest& t) {
         // This key is readable in itself, so the mismatch with the certificate is what has to be
         // noticed.
         WriteFile(t.KeyFile(), certificate::MakeCertificate(Clock::now()).key);
       },
       "the key does not belong to the certificate"},
      {"near its end",
       [](const EnsureCertificateTest& t) {
         // 29 days is just inside the 30-day margin. Both files are written, so the pair matches
         // and expiry is its one problem.
         const auto pems = certificate::MakeCertificate(Clock::now(), std::chrono::hours(29 * 24));
         WriteFile(t.CertificateFile(), pems.certificate);
         WriteFile(t.KeyFile(), pems.key);
       },
       "the certificate expires within 30 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the pair for the first case; later cases start from the one the previous case had
    // repaired.
    const auto before = certificate::EnsureCertificate(Folder(), Clock::now());
    c.spoil(*this);
    const auto after = certificate::EnsureCertificate(Folder(), Clock::now());
    EXPECT_TRUE(after.made);
    // A missing certificate counts as a first making even though its key is still there; a missing
    // key counts as a replacement.
    EXPECT_EQ(after.replaced, c.reason != "there was none");
    EXPECT_EQ(after.reason, c.reason);
    EXPECT_NE(after.fingerprint, before.fingerprint);
    EXPECT_EQ(ModeOf(KeyFile()), 0600u);
    // Reads the new pair back from disk; an empty text means that no problem was found.
    EXPECT_EQ(certificate::CertificateProblem({ReadFile(CertificateFile()), ReadFile(KeyFile())},
                                              Clock::now()),
              "");
  }
}

TEST_F(EnsureCertificateTest, AFolderThatCannotBeMadeIsAnErrorNamingIt) {
  // A plain file takes the place of the parent folder, so nothing can be made below it.
  WriteFile(dir_.path() / "data", "a file, not a folder");
  try {
    certificate::EnsureCertificate(Folder(), Clock::now());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("cannot make the folder " + Folder().string()));
  }
}

}  // namespace
