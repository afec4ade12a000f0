#pragma once
// DDS Security of the link between two sites: a keystore directory, named by
// the environment variable OXBRIN_QEV_KEYSTORE, holds this site's identity and
// the signed rules of the link (file names as in a ROS 2 enclave):
//
//   identity_ca.cert.pem     CA certificate that signed the sites' identities
//   cert.pem                 this site's certificate
//   key.pem                  this site's private key (unencrypted PEM)
//   permissions_ca.cert.pem  CA certificate that signed the two documents below
//   governance.p7s           signed governance (S/MIME)
//   permissions.p7s          signed permissions of this site's subject (S/MIME)
//
// With it, the TCP participant authenticates its peer (PKI-DH), encrypts the
// traffic (AES-GCM-GMAC) and enforces the permissions; a peer without a
// certificate of the same CA is never matched. scripts/make_keystore.sh makes
// such a keystore.

#include <string>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace oxbrin {
namespace middleware2 {

// Name of the environment variable that names the keystore directory.
constexpr const char* kWanKeystoreVariable = "OXBRIN_QEV_KEYSTORE";

// The keystore's files that identify a site (see above).
constexpr const char* kWanIdentityCaFile = "identity_ca.cert.pem";
constexpr const char* kWanCertificateFile = "cert.pem";
constexpr const char* kWanPrivateKeyFile = "key.pem";

// The path of `file` in the keystore directory `dir`.
std::string WanKeystoreFile(const std::string& dir, const char* file);

// The oldest OpenSSL error queued on this thread as text, "" when none;
// empties the queue.
std::string TakeOpenSslError();

// Keeps OpenSSL's global state to the process's end instead of freeing it
// from an exit handler: a DDS participant left behind (middleware/nodes.cpp)
// keeps its security threads, which use that state, running through exit.
// Takes effect where it comes before the process's first OpenSSL call (this
// code's own first call does it); where another component (e.g. Python's ssl
// module) came first, that component's choice stays.
void KeepOpenSslToTheEnd();

// The keystore directory named by OXBRIN_QEV_KEYSTORE; empty when the
// variable is unset or empty.
std::string WanKeystoreFromEnvironment();

// Checks the keystore in `dir` (every file present and readable, the
// certificates and key parse, the key belongs to the certificate, the
// certificate and both signed documents verify against their CAs). Throws
// std::runtime_error naming the first missing or bad file, prefixed by
// `context` (e.g. "[oxbrin::middleware2::RealtimeTcpNode]").
void CheckWanKeystore(const std::string& dir, const std::string& context);

// The subject of this site's certificate (cert.pem in `dir`) in RFC 2253
// form, e.g. "CN=site_a"; empty when it cannot be read.
std::string WanKeystoreIdentity(const std::string& dir);

// Adds the security plugins' properties (authentication, access control,
// cryptography) with the files of the keystore in `dir` to `qos`. Does not
// check the files; call CheckWanKeystore first.
// The TCP transport itself stays plain on loopback; a TLS tunnel with the
// same keystore carries it between the sites (wan_tls_tunnel.h). Fast DDS
// 2.9's own TLS channel cannot carry the link: its two-way 1 kHz stream stops
// for good, often within seconds under load. Each site's transport has one
// io_service thread; TCPChannelResourceSecure::send runs a blocking write on
// it and its reads complete on it, so when both sites block writing to each
// other (receive windows full) neither reads again, and every
// DataWriter::write then blocks for good. No TLS, buffer or TCP setting of
// that version prevents it (larger socket buffers only delay it);
// bench/wan_tls shows it.
void EnableWanSecurity(eprosima::fastdds::dds::DomainParticipantQos& qos, const std::string& dir);

}  // namespace middleware2
}  // namespace oxbrin
