// The browser sign-in: a one-shot listener on 127.0.0.1 that waits for Google's redirect.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/base.hpp"
#include "drive_sync/internal.hpp"
#include "io_ops/io_ops.hpp"
#include "models/json_error.hpp"

namespace morrowdesk::drive_sync {

namespace {

// Obtains a Google authorization code by sending the user to the system browser and catching the
// redirect on a local port. The listener is bound first, because its port becomes part of the
// redirect URI, which then goes into the attempt and the URL that is opened. After that the
// calling thread polls for connections and handles them one at a time: each request line is
// rebuilt into a callback URL and handed to the attempt. The wait ends with a code, a denial, a
// failed accept or the deadline; a request that cannot be used is answered and the wait goes on.
constexpr std::size_t MAX_REQUEST_LINE = 8192;  // bytes ever read; the line may hold one less
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(25);
constexpr auto READ_LIMIT = std::chrono::seconds(5);

// Sole owner of a descriptor, with -1 meaning none. Copying is deleted because two owners would
// close the same number twice, and that also leaves the class without a move.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Going back to -1 makes a second reset, or the destructor after a reset, do nothing instead
    // of closing a number the system may have handed out again.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The socket is bound to port 0, so the port the system picked has to be read back; it comes in
// network byte order.
std::expected<int, std::string> listener_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(os_error_text(errno));
    return ntohs(addr.sin_port);
}

void write_reply(int fd, bool ok) {
    const std::string_view status = ok ? "200 OK" : "400 Bad Request";
    const std::string_view body = ok ? LOOPBACK_OK_BODY : LOOPBACK_BAD_BODY;
    const std::string reply = "HTTP/1.1 " + std::string(status) +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              std::string(body);
    std::size_t sent = 0;
    while (sent < reply.size()) {
        // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE, which by default ends the process.
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the browser went away; nothing to tell it
        sent += static_cast<std::size_t>(n);
    }
    // Let the rest of the request drain before closing, so the browser sees the reply instead of
    // a reset connection; what it sent is not looked at.
    ::shutdown(fd, SHUT_WR);
    timeval tv{.tv_sec = 0, .tv_usec = 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char sink[4096];
    // Bounded on both sides: at most 16 reads of 4096 bytes, 64 KiB in all, and a silence of 200
    // ms ends it. Closing with unread input would make TCP send a reset.
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, 0) > 0; ++i) {
    }
}

bool is_loopback_peer(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
        return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
    }
    return false;
}

// One accepted connection: its request line as the callback URL, judged by the attempt.
DriveOAuthAttempt::CallbackOutcome read_authorization_request(int listener, int fd,
                                                              const DriveOAuthAttempt& attempt) {
    // The accepted socket does not inherit O_NONBLOCK from the listener on Linux, so recv blocks;
    // without this timeout a client that connects and sends nothing would hold up the whole
    // sign-in.
    timeval tv{.tv_sec = READ_LIMIT.count(), .tv_usec = 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected("failed to bound OAuth callback read: " + os_error_text(errno));
    std::string buffer;
    std::size_t line_end = std::string::npos;
    while (buffer.size() < MAX_REQUEST_LINE) {
        char chunk[MAX_REQUEST_LINE];
        const ssize_t n = ::recv(fd, chunk, MAX_REQUEST_LINE - buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("failed to read OAuth callback: " + os_error_text(errno));
        }
        if (n == 0) break;
        const std::size_t before = buffer.size();
        buffer.append(chunk, static_cast<std::size_t>(n));
        // Only the new bytes are searched, since earlier chunks held no newline.
        line_end = buffer.find('\n', before);
        if (line_end != std::string::npos) break;
    }
    // The newline stays in the line and anything after it is dropped. If the peer stopped sending
    // without a newline, what arrived is still judged as a line.
    const std::string line =
        line_end == std::string::npos ? buffer : buffer.substr(0, line_end + 1);
    if (!models::is_valid_utf8(line))
        return std::unexpected(
            std::string("failed to read OAuth callback: stream did not contain valid UTF-8"));
    const auto invalid = [] {
        return std::unexpected(std::string("OAuth callback request line is invalid"));
    };
    // Empty means the peer closed without sending. A line of 8191 bytes including its newline
    // passes, one of 8192 does not.
    if (line.empty() || line.size() >= MAX_REQUEST_LINE) return invalid();

    std::vector<std::string_view> parts;
    std::string_view rest = line;
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    };
    // "GET /?code=a HTTP/1.1\r\n" gives three parts; the last pass sees only "\r\n", adds nothing
    // and empties rest. The parts are views into line, which must outlive them.
    while (!rest.empty()) {
        std::size_t i = 0;
        while (i < rest.size() && space(rest[i])) ++i;
        std::size_t j = i;
        while (j < rest.size() && !space(rest[j])) ++j;
        if (j > i) parts.push_back(rest.substr(i, j - i));
        rest.remove_prefix(j);
    }
    if (parts.size() != 3 || parts[0] != "GET" || !parts[1].starts_with('/') ||
        (parts[1].size() > 1 && parts[1].starts_with("//")) ||
        (parts[2] != "HTTP/1.0" && parts[2] != "HTTP/1.1")) {
        return invalid();
    }
    auto port = listener_port(listener);
    if (!port) return std::unexpected("failed to inspect OAuth loopback listener: " + port.error());
    // The host and port come from the listener, not from the request's headers, so the callback
    // URL has the same origin as the redirect URI.
    return attempt.parse_callback("http://127.0.0.1:" + std::to_string(*port) +
                                  std::string(parts[1]));
}

}  // namespace

