/*
 * Applies a fixed TLS policy to OpenSSL contexts, explains failed certificate checks and assembles
 * trusted roots. ConfigureContext attaches a CertCapture to the context, VerifyCallback fills it
 * during the handshake, and VerificationError afterwards turns it into a typed "x509: ..." error.
 * On the trust side, BuildRootCAsFrom joins a system bundle and extra certificates into PEM text,
 * while TrustStore::FromPEM parses PEM text into a store that ConfigureContext can install.
 */
#include "httpc/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "httpc/client.h"
#include "base/netaddr.h"

namespace korvane::httpc::tls {

// TLS 1.2: ECDHE key exchange with AES-GCM only (ECDSA or RSA server keys).
const char* const kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
const char* const kTLS13Ciphers = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
const char* const kGroups = "P-256:P-384:P-521";
// SHA-1 is absent on purpose of the policy: ConfigureContext installs this list and fails if
// OpenSSL does not accept it.
const char* const kSigAlgs =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";

CertCapture::~CertCapture() { Reset(); }

// Drops the references VerifyCallback took. The pointers are nulled so that a repeated Reset, or
// the destructor after it, frees nothing twice; X509_free accepts null.
void CertCapture::Reset() {
  Err = 0;
  X509_free(ErrCert);
  X509_free(Leaf);
  ErrCert = nullptr;
  Leaf = nullptr;
}

namespace {

using CaptureRef = std::shared_ptr<CertCapture>;

// OpenSSL calls this when the SSL_CTX goes away. It deletes the heap-held shared_ptr, not the
// capture, which lives on while someone else holds it.
void FreeCapture(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<CaptureRef*>(ptr);
}

// The slot number is allocated once per process, on first use; storing and reading the capture
// must both go through it.
int CaptureIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCapture);
  return idx;
}

// Only records: ok is returned unchanged, so the verdict on the chain stays OpenSSL's. Without a
// capture on the context it does nothing.
int VerifyCallback(int ok, X509_STORE_CTX* sctx) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return ok;
  auto* ref = static_cast<CaptureRef*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CaptureIndex()));
  if (!ref || !*ref) return ok;
  CertCapture& c = **ref;
  // Recorded on success as well, since a host name mismatch can follow a good chain and
  // HostnameError needs the names. The get0 call lends the certificate, hence the extra reference;
  // an unchanged leaf is skipped.
  if (X509* leaf = X509_STORE_CTX_get0_cert(sctx); leaf && leaf != c.Leaf) {
    X509_up_ref(leaf);
    X509_free(c.Leaf);
    c.Leaf = leaf;
  }
  // The first failure is kept, and later ones do not replace it. ErrCert is the certificate it
  // concerns, which may be an issuer and not the leaf.
  if (!ok && c.Err == 0) {
    c.Err = X509_STORE_CTX_get_error(sctx);
    if (X509* cur = X509_STORE_CTX_get_current_cert(sctx)) {
      X509_up_ref(cur);
      c.ErrCert = cur;
    }
  }
  return ok;
}

