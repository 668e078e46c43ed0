#pragma once
// Fakes of Google for the Drive tests: a TLS server with a certificate made here, an RSA test
// key that signs ID tokens, an in-memory credential store and a browser that follows the
// authorization URL to the loopback listener.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drive_sync/drive_sync.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

// An RSA key pair for RS256 test tokens.
class TestRsaKey {
public:
    TestRsaKey();
    ~TestRsaKey();
    // One key made once per test binary (key generation is slow).
    static const TestRsaKey& shared();
    TestRsaKey(const TestRsaKey&) = delete;
    TestRsaKey& operator=(const TestRsaKey&) = delete;
    // The public key as a JWK with this key id.
    nlohmann::json jwk(const std::string& kid) const;
    // header.payload.signature, signed with RS256 (the header is used as given).
    std::string sign(const nlohmann::json& header, const nlohmann::json& claims) const;

private:
    void* key_;  // EVP_PKEY
};

// A self-signed certificate for 127.0.0.1 and an HTTPS server answering with a handler.
class FakeTlsServer {
public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;
    FakeTlsServer(const std::filesystem::path& folder, Handler handler);
    ~FakeTlsServer();
    FakeTlsServer(const FakeTlsServer&) = delete;
    FakeTlsServer& operator=(const FakeTlsServer&) = delete;
    int port() const { return port_; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    int requests() const { return requests_.load(); }

private:
    void serve();
    Handler handler_;
    std::filesystem::path ca_file_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Credential store in memory; `fail_writes`/`fail_reads` make its calls fail.
class FakeCredentialStore : public drive_sync::CredentialStore {
public:
    std::expected<void, std::string> write(const std::string& target,
                                           const std::string& secret) override;
    std::expected<std::optional<std::string>, std::string> read(const std::string& target) override;
    std::expected<void, std::string> remove(const std::string& target) override;
    std::map<std::string, std::string> entries() const;

    std::atomic<bool> fail_writes{false};
    std::atomic<bool> fail_reads{false};

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

// One raw HTTP exchange on 127.0.0.1: sends `request` bytes and reads until the server closes.
std::string raw_exchange(int port, const std::string& request);

// The query parameters of a URL, decoded, in order.
std::vector<std::pair<std::string, std::string>> query_params(const std::string& url);

// Sets an environment variable for the scope, restoring the earlier value.
class EnvGuard {
public:
    EnvGuard(std::string name, const std::string& value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A steady clock the test moves by hand.
struct ManualClock {
    std::atomic<std::int64_t> offset_ms{0};
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point now() const {
        return base + std::chrono::milliseconds(offset_ms.load());
    }
    void advance(std::chrono::milliseconds d) { offset_ms += d.count(); }
};

}  // namespace morrowdesk::test
