/*
 * Builds the server's TLS context from its files and judges client certificates per request.
 * makeTlsSetup loads the server certificate and key and reads any CRL file. When a client CA is
 * set, it makes the handshake demand a certificate from that CA, with those CRLs checked. It
 * returns the context together with a Revocations built from the same CRLs, which
 * certificateRefusal uses along with the certificate's validity dates.
 */
#include "tls_context.hpp"

#include <cstdio>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "server.hpp"

namespace velmora::service {

namespace asio = boost::asio;

namespace {

std::vector<std::shared_ptr<X509_CRL>> readCrls(const std::string& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "r"), std::fclose);
    if (!in) throw ServiceError("cannot read the client CRL file " + file);
    std::vector<std::shared_ptr<X509_CRL>> lists;
    // Reads CRLs until a read yields none, at end of file or at text that is not a CRL. Each list
    // is freed by its shared_ptr.
    while (X509_CRL* crl = PEM_read_X509_CRL(in.get(), nullptr, nullptr, nullptr)) {
        lists.emplace_back(crl, X509_CRL_free);
    }
    // A readable file holding no CRL is refused, not taken as revoking nothing.
    if (lists.empty()) throw ServiceError("the client CRL file " + file + " holds no PEM CRL");
    return lists;
}

void requireClientCertificates(asio::ssl::context& tls, const TlsFiles& files,
                               const std::vector<std::shared_ptr<X509_CRL>>& crls) {
    SSL_CTX* ctx = tls.native_handle();
    const std::string& file = files.clientCa;
    if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1) {
        throw ServiceError("cannot read the client CA file " + file + " (PEM certificates)");
    }
    // The names of the accepted CAs go with the request for a certificate, so a client
    // holding several can pick the right one.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(file.c_str());
    if (names == nullptr) throw ServiceError("the client CA file " + file + " holds no certificate");
    // SSL_CTX_set_client_CA_list takes ownership of `names`, so it is not freed here.
    SSL_CTX_set_client_CA_list(ctx, names);
    if (!crls.empty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (const auto& crl : crls) {
            if (X509_STORE_add_crl(store, crl.get()) != 1) {
                throw ServiceError("cannot use the client CRL file " + files.clientCrl);
            }
        }
        // The client's own certificate is looked up; its CA is the trust anchor itself.
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    }
    // With FAIL_IF_NO_PEER_CERT, a client that sends no certificate fails the handshake instead of
    // going on unverified.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // A resumed session keeps the certificate verified when it was made (each request
    // checks it again); without a context OpenSSL refuses to resume sessions of verified
    // clients at all.
    static constexpr unsigned char kContext[] = "velmora-service";
    // sizeof counts the terminating NUL, hence the - 1.
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
}

}  // namespace

bool Revocations::revoked(X509* certificate) const {
    for (const auto& crl : lists_) {
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_get0_by_cert(crl.get(), &entry, certificate) == 1) return true;
    }
    return false;
}

TlsSetup makeTlsSetup(const TlsFiles& files) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    try {
        // Only TLS 1.2 and later remain, since SSL 2 and 3 and TLS 1.0 and 1.1 are switched off.
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
        tls->use_certificate_chain_file(files.certFile);
        tls->use_private_key_file(files.keyFile, asio::ssl::context::pem);
        if (SSL_CTX_check_private_key(tls->native_handle()) != 1) throw std::runtime_error("key mismatch");
    } catch (const std::exception&) {
        // A failure to load the chain or the key, or a key that does not match, becomes one error
        // naming both files.
        throw ServiceError("cannot use certificate " + files.certFile + " with key " + files.keyFile);
    }
    std::vector<std::shared_ptr<X509_CRL>> crls;
    // CRLs are read even without a client CA, so Revocations still holds them for the per-request
    // check.
    if (!files.clientCrl.empty()) crls = readCrls(files.clientCrl);
    if (!files.clientCa.empty()) requireClientCertificates(*tls, files, crls);
    return {std::move(tls), std::make_shared<const Revocations>(std::move(crls))};
}

std::optional<std::string> certificateRefusal(X509* certificate, const Revocations* revocations) {
    if (certificate == nullptr) return "no client certificate";
    // X509_cmp_current_time returns 0 when it cannot compare. An unreadable notAfter therefore
    // counts as expired, and an unreadable notBefore as not yet valid.
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) return "the client certificate has expired";
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0) {
        return "the client certificate is not valid yet";
    }
    if (revocations != nullptr && revocations->revoked(certificate)) return "the client certificate was revoked";
    return std::nullopt;
}

}  // namespace velmora::service