std::string FormatTime(const ASN1_TIME* t) {
  struct tm tm {};
  // The null check matters: ASN1_TIME_to_tm reads a null time as the current time, which would
  // print a false date.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string NowUTC() {
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string SigAlgName(const X509* cert) {
  if (!cert) return "unknown";
  switch (X509_get_signature_nid(cert)) {
    case NID_md5WithRSAEncryption: return "MD5-RSA";
    case NID_md2WithRSAEncryption: return "MD2-RSA";
    case NID_sha1WithRSAEncryption: return "SHA1-RSA";
    case NID_ecdsa_with_SHA1: return "ECDSA-SHA1";
    case NID_dsaWithSHA1: return "DSA-SHA1";
    default: break;
  }
  const char* ln = OBJ_nid2ln(X509_get_signature_nid(cert));
  return ln ? ln : "unknown";
}

// The kind travels with the error, so callers can tell the category without parsing the text.
base::Error CertErr(CertErrorType type, std::string text) {
  return base::Error::New(std::move(text), std::make_shared<CertErrorKind>(type));
}

// The server certificate's DNS names and IP addresses (as text).
void SubjectAltNames(X509* cert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  // Returns a newly allocated list, freed at the end, or null when the certificate lacks the
  // extension; both outputs then stay as they were.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const unsigned char* d = ASN1_STRING_get0_data(n->d.dNSName);
      // Built with the explicit length, so a NUL byte inside the name does not cut it short.
      dns.emplace_back(reinterpret_cast<const char*>(d), ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD) {
      int len = ASN1_STRING_length(n->d.iPAddress);
      const unsigned char* d = ASN1_STRING_get0_data(n->d.iPAddress);
      // Stays empty for an address that is neither 4 nor 16 bytes long, and such an entry is left
      // out.
      char buf[INET6_ADDRSTRLEN] = "";
      if (len == 4) inet_ntop(AF_INET, d, buf, sizeof buf);
      if (len == 16) inet_ntop(AF_INET6, d, buf, sizeof buf);
      if (buf[0]) ips.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Does not compare the host with the names; it assumes the match has failed and words the reason.
// A null leaf ends in the "not valid for any names" text.
base::Error HostnameError(X509* leaf, const std::string& host) {
  std::vector<std::string> dns, ips;
  bool hasCN = false;
  if (leaf) {
    SubjectAltNames(leaf, dns, ips);
    hasCN = X509_NAME_get_index_by_NID(X509_get_subject_name(leaf), NID_commonName, -1) >= 0;
  }
  auto mismatch = [](std::string t) { return CertErr(CertErrorType::HostnameMismatch, std::move(t)); };
  if (leaf && dns.empty() && ips.empty() && hasCN) {
    return mismatch("x509: certificate relies on legacy Common Name field, use SANs instead");
  }
  std::string valid;
  if (base::IP::Parse(host)) {
    if (ips.empty()) {
      return mismatch("x509: cannot validate certificate for " + host + " because it doesn't contain any IP SANs");
    }
    valid = Join(ips);
  } else {
    valid = Join(dns);
  }
  if (valid.empty()) return mismatch("x509: certificate is not valid for any names, but wanted to match " + host);
  return mismatch("x509: certificate is valid for " + valid + ", not " + host);
}

// Maps an OpenSSL verify code to a typed error. cert may be null, in which case dates read "?" and
// the algorithm "unknown".
base::Error ChainError(int err, X509* cert) {
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CertErr(CertErrorType::UnknownAuthority, "x509: certificate signed by unknown authority");
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertErr(CertErrorType::CertificateInvalid,
                     "x509: certificate has expired or is not yet valid: current time " + NowUTC() +
                         " is after " + FormatTime(cert ? X509_get0_notAfter(cert) : nullptr));
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertErr(CertErrorType::CertificateInvalid,
                     "x509: certificate has expired or is not yet valid: current time " + NowUTC() +
                         " is before " + FormatTime(cert ? X509_get0_notBefore(cert) : nullptr));
    // This code and the two key size codes below result from the security level that
    // ConfigureContext sets.
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return CertErr(CertErrorType::InsecureAlgorithm,
                     "x509: cannot verify signature: insecure algorithm " + SigAlgName(cert));
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
      return CertErr(CertErrorType::InsecureAlgorithm, "x509: certificate uses an insecure key: key too small");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return base::Error();  // the caller reports it with the host
    case X509_V_ERR_INVALID_CA:
      return CertErr(CertErrorType::CertificateInvalid,
                     "x509: certificate is not authorized to sign other certificates");
    case X509_V_ERR_INVALID_PURPOSE:
      return CertErr(CertErrorType::CertificateInvalid, "x509: certificate specifies an incompatible key usage");
    default:
      return CertErr(CertErrorType::CertificateInvalid,
                     std::string("x509: ") + X509_verify_cert_error_string(err));
  }
}

}  // namespace

// Returns false when OpenSSL refuses the algorithm list or the capture slot; the context may then
// be partly configured.
bool ConfigureContext(SSL_CTX* ctx, const TrustStore* roots, std::shared_ptr<CertCapture> capture) {
  if (SSL_CTX_set1_sigalgs_list(ctx, kSigAlgs) != 1) return false;
  // Level 2: RSA/DH keys of 2048 bits or more, ECC 224 or more, no SHA-1
  // signatures in the chain.
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (roots) {
    // set1 takes its own reference to the store, so the context does not depend on the TrustStore
    // staying alive.
    SSL_CTX_set1_cert_store(ctx, roots->Store());
  }
  if (capture) {
    // An error left from an earlier handshake would otherwise block the new one, as the callback
    // keeps just the first.
    capture->Reset();
    auto* ref = new CaptureRef(std::move(capture));
    // Setting ex data does not free the previous value, so it is fetched first and deleted once
    // the new one is in place. If setting fails, the old capture stays attached.
    auto* old = static_cast<CaptureRef*>(SSL_CTX_get_ex_data(ctx, CaptureIndex()));
    if (SSL_CTX_set_ex_data(ctx, CaptureIndex(), ref) != 1) {
      delete ref;
      return false;
    }
    delete old;
    // Installs the callback and keeps the verify mode the context already has.
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), VerifyCallback);
  }
  return true;
}

