/*
 * Checks a keystore directory with OpenSSL and turns its files into the properties that switch on
 * Fast DDS's security plugins. CheckWanKeystore drives a Checker, whose methods throw a
 * std::runtime_error naming the file at the first problem. EnableWanSecurity only writes paths
 * into the QoS and reads none of the files, so the check has to come before it. OpenSSL's error
 * queue is shared by all code on a thread, so these functions empty it to keep old errors out of
 * later messages.
 */
#include "middleware/wan_security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

namespace oxbrin {
namespace middleware2 {

namespace {

constexpr const char* kIdentityCa = kWanIdentityCaFile;
constexpr const char* kCertificate = kWanCertificateFile;
constexpr const char* kPrivateKey = kWanPrivateKeyFile;
constexpr const char* kPermissionsCa = "permissions_ca.cert.pem";
constexpr const char* kGovernance = "governance.p7s";
constexpr const char* kPermissions = "permissions.p7s";


// These deleters let every OpenSSL object be released when Fail throws halfway through a check.
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct Pkcs7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
struct StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Pkcs7 = std::unique_ptr<PKCS7, Pkcs7Free>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;

std::string Join(const std::string& dir, const char* file) { return WanKeystoreFile(dir, file); }

// The oldest queued OpenSSL error as ": text", or "" (empties the queue).
std::string OpenSslError() {
  const std::string text = TakeOpenSslError();
  return text.empty() ? text : ": " + text;
}

// Holds what the error messages need besides the file name. The objects it reads are handed to the
// caller, so one Checker serves for the whole keystore.
class Checker {
 public:
  Checker(const std::string& dir, const std::string& context) : dir_(dir), context_(context) {}

  // For key.pem in /ks the text reads: context, "Keystore /ks (OXBRIN_QEV_KEYSTORE): /ks/key.pem
  // is missing". Callers pass only the last part, and may rely on this not returning.
  [[noreturn]] void Fail(const char* file, const std::string& what) const {
    throw std::runtime_error(context_ + " Keystore " + dir_ + " (" + kWanKeystoreVariable +
                             "): " + Join(dir_, file) + " " + what);
  }

  Bio Open(const char* file) const {
    const std::string path = Join(dir_, file);
    struct stat st {};
    // The cases are told apart before OpenSSL opens the file, so that the message says plainly
    // what is wrong. stat follows symbolic links, so a link to a regular file passes.
    if (::stat(path.c_str(), &st) != 0) Fail(file, "is missing");
    if (!S_ISREG(st.st_mode)) Fail(file, "is not a regular file");
    if (::access(path.c_str(), R_OK) != 0) Fail(file, "is not readable");
    if (st.st_size == 0) Fail(file, "is empty");
    Bio bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) Fail(file, "cannot be opened" + OpenSslError());
    return bio;
  }

  Cert ReadCert(const char* file) const {
    Bio bio = Open(file);
    // Reads the first certificate in the file; further ones after it are not looked at.
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) Fail(file, "is not a PEM certificate" + OpenSslError());
    return cert;
  }

  Key ReadKey(const char* file) const {
    Bio bio = Open(file);
    // An empty passphrase callback result: an encrypted key fails instead of prompting.
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr,
                                    [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key) Fail(file, "is not an unencrypted PEM private key" + OpenSslError());
    return key;
  }

  // The store takes its own reference to ca, so the caller still owns its certificate. A null
  // store is passed on for the caller to report.
  static Store StoreOf(X509* ca) {
    Store store(X509_STORE_new());
    if (store) X509_STORE_add_cert(store.get(), ca);
    return store;
  }

  void VerifyCert(X509* cert, X509* ca) const {
    Store store = StoreOf(ca);
    StoreCtx ctx(X509_STORE_CTX_new());
    // No intermediate certificates are supplied (the last argument), so the chain has to be
    // completed with ca alone.
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
      Fail(kCertificate, "cannot be checked" + OpenSslError());
    }
    if (X509_verify_cert(ctx.get()) != 1) {
      const int err = X509_STORE_CTX_get_error(ctx.get());
      Fail(kCertificate, std::string("does not verify against ") + kIdentityCa + ": " +
                             X509_verify_cert_error_string(err));
    }
    // Even a successful check may leave entries queued, and OpenSslError, which reports the
    // oldest, would attach them to a later failure.
    ERR_clear_error();
  }

  // An S/MIME document signed by `ca`, checked as `openssl smime -verify` does.
  void VerifySigned(const char* file, X509* ca) const {
    // Fast DDS reports this one only as an initialisation error: the
    // documents are S/MIME signatures, which need digitalSignature.
    const uint32_t usage = X509_get_key_usage(ca);
    // UINT32_MAX means the certificate has no keyUsage extension and so no restriction. A CA
    // limited to keyCertSign and cRLSign has usage 0x06; digitalSignature is 0x80, the two share
    // no bit, and it is refused.
    if (usage != UINT32_MAX && (usage & KU_DIGITAL_SIGNATURE) == 0) {
      Fail(kPermissionsCa, "has a keyUsage without digitalSignature, which the signatures of " +
                               std::string(kGovernance) + " and " + kPermissions +
                               " need (make the CA with keyUsage=digitalSignature,keyCertSign)");
    }
    Bio bio = Open(file);
    BIO* content = nullptr;
    Pkcs7 p7(SMIME_read_PKCS7(bio.get(), &content));
    // content is set only when the signed text stands beside the signature (multipart/signed). It
    // is then a separate BIO that has to be freed; otherwise it stays null and the text is inside
    // p7.
    Bio content_owner(content);
    if (!p7) Fail(file, "is not an S/MIME signed document" + OpenSslError());
    Store store = StoreOf(ca);
    Bio sink(BIO_new(BIO_s_null()));
    if (!store || !sink) Fail(file, "cannot be checked" + OpenSslError());
    // With no certificates passed in, the signer's is taken from the document itself and must
    // chain to ca. PKCS7_TEXT requires text/plain content and strips its MIME headers; the text
    // goes to the null sink, as only the result matters.
    if (PKCS7_verify(p7.get(), nullptr, store.get(), content, sink.get(), PKCS7_TEXT) != 1) {
      Fail(file, std::string("does not verify against ") + kPermissionsCa +
                     " (signed by another CA?)" + OpenSslError());
    }
    ERR_clear_error();
  }

