#include "drive_sync/google_fakes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace morrowdesk::test {

namespace {

std::string b64url(const unsigned char* p, std::size_t n) {
    return drive_sync::base64url_encode(std::string_view(reinterpret_cast<const char*>(p), n));
}

// BN_num_bytes gives the shortest length, so there are no leading zero bytes, as a JWK requires.
// The usual exponent 65537 becomes the bytes 01 00 01 and encodes to "AQAB".
std::string bn_b64url(const BIGNUM* bn) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    return b64url(bytes.data(), bytes.size());
}

// The caller owns the returned key and releases it with EVP_PKEY_free.
EVP_PKEY* new_rsa_key() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) throw std::runtime_error("RSA key generation failed");
    return key;
}

std::string reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // Other codes get a placeholder, e.g. "403 Status"; HTTP clients go by the number, not the
        // phrase.
        default:
            return "Status";
    }
}

}  // namespace

// ---- RSA key and tokens ------------------------------------------------------------------------

TestRsaKey::TestRsaKey() : key_(new_rsa_key()) {}

const TestRsaKey& TestRsaKey::shared() {
    // Initialising a local static is thread-safe, and the key is freed at program exit.
    static const TestRsaKey key;
    return key;
}
TestRsaKey::~TestRsaKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

nlohmann::json TestRsaKey::jwk(const std::string& kid) const {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Passing null pointers makes OpenSSL allocate both numbers, so they are freed below once they
    // have been encoded.
    EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_RSA_E, &e);
    nlohmann::json out = {{"kty", "RSA"}, {"alg", "RS256"},    {"use", "sig"},
                          {"kid", kid},   {"n", bn_b64url(n)}, {"e", bn_b64url(e)}};
    BN_free(n);
    BN_free(e);
    return out;
}

// The signature covers the exact encoded text, so header and claims are serialised once and reused
// in the result. RS256 is used whatever the header's alg says, which lets a test build a token
// whose header does not match its signature.
std::string TestRsaKey::sign(const nlohmann::json& header, const nlohmann::json& claims) const {
    const std::string h = drive_sync::base64url_encode(header.dump());
    const std::string p = drive_sync::base64url_encode(claims.dump());
    const std::string signing_input = h + "." + p;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_));
    // The first call has no buffer and only reports the size needed, 256 bytes for a 2048-bit key.
    // The second writes the signature and sets len to its real length.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                   signing_input.size());
    std::vector<unsigned char> sig(len);
    EVP_DigestSign(ctx, sig.data(), &len,
                   reinterpret_cast<const unsigned char*>(signing_input.data()),
                   signing_input.size());
    EVP_MD_CTX_free(ctx);
    return signing_input + "." + b64url(sig.data(), len);
}

// ---- TLS server --------------------------------------------------------------------------------

FakeTlsServer::FakeTlsServer(const std::filesystem::path& folder, Handler handler)
    : handler_(std::move(handler)), ca_file_(folder / "test-ca.pem") {
    // One server key per test binary; each server still gets its own certificate file.
    static EVP_PKEY* const server_key = new_rsa_key();
    EVP_PKEY* key = server_key;
    // Balances the EVP_PKEY_free further down. Without the extra reference, the first server would
    // release the shared static key and the next one would use freed memory.
    EVP_PKEY_up_ref(key);
    X509* cert = X509_new();
    // Versions are numbered from zero, so 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now, so a small clock difference does not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same, so this one certificate is both the server's and the CA
    // that clients trust.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients connecting to an IP address look for it in the subject alternative name, not in CN.
    // CA:TRUE and keyCertSign let the certificate act as its own issuer.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(cert, ext, -1);
        // X509_add_ext stores a copy, so the original is freed here.
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, because the signature covers them.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write test CA");
    PEM_write_X509(f, cert);
    std::fclose(f);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to the certificate and key, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    ctx_ = ctx;

    // The port in addr is left at 0, so the system picks a free one and servers in parallel tests
    // do not collide. getsockname then reads the chosen port back.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses ctx_ and listen_fd_. The socket is already listening, so
    // a client that connects before the loop runs simply waits in the queue.
    thread_ = std::thread([this] { serve(); });
}