std::expected<DriveAuthorizationCode, std::string> authorize_in_system_browser(
    std::string_view client_id) {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        return std::unexpected("failed to bind OAuth loopback listener: " + os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        return std::unexpected("failed to bind OAuth loopback listener: " + os_error_text(errno));
    }
    auto port = listener_port(listener.get());
    if (!port) return std::unexpected("failed to inspect OAuth loopback listener: " + port.error());
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + "/";

    if (is_blank(client_id))
        return std::unexpected(std::string("Google OAuth client ID is missing"));
    auto redirect = parse_url(redirect_uri);
    if (!redirect)
        return std::unexpected("invalid OAuth loopback redirect URI: " + redirect.error());
    if (redirect->scheme != "http" || redirect->host != "127.0.0.1" || !redirect->port ||
        redirect->path != "/" || redirect->user || redirect->password || redirect->query ||
        redirect->fragment) {
        return std::unexpected(
            std::string("OAuth redirect must be an HTTP loopback URL on 127.0.0.1"));
    }
    const DriveOAuthAttempt attempt =
        new_oauth_attempt(std::string(trim_ascii(client_id)), redirect_uri);
    MD_ASSIGN_OR_RETURN(auto url, authorization_url(attempt));
    // The socket must already be listening here, as the redirect can arrive at any moment; the
    // backlog holds it until the loop below accepts.
    MD_TRY(io_ops::open_url(url));

    // Only the listener becomes non-blocking, with its other flags kept, so that an idle accept
    // returns and the deadline can be checked.
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected("failed to configure OAuth loopback listener: " +
                               os_error_text(errno));
    const auto started = drive_now();
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        Fd conn(
            ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                errno == ECONNABORTED) {
                // Checked only when accept has nothing to give, so a callback already queued at
                // the deadline is still handled.
                if (drive_now() - started >= AUTHORIZATION_WAIT)
                    return std::unexpected(std::string("Google OAuth authorization timed out"));
                std::this_thread::sleep_for(POLL_INTERVAL);
                continue;
            }
            return std::unexpected("failed to accept OAuth callback: " + os_error_text(errno));
        }
        if (!is_loopback_peer(peer)) continue;  // closed without a word
        auto outcome = read_authorization_request(listener.get(), conn.get(), attempt);
        // The error text is dropped: the client gets a 400 and the loop keeps waiting, so a stray
        // or malformed request does not end the sign-in.
        if (!outcome) {
            write_reply(conn.get(), false);
            continue;
        }
        if (std::holds_alternative<DriveOAuthAttempt::Denied>(*outcome)) {
            write_reply(conn.get(), false);
            return std::unexpected(std::string("Google OAuth authorization was denied"));
        }
        write_reply(conn.get(), true);
        // The verifier and redirect URI travel with the code because the token exchange has to
        // present the same values the authorization began with.
        return DriveAuthorizationCode{.code = std::get<std::string>(std::move(*outcome)),
                                      .code_verifier = attempt.code_verifier,
                                      .redirect_uri = attempt.redirect_uri,
                                      .nonce = attempt.nonce};
    }
}

}  // namespace morrowdesk::drive_sync
