#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one request per connection (or, with
// keep-alive, as many as the client sends on it), answered by a handler, or held open without
// an answer until the server stops (a silent server).
//
//   morrowdesk::test::FakeHttpServer server([](const auto& req) { return FakeResponse{.body =
//   "ok"}; }); client.get(server.url("/quote")); EXPECT_EQ(server.requests().at(0).target,
//   "/quote");

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morrowdesk::test {

struct FakeRequest {
    std::string method;
    std::string
        target;  // as sent: "/path" to a server, "http://host/path" or "host:443" to a proxy
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int connection = 0;  // the connection it came on: 1 for the server's first, and so on

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct FakeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool silent = false;  // accept and read the request, then never answer
    // A broken body: the headers declare the whole body's length but only this many of its
    // bytes are sent; then the connection closes, or with `silent` stays open and quiet.
    std::optional<std::size_t> partial_body;
    // No Content-Length: the body ends when the connection closes.
    bool close_delimited = false;
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    explicit FakeHttpServer(Handler handler, bool keep_alive = false);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path = "/") const { return "http://" + authority() + path; }
    std::vector<FakeRequest> requests() const;

    // Blocks until `n` requests have arrived (no timing: the caller decides what to wait for).
    void wait_for_requests(std::size_t n) const;

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    bool keep_alive_ = false;
    int connections_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<FakeRequest> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

}  // namespace morrowdesk::test