// The thread must be joined before the socket and context are released, since serve() uses both.
// An idle loop notices stop_ within about 50 ms; one busy with a client finishes that first.
FakeTlsServer::~FakeTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void FakeTlsServer::serve() {
    // Serves one connection at a time. The short poll timeout is what gives stop_ a regular look.
    while (!stop_) {
        pollfd p{.fd = listen_fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        // A client that goes silent fails its read after 5 seconds instead of blocking the loop,
        // and with it the destructor.
        timeval tv{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string data;
            char buf[4096];
            // Reads up to the blank line that ends the headers. The handler is given just method
            // and target; headers and body are not passed on.
            while (data.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            FakeRequest req;
            const auto sp1 = data.find(' ');
            const auto sp2 = data.find(' ', sp1 + 1);
            // For "GET /certs HTTP/1.1" the spaces are at 3 and 10, giving "GET" and "/certs".
            // Without two spaces both fields keep their defaults, and the handler is still called.
            if (sp1 != std::string::npos && sp2 != std::string::npos) {
                req.method = data.substr(0, sp1);
                req.target = data.substr(sp1 + 1, sp2 - sp1 - 1);
            }
            // Counted after the TLS handshake, so a client that rejects the certificate does not
            // add to requests().
            ++requests_;
            // Runs on the server thread, so state the handler shares with the test needs its own
            // locking.
            const FakeResponse res = handler_(req);
            std::string out =
                "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
            for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
            // The length is added here, so a handler should not set that header itself. Each
            // connection carries one exchange and is then closed.
            out += "Content-Length: " + std::to_string(res.body.size()) +
                   "\r\nConnection: close\r\n\r\n" + res.body;
            SSL_write(ssl, out.data(), static_cast<int>(out.size()));
            SSL_shutdown(ssl);
        }
        // SSL_free leaves the descriptor open, as SSL_set_fd does not take ownership, so it is
        // closed separately.
        SSL_free(ssl);
        ::close(fd);
    }
}

// ---- credential store
// ----------------------------------------------------------------------------

std::expected<void, std::string> FakeCredentialStore::write(const std::string& target,
                                                            const std::string& secret) {
    // Fails before touching the map, so an earlier secret for the target survives.
    if (fail_writes) return std::unexpected(std::string("credential store is locked"));
    std::lock_guard lock(mutex_);
    entries_[target] = secret;
    return {};
}

std::expected<std::optional<std::string>, std::string> FakeCredentialStore::read(
    const std::string& target) {
    if (fail_reads) return std::unexpected(std::string("credential store is locked"));
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(target);
    // A missing entry is a success holding no value, distinct from the error a locked store gives.
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional(it->second);
}

std::expected<void, std::string> FakeCredentialStore::remove(const std::string& target) {
    std::lock_guard lock(mutex_);
    // Removing an unknown target also succeeds, and neither failure flag affects removal.
    entries_.erase(target);
    return {};
}

std::map<std::string, std::string> FakeCredentialStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

// ---- small helpers
// -------------------------------------------------------------------------------

std::string raw_exchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // An empty request sends nothing; the shutdown that follows then shows the server an immediate
    // end of input.
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Stops on close, on error and after 20 seconds of silence alike, returning whatever has
        // arrived by then.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::pair<std::string, std::string>> query_params(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto q = url.find('?');
    if (q == std::string::npos) return out;
    const auto decode = [](std::string_view s) {
        std::string r;
        // A percent sign without two characters after it is copied as it stands, so "%2" stays
        // "%2" while "%2F" becomes "/". Two characters that do not start with a hex digit make
        // std::stoi throw.
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+')
                r += ' ';
            else if (s[i] == '%' && i + 2 < s.size()) {
                r += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else
                r += s[i];
        }
        return r;
    };
    std::string_view rest = std::string_view(url).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        // Splitting happens before decoding, so an escaped & or = inside a value stays part of it.
        // A name without = gets an empty value: "?a=1&b" gives a with "1" and b with "".
        out.emplace_back(decode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

EnvGuard::EnvGuard(std::string name, const std::string& value) : name_(std::move(name)) {
    // The old value is copied because setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

// A variable that was unset before is removed, not left empty. Nested guards on one name unwind
// correctly because scopes end in reverse order.
EnvGuard::~EnvGuard() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace morrowdesk::test
