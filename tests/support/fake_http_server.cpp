/*
 * Listens on a loopback port and answers HTTP/1.1 requests through a handler. One acceptor thread
 * takes connections and starts a worker thread for each, which reads a request, calls the handler,
 * records the request and sends the response, then reads on if the connection is kept. The mutex
 * guards the request list, the open descriptors, the connection count and the stop flag, which the
 * threads share. The destructor raises that flag and wakes whatever is blocked in poll, recv or a
 * wait before it joins the threads.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace morrowdesk::test {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char may hold.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A status not listed, such as 308, goes out as "308 Status"; clients act on the number, not the
// phrase.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the test process; the rest is then dropped.
void send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler, bool keep_alive)
    : handler_(std::move(handler)), keep_alive_(keep_alive) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The pipe must exist before the acceptor starts, as its loop polls the read end.
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    (void)!::write(wake_pipe_[1], "x", 1);
    // The acceptor goes first: once it has ended, nothing adds to workers_ while the loop below
    // walks it.
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeHttpServer::wait_for_requests(std::size_t n) const {
    std::unique_lock lock(mutex_);
    // Bounded: a request that never comes fails the test's own checks instead of hanging it.
    changed_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return requests_.size() >= n || stopping_; });
}

void FakeHttpServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Checking the flag and registering the descriptor under one lock means the destructor
        // either finds this connection in open_fds_ and shuts it down, or it is closed here.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeHttpServer::serve(int fd) {
    int connection = 0;
    {
        std::lock_guard lock(mutex_);
        connection = ++connections_;
    }
    std::string data;
    char buf[4096];
    // With keep-alive, requests follow one another on the connection until the client closes
    // it or a response ends it (silent, broken or close-delimited).
    for (bool more = true; more;) {
        more = false;
        std::size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        if (head_end == std::string::npos) break;
        FakeRequest req;
        req.connection = connection;
        const std::string head = data.substr(0, head_end);
        std::size_t pos = head.find("\r\n");
        const std::string first = head.substr(0, pos);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // pos stands on the CRLF before the next header. For "GET /a HTTP/1.1" it starts at 15, so
        // the first header begins at 17; the last header has no CRLF after it and runs to the end
        // of head.
        while (pos != std::string::npos && pos < head.size()) {
            const std::size_t next = head.find("\r\n", pos + 2);
            const std::string line = head.substr(
                pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            if (const auto colon = line.find(':'); colon != std::string::npos) {
                req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
            }
            pos = next;
        }
        data.erase(0, head_end + 4);
        const std::size_t want =
            req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        // Part of the body may have arrived with the head. If the peer closes early, the handler
        // gets the shorter body.
        while (data.size() < want) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        req.body = data.substr(0, want);
        // Bytes past the body belong to the next request and stay in data for the next round.
        data.erase(0, std::min(want, data.size()));
        // Runs without the lock, so handlers of several connections can overlap. The request is
        // recorded only once the handler returns, but before its response is sent.
        FakeResponse response = handler_(req);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(req));
        }
        changed_.notify_all();
        more =
            keep_alive_ && !response.silent && !response.partial_body && !response.close_delimited;
        if (!response.silent || response.partial_body) {
            std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                              reason(response.status) + "\r\n";
            for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
            if (!response.close_delimited)
                out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            out += more ? "\r\n" : "Connection: close\r\n\r\n";
            // With a body of 10 bytes and partial_body 4, the header above says 10 and 4 are sent.
            out += response.body.substr(0, response.partial_body.value_or(response.body.size()));
            send_all(fd, out);
        }
        if (response.silent) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_; });
        }
    }
    // Unlisting and closing under one lock keeps the destructor from shutting down a descriptor
    // number already reused.
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

}  // namespace morrowdesk::test
