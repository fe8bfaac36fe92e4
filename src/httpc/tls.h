// TLS pieces of the transport: FIPS-approved parameters applied to each
// OpenSSL context curl creates, trust stores, and turning a failed
// verification into a certificate error.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace korvane::httpc::tls {

// Cipher suites, groups and signature algorithms we allow (TLS 1.2 and 1.3).
extern const char* const kTLS12Ciphers;
extern const char* const kTLS13Ciphers;
extern const char* const kGroups;
extern const char* const kSigAlgs;

// What the verification of one handshake saw.
struct CertCapture {
  CertCapture() = default;
  CertCapture(const CertCapture&) = delete;
  CertCapture& operator=(const CertCapture&) = delete;
  ~CertCapture();
  void Reset();

  int Err = 0;            // first X509_V_ERR_* of the chain, 0: none
  X509* ErrCert = nullptr;  // certificate the error is about
  X509* Leaf = nullptr;     // the server's certificate
};

// Trust roots of one client (shared by all its connections).
class TrustStore {
 public:
  // nullptr when the PEM text holds no certificate (an empty store).
  static std::shared_ptr<TrustStore> FromPEM(const std::string& pem);
  ~TrustStore();
  X509_STORE* Store() const { return store_; }
  int Count() const { return count_; }

 private:
  X509_STORE* store_ = nullptr;
  int count_ = 0;
};

// Applies signature algorithms, renegotiation and security level, the trust
// store (when given) and the verification capture to a new context.
bool ConfigureContext(SSL_CTX* ctx, const TrustStore* roots, std::shared_ptr<CertCapture> capture);

// The certificate error for a failed verification: chain errors from the
// capture (or verifyResult when the capture saw none), else a host name
// mismatch for `host`.
base::Error VerificationError(const CertCapture& capture, long verifyResult, const std::string& host);

// BuildRootCAs with the system bundle read from `systemBundlePath`.
std::string BuildRootCAsFrom(const std::string& systemBundlePath, const std::string& rootCAs);

}  // namespace korvane::httpc::tls