// Call it only after verification has failed: every path returns an error, and with no chain error
// found the host name gets the blame.
base::Error VerificationError(const CertCapture& capture, long verifyResult, const std::string& host) {
  // curl reports its own host name check as an unspecified failure.
  int err = capture.Err;
  // The captured error wins over verifyResult. With Err 0 and an unspecified result, err stays 0
  // and control goes to HostnameError.
  if (err == 0 && verifyResult != X509_V_ERR_UNSPECIFIED) err = static_cast<int>(verifyResult);
  if (err != X509_V_OK) {
    if (base::Error e = ChainError(err, capture.ErrCert)) return e;
  }
  return HostnameError(capture.Leaf, host);
}

// ---- trust stores ----

std::shared_ptr<TrustStore> TrustStore::FromPEM(const std::string& pem) {
  auto ts = std::shared_ptr<TrustStore>(new TrustStore());
  ts->store_ = X509_STORE_new();
  // Any certificate of the pool is a trust anchor, also an intermediate one.
  X509_STORE_set_flags(ts->store_, X509_V_FLAG_PARTIAL_CHAIN);
  // The BIO reads straight from pem without copying, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store holds its own reference, so cert is freed whether or not it was added.
    if (X509_STORE_add_cert(ts->store_, cert) == 1) ts->count_++;
    X509_free(cert);
  }
  // The read that ends the loop leaves an error in the thread's OpenSSL queue, where a later TLS
  // call could mistake it for its own.
  ERR_clear_error();
  BIO_free(bio);
  return ts;
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

namespace {

// Every DER certificate of the CERTIFICATE blocks (without headers) in text.
std::vector<std::string> PEMCertificates(const std::string& text) {
  std::vector<std::string> out;
  const std::string begin = "-----BEGIN ";
  size_t pos = 0;
  while ((pos = text.find(begin, pos)) != std::string::npos) {
    size_t typeEnd = text.find("-----", pos + begin.size());
    size_t lineEnd = text.find('\n', pos);
    // The type has to close on the line of its BEGIN; otherwise just this marker is skipped and
    // the search goes on.
    if (typeEnd == std::string::npos || (lineEnd != std::string::npos && typeEnd > lineEnd)) {
      pos += begin.size();
      continue;
    }
    std::string type = text.substr(pos + begin.size(), typeEnd - pos - begin.size());
    std::string endMarker = "-----END " + type + "-----";
    size_t bodyStart = typeEnd + 5;
    size_t end = text.find(endMarker, bodyStart);
    // A block without its matching END is passed over, so that blocks after it are still found.
    if (end == std::string::npos) {
      pos = bodyStart;
      continue;
    }
    std::string body = text.substr(bodyStart, end - bodyStart);
    pos = end + endMarker.size();
    // Base64 has no colon, so one in the body means header lines such as "Proc-Type: 4,ENCRYPTED".
    // pos is already past the block, so skipping cannot loop.
    if (type != "CERTIFICATE" || body.find(':') != std::string::npos) continue;
    std::string der;
    auto decoded = base::Base64DecodeLines(body);
    if (!decoded) continue;
    der = std::move(*decoded);
    out.push_back(std::move(der));
  }
  return out;
}

std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, because data points into the BIO's own memory.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// The system bundle is taken over verbatim, while extra certificates are decoded and written anew,
// so only those that parse get into the pool.
std::string BuildRootCAsFrom(const std::string& systemBundlePath, const std::string& rootCAs) {
  std::string pool;
  {
    std::ifstream in(systemBundlePath, std::ios::binary);
    if (!in) {
      // A failed stream open need not set errno, hence the fallback.
      base::Error err = base::PathError("open", systemBundlePath, errno ? errno : ENOENT);
      log::Errorf("Failed to get system cert pool. Attempting with empty pool. Err {}", err);
    } else {
      std::ostringstream ss;
      ss << in.rdbuf();
      pool = ss.str();
      // Keeps the next BEGIN marker on its own line when the bundle lacks a final newline.
      if (!pool.empty() && pool.back() != '\n') pool += '\n';
    }
  }
  int added = 0;
  for (const std::string& der : PEMCertificates(rootCAs)) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // Moves p past the bytes it parsed, which the check below compares with the end of the data.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      X509_free(cert);  // trailing bytes: not a certificate
      continue;
    }
    pool += ToPEM(cert);
    X509_free(cert);
    added++;
  }
  ERR_clear_error();
  if (added == 0) log::Warnf("No certificates we parsed successfully from given additional CAs.");
  return pool;
}

}  // namespace korvane::httpc::tls

namespace korvane::httpc {
std::string BuildRootCAs(const std::string& rootCAs) {
  return tls::BuildRootCAsFrom("/etc/ssl/certs/ca-certificates.crt", rootCAs);
}
}  // namespace korvane::httpc
