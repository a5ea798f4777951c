#pragma once
// The service's TLS settings, made from files and made again from them on SIGHUP: its
// certificate and key, the CAs of client certificates, and the lists of revoked ones.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/x509.h>

namespace velmora::service {

struct TlsFiles {
    std::string certFile;  // PEM certificate (chain) and its key
    std::string keyFile;
    std::string clientCa;   // empty: no client certificate asked for
    std::string clientCrl;  // empty: none revoked; PEM CRLs of the client CAs
};

// What a request is checked against, beyond the handshake: the revocation lists read with
// the context. Immutable once made; replaced whole on a reload.
class Revocations {
public:
    explicit Revocations(std::vector<std::shared_ptr<X509_CRL>> lists) : lists_(std::move(lists)) {}
    bool revoked(X509* certificate) const;

private:
    std::vector<std::shared_ptr<X509_CRL>> lists_;
};

struct TlsSetup {
    std::shared_ptr<boost::asio::ssl::context> context;
    std::shared_ptr<const Revocations> revocations;
};

// Throws ServiceError naming the file that cannot be used.
TlsSetup makeTlsSetup(const TlsFiles& files);

// Why a client certificate no longer serves requests (expired, not yet valid, revoked), or
// nullopt while it does. A session resumed from a ticket skips the handshake's checks, and
// a kept-alive connection outlives them, so each request asks again.
std::optional<std::string> certificateRefusal(X509* certificate, const Revocations* revocations);

}  // namespace velmora::service