 private:
  std::string dir_;
  std::string context_;
};

}  // namespace

std::string WanKeystoreFile(const std::string& dir, const char* file) {
  // Both "/ks" and "/ks/" give "/ks/cert.pem". An empty dir gives "/cert.pem", a path at the root.
  return (!dir.empty() && dir.back() == '/') ? dir + file : dir + "/" + file;
}

std::string TakeOpenSslError() {
  // ERR_get_error takes the oldest entry, usually nearest to the cause; the later ones are
  // dropped.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

void KeepOpenSslToTheEnd() {
  static std::once_flag once;
  // call_once lets each entry point that uses OpenSSL call this without tracking whether another
  // has done so.
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

std::string WanKeystoreFromEnvironment() {
  const char* value = std::getenv(kWanKeystoreVariable);
  return value != nullptr ? std::string(value) : std::string();
}

void CheckWanKeystore(const std::string& dir, const std::string& context) {
  KeepOpenSslToTheEnd();
  // Drops errors that other code left on this thread, which would otherwise show up as the reason
  // for a keystore failure.
  ERR_clear_error();
  Checker check(dir, context);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error(context + " Keystore " + dir + " (" + kWanKeystoreVariable +
                             ") is not a directory");
  }
  // Every file first, so that an incomplete keystore names what is missing.
  for (const char* file :
       {kIdentityCa, kCertificate, kPrivateKey, kPermissionsCa, kGovernance, kPermissions}) {
    // The returned BIO is dropped and closes the file at once; the reads below open it again.
    check.Open(file);
  }
  Cert identity_ca = check.ReadCert(kIdentityCa);
  Cert cert = check.ReadCert(kCertificate);
  Key key = check.ReadKey(kPrivateKey);
  // Compares the public key in the certificate with that of the private key, which catches a
  // key.pem left over from another certificate.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    check.Fail(kPrivateKey, std::string("is not the key of ") + kCertificate);
  }
  check.VerifyCert(cert.get(), identity_ca.get());
  Cert permissions_ca = check.ReadCert(kPermissionsCa);
  // Both documents are checked against the same CA, which may differ from the identity CA used for
  // cert.pem.
  check.VerifySigned(kGovernance, permissions_ca.get());
  check.VerifySigned(kPermissions, permissions_ca.get());
}

std::string WanKeystoreIdentity(const std::string& dir) {
  KeepOpenSslToTheEnd();
  Bio in(BIO_new_file(Join(dir, kCertificate).c_str(), "r"));
  // A file that cannot be opened leaves cert null, and the function falls through to the empty
  // result instead of throwing.
  Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  Bio out(BIO_new(BIO_s_mem()));
  std::string subject;
  if (cert && out &&
      X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    // data points into memory owned by out and has no terminating zero, so it is copied by length
    // while out still exists.
    const long n = BIO_get_mem_data(out.get(), &data);
    if (n > 0 && data != nullptr) subject.assign(data, static_cast<std::size_t>(n));
  }
  ERR_clear_error();
  return subject;
}

void EnableWanSecurity(eprosima::fastdds::dds::DomainParticipantQos& qos, const std::string& dir) {
  auto& props = qos.properties().properties();
  // Absolute paths: the plugins open the files relative to nothing in particular.
  char* resolved = ::realpath(dir.c_str(), nullptr);
  // When the path cannot be resolved, for example because it does not exist, dir is used as given.
  const std::string base = resolved != nullptr ? std::string(resolved) : dir;
  std::free(resolved);
  auto uri = [&base](const char* file) { return "file://" + Join(base, file); };
  // Entries are appended without a look at those already there, so a second call on the same qos
  // would add each property twice.
  props.emplace_back("dds.sec.auth.plugin", "builtin.PKI-DH");
  props.emplace_back("dds.sec.auth.builtin.PKI-DH.identity_ca", uri(kIdentityCa));
  props.emplace_back("dds.sec.auth.builtin.PKI-DH.identity_certificate", uri(kCertificate));
  props.emplace_back("dds.sec.auth.builtin.PKI-DH.private_key", uri(kPrivateKey));
  props.emplace_back("dds.sec.access.plugin", "builtin.Access-Permissions");
  props.emplace_back("dds.sec.access.builtin.Access-Permissions.permissions_ca",
                     uri(kPermissionsCa));
  props.emplace_back("dds.sec.access.builtin.Access-Permissions.governance", uri(kGovernance));
  props.emplace_back("dds.sec.access.builtin.Access-Permissions.permissions", uri(kPermissions));
  props.emplace_back("dds.sec.crypto.plugin", "builtin.AES-GCM-GMAC");

}

}  // namespace middleware2
}  // namespace oxbrin
