// The bridge's HTTP and WebSocket server. Boost.Beast stays in this one file: it is slow to
// compile.

#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/json_text.hpp"
#include "platform/page.hpp"
#include "web_bridge/web_bridge.hpp"

namespace morrowdesk::web_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view TARGET = "app_lib::web_bridge";
constexpr std::string_view COOKIE_NAME = "morrowdesk_token";
constexpr std::string_view PAGE_HEADER = "X-Morrowdesk-Page";
// The longest request target and the largest header block a request may bring: the front end's
// own requests stay far below both (a command name, the token, one cookie).
constexpr std::size_t URL_LIMIT = 8 * 1024;
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// The largest command argument the front end legitimately sends is a downloaded page handed
// back as text (open_body) or the rows of an import built from such a download (save_bulk_*):
// a download is at most 32 MiB, and its JSON string form at most about doubles (quotes,
// backslashes and line breaks are escaped). Only authenticated command calls get this limit.
constexpr std::size_t IPC_BODY_LIMIT = 64ull * 1024 * 1024;
// Everything else (files, the WebSocket upgrade, /auth) has no body of use.
constexpr std::size_t OTHER_BODY_LIMIT = 16 * 1024;
// What an /events client may have waiting before it counts as gone: a page that stopped
// reading must not make the queue grow without limit.
constexpr std::size_t EVENT_QUEUE_BYTES_LIMIT = 8ull * 1024 * 1024;
constexpr std::size_t EVENT_QUEUE_FRAMES_LIMIT = 4096;
// From this size up, memory is handed back to the system once an answer is written, or once a
// command is done with a request of that size.
constexpr std::size_t LARGE_MESSAGE_BYTES = 8ull * 1024 * 1024;
// A refused request's unread body is drained this long (and this much) so that the client
// reads the answer before the connection closes.
constexpr auto DRAIN_TIME = std::chrono::seconds(2);
constexpr std::size_t DRAIN_LIMIT = 4ull * 1024 * 1024;
// How long a request body may take to arrive, and an answer to be written.
constexpr auto TRANSFER_TIME = std::chrono::minutes(5);
// After the process ran out of descriptors, taking connections pauses this long: the listening
// socket stays readable, and trying again at once would spin.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

bool equal_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a path or query value; a malformed escape is kept as written.
std::string url_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int h = hex_digit(s[i + 1]);
            const int l = hex_digit(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The decoded value of `key` in a query ("a=1&page=x"); empty when it is not there.
std::string query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view kv = query.substr(0, amp);
        if (kv.size() > key.size() && kv.starts_with(key) && kv[key.size()] == '=')
            return url_decode(kv.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// The value of `name` in a Cookie header ("a=1; morrowdesk_token=…").
std::string_view cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name &&
            part[name.size()] == '=') {
            return part.substr(name.size() + 1);
        }
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

class BridgeImpl;
class HttpSession;

// Whether the bridge still runs, shared with every pending command reply: a command that
// answers after the bridge stopped (a download still running at shutdown) finds it gone under
// the mutex and drops its answer instead of touching freed connections.
struct BridgeLife {
    std::mutex mutex;
    bool alive = true;
};

// The connections the bridge holds, shared with each of them: a connection may outlive a
// stopped bridge for a moment.
struct ConnectionBook {
    // A connection that has not yet shown the token, in the order they came.
    struct Waiting {
        std::weak_ptr<HttpSession> session;
        std::optional<std::list<std::shared_ptr<Waiting>>::iterator> at;  // set while listed
    };
    std::mutex mutex;
    std::size_t open = 0;
    std::list<std::shared_ptr<Waiting>> unauthenticated;

    // Takes the connection off the list; false when it was no longer on it.
    bool unlist(Waiting& w) {
        std::lock_guard lock(mutex);
        if (!w.at) return false;
        unauthenticated.erase(*w.at);
        w.at.reset();
        return true;
    }
};

// One connection's count in the book, handed from the HTTP connection to the event stream
// that takes its socket over. Taken by BridgeImpl::admit, given back here.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<ConnectionBook> book) : book_(std::move(book)) {}
    ~ConnectionSlot() {
        std::lock_guard lock(book_->mutex);
        --book_->open;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    std::shared_ptr<ConnectionBook> book_;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(tcp::socket&& socket, std::unique_ptr<ConnectionSlot> slot, std::string page)
        : ws_(std::move(socket)), slot_(std::move(slot)), page_(std::move(page)) {}

    void run(http::request<http::string_body> req,
             std::function<void(std::shared_ptr<WsSession>)> on_open,
             std::function<void(std::shared_ptr<WsSession>)> on_closed) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        on_closed_ = std::move(on_closed);
        ws_.async_accept(
            req, [self = shared_from_this(), on_open = std::move(on_open)](beast::error_code ec) {
                if (ec) return;
                on_open(self);
                self->read();
            });
    }

    void send(std::string text) {
        asio::post(
            ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
                if (self->dropped_) return;
                if (!self->queue_.empty() &&
                    (self->queued_bytes_ + text.size() > EVENT_QUEUE_BYTES_LIMIT ||
                     self->queue_.size() >= EVENT_QUEUE_FRAMES_LIMIT)) {
                    // A client this far behind has stopped reading: drop it rather
                    // than hold its backlog; a page that reconnects gets new events.
                    logging::warn(TARGET, "bridge: dropped an event client that stopped reading");
                    self->drop();
                    return;
                }
                self->queued_bytes_ += text.size();
                self->queue_.push_back(std::move(text));
                if (self->queue_.size() == 1) self->write();
            });
    }

    void close() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->drop(); });
    }
    bool dropped() const { return dropped_; }
    // The page that opened this stream; empty when it named none.
    const std::string& page() const { return page_; }

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                // Closed: the bridge forgets expired sessions, and learns that this one is gone.
                self->dropped_ = true;
                if (self->on_closed_) self->on_closed_(self);
                return;
            }
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }
    void write() {
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) {
                                self->drop();
                                return;
                            }
                            self->queued_bytes_ -= self->queue_.front().size();
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->write();
                        });
    }
    // Closes the connection and forgets the backlog (the write in flight keeps its frame
    // until it completes with an error).
    void drop() {
        dropped_ = true;
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
        if (queue_.size() > 1) queue_.erase(std::next(queue_.begin()), queue_.end());
        queued_bytes_ = queue_.empty() ? 0 : queue_.front().size();
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::unique_ptr<ConnectionSlot> slot_;
    const std::string page_;
    std::function<void(std::shared_ptr<WsSession>)> on_closed_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::atomic<bool> dropped_{false};
};

class BridgeImpl final : public Bridge {
public:
    explicit BridgeImpl(BridgeOptions o)
        : options_(std::move(o)), acceptor_(io_), accept_pause_(io_), limits_(options_.limits) {
        // Descriptors are for the program's own files first: a quarter at most for clients.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            limits_.total = std::min<std::size_t>(limits_.total, files.rlim_cur / 4);
        limits_.total = std::max<std::size_t>(limits_.total, 2);
        limits_.unauthenticated =
            std::clamp<std::size_t>(limits_.unauthenticated, 1, limits_.total / 2);
    }
    ~BridgeImpl() override { stop(); }

    std::expected<void, std::string> listen() {
        beast::error_code ec;
        const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options_.port);
        acceptor_.open(ep.protocol(), ec);
        // Programs this process starts (the sidecar, a restarted program) never hold the port.
        if (!ec) close_on_exec(acceptor_.native_handle());
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            return std::unexpected("failed to start the local bridge on 127.0.0.1:" +
                                   std::to_string(options_.port) + ": " + ec.message());
        }
        port_ = acceptor_.local_endpoint().port();
        host_ = "127.0.0.1:" + std::to_string(port_);
        origin_ = "http://" + host_;
        accept();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        return {};
    }

    std::uint16_t port() const override { return port_; }
    const std::string& token() const override { return options_.token; }

    void broadcast(std::string_view event, const nlohmann::ordered_json& payload) override {
        nlohmann::ordered_json frame{{"event", event}, {"payload", payload}};
        send_all(dump(frame));
    }
    void send_to_page(std::string_view page, std::string_view event,
                      const nlohmann::ordered_json& payload) override {
        nlohmann::ordered_json frame{{"event", event}, {"payload", payload}};
        send_all(dump(frame), page);
    }
    void send_channel(std::string_view channel, const nlohmann::ordered_json& message) override {
        nlohmann::ordered_json frame{{"channel", channel}, {"message", message}};
        send_all(dump(frame));
    }

    // Stops taking new connections and new commands (503); what runs may still answer until
    // stop().
    void stop_accepting() override {
        closing_ = true;
        asio::post(io_, [this] {
            beast::error_code ec;
            acceptor_.close(ec);
        });
    }
    bool closing() const { return closing_; }
    std::size_t event_clients() const override {
        std::lock_guard lock(sessions_mutex_);
        return static_cast<std::size_t>(
            std::count_if(sessions_.begin(), sessions_.end(), [](const auto& w) {
                auto s = w.lock();
                return s && !s->dropped();
            }));
    }

    bool page_connected(std::string_view page) const override {
        std::lock_guard lock(sessions_mutex_);
        return std::any_of(sessions_.begin(), sessions_.end(), [page](const auto& w) {
            auto s = w.lock();
            return s && !s->dropped() && s->page() == page;
        });
    }

    void stop() override {
        std::call_once(stopped_, [this] {
            closing_ = true;
            {
                // From here on a late reply is dropped; none can be posting right now.
                std::lock_guard lock(life_->mutex);
                life_->alive = false;
            }
            asio::post(io_, [this] {
                beast::error_code ec;
                acceptor_.close(ec);
            });
            {
                std::lock_guard lock(sessions_mutex_);
                for (auto& w : sessions_)
                    if (auto s = w.lock()) s->close();
                sessions_.clear();
            }
            work_.reset();
            io_.stop();
            for (auto& t : threads_)
                if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
            // Connections whose command still runs close now, while their io_context exists.
            std::set<std::shared_ptr<HttpSession>> pending;
            {
                std::lock_guard lock(pending_mutex_);
                pending.swap(pending_);
            }
            pending.clear();
        });
    }

    const std::shared_ptr<BridgeLife>& life() const { return life_; }
    // A connection waiting for its command's answer is kept by the bridge, not by the answer.
    // The answer counts as outstanding until it was written (or could not be).
    void hold(const std::shared_ptr<HttpSession>& s) {
        std::lock_guard lock(pending_mutex_);
        pending_.insert(s);
        ++unanswered_;
    }
    void answered() {
        {
            std::lock_guard lock(pending_mutex_);
            if (unanswered_ > 0) --unanswered_;
        }
        answered_.notify_all();
    }
    bool wait_for_answers(std::chrono::milliseconds limit) override {
        std::unique_lock lock(pending_mutex_);
        return answered_.wait_for(lock, limit, [this] { return unanswered_ == 0; });
    }
    void release(const std::shared_ptr<HttpSession>& s) {
        std::lock_guard lock(pending_mutex_);
        pending_.erase(s);
    }

    // ---- request handling (called on the connection's strand) --------------------------

    enum class Access { Ok, BadHost, NoToken, BadOrigin };

    // A repeated Host, Origin or Authorization is refused outright: another reader of the
    // request may take the copy we did not check.
    bool host_ok(const http::request<http::string_body>& req) const {
        return req.count(http::field::host) == 1 && req[http::field::host] == host_;
    }

    Access check(const http::request<http::string_body>& req, bool needs_origin) const {
        if (!host_ok(req)) return Access::BadHost;
        // Like Host and Origin: a reader behind us could take the copy that was not checked.
        if (req.count(http::field::authorization) > 1) return Access::NoToken;
        bool bearer = false;
        bool cookie = false;
        const std::string_view auth = req[http::field::authorization];
        if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ") {
            bearer = equal_secret(auth.substr(7), options_.token);
        }
        if (!bearer)
            cookie =
                equal_secret(cookie_value(req[http::field::cookie], COOKIE_NAME), options_.token);
        if (!bearer && !cookie) return Access::NoToken;
        if (req.count(http::field::origin) > 1) return Access::BadOrigin;
        const auto origin_it = req.find(http::field::origin);
        if (origin_it != req.end()) {
            if (origin_it->value() != origin_) return Access::BadOrigin;
        } else if (needs_origin && !bearer) {
            // A page of ours always sends Origin; without it only a Bearer caller may act.
            return Access::BadOrigin;
        }
        return Access::Ok;
    }

    bool token_matches(std::string_view t) const { return equal_secret(t, options_.token); }
    const std::string& host() const { return host_; }
    const BridgeOptions& options() const { return options_; }
    const ConnectionLimits& limits() const { return limits_; }
    const std::shared_ptr<ConnectionBook>& book() const { return book_; }

    void add_session(const std::shared_ptr<WsSession>& s) {
        std::lock_guard lock(sessions_mutex_);
        std::erase_if(sessions_, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
        sessions_.push_back(s);
    }
    // A page whose last stream closed can send nothing more for what it had begun.
    void session_closed(const std::shared_ptr<WsSession>& s) {
        if (closing_ || !options_.page_closed || page_connected(s->page())) return;
        options_.page_closed(s->page());
    }

private:
    static std::string dump(const nlohmann::ordered_json& j) {
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    // To every stream, or to those of `page` only.
    void send_all(const std::string& text, std::optional<std::string_view> page = std::nullopt) {
        std::lock_guard lock(sessions_mutex_);
        for (auto& w : sessions_)
            if (auto s = w.lock(); s && !s->dropped() && (!page || s->page() == *page))
                s->send(text);
    }
    void accept();
    void admit(tcp::socket socket);

    BridgeOptions options_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    tcp::acceptor acceptor_;
    asio::steady_timer accept_pause_;
    ConnectionLimits limits_;
    std::shared_ptr<ConnectionBook> book_ = std::make_shared<ConnectionBook>();
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
    std::string host_;
    std::string origin_;
    mutable std::mutex sessions_mutex_;
    std::vector<std::weak_ptr<WsSession>> sessions_;
    std::once_flag stopped_;
    std::atomic<bool> closing_{false};
    std::shared_ptr<BridgeLife> life_ = std::make_shared<BridgeLife>();
    std::mutex pending_mutex_;
    std::condition_variable answered_;
    std::set<std::shared_ptr<HttpSession>> pending_;
    std::size_t unanswered_ = 0;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, BridgeImpl& bridge, std::unique_ptr<ConnectionSlot> slot)
        : stream_(std::move(socket)),
          bridge_(bridge),
          book_(bridge.book()),
          slot_(std::move(slot)),
          waiting_(std::make_shared<ConnectionBook::Waiting>()) {}
    ~HttpSession() { book_->unlist(*waiting_); }
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    void run() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    const std::shared_ptr<ConnectionBook::Waiting>& waiting() const { return waiting_; }

    // Closes a connection that has not shown the token, to make room for a newer one. One that
    // showed it in the meantime stays.
    void evict() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->authenticated_) return;
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->stream_.close();
        });
    }

private:
    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    enum class Route { Auth, Events, Ipc, File };

    // The header first: who asks and for what is settled before a byte of the body is read.
    void read() {
        parser_.emplace();
        parser_->header_limit(HEADER_LIMIT);
        // The limit depends on the route, set once the header is read (the parser would
        // otherwise refuse a long Content-Length before the token was checked).
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        // A connection that never showed the token has a short while for its whole header,
        // however slowly it trickles in; one that did may idle longer between requests.
        stream_.expires_after(authenticated_ ? bridge_.limits().idle
                                             : bridge_.limits().first_header);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->unreadable(ec);
                                    self->on_header();
                                });
    }

    // A request that could not be read: over-long parts get their status, malformed ones 400,
    // a connection that ended or timed out just closes.
    void unreadable(beast::error_code ec) {
        if (ec == http::error::header_limit) {
            // A request line that did not fit (no target read) or a long target is a long URL;
            // else the fields were too long.
            const std::size_t target = parser_->get().target().size();
            const bool long_url = target == 0 || target > URL_LIMIT;
            return refuse(long_url ? http::status::uri_too_long
                                   : http::status::request_header_fields_too_large,
                          long_url ? "request URL too long" : "request header too large");
        }
        if (ec == http::error::body_limit) {
            return refuse(http::status::payload_too_large, "request body too large");
        }
        if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message &&
            ec != http::error::short_read) {
            return refuse(http::status::bad_request, "malformed request");
        }
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void on_header() {
        const Request& req = parser_->get();
        if (req.target().size() > URL_LIMIT) {
            return refuse(http::status::uri_too_long, "request URL too long");
        }
        const std::string_view target = req.target();
        const std::string_view path = target.substr(0, target.find('?'));
        route_ = path == "/auth" && req.method() == http::verb::get ? Route::Auth
                 : path == "/events"                                ? Route::Events
                 : path.starts_with("/ipc/")                        ? Route::Ipc
                                                                    : Route::File;
        if (route_ == Route::Auth) {
            // The token comes in the query; the host is all there is to check up front.
            if (!bridge_.host_ok(req)) {
                return refuse(http::status::forbidden, "forbidden host");
            }
        } else if (auto refusal = refusal_for(bridge_.check(req, route_ != Route::File))) {
            return refuse(refusal->first, refusal->second);
        } else {
            authenticate();
        }
        std::size_t limit = OTHER_BODY_LIMIT;
        if (route_ == Route::Ipc) {
            if (req.method() != http::verb::post) {
                return refuse(http::status::method_not_allowed, "POST expected");
            }
            // While closing, only the platform's own calls (a dialog's answer the closing
            // flush may wait for) still get through.
            if (bridge_.closing() && !url_decode(path.substr(5)).starts_with("platform:")) {
                return refuse(http::status::service_unavailable, "the application is closing");
            }
            limit = IPC_BODY_LIMIT;
        }
        if (const auto length = parser_->content_length(); length && *length > limit) {
            return refuse(http::status::payload_too_large, "request body too large");
        }
        parser_->body_limit(limit);
        if (parser_->is_done()) return handle(parser_->release());
        // Without the token, the body counts into the header's time.
        if (authenticated_) stream_.expires_after(TRANSFER_TIME);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->unreadable(ec);
                             self->handle(self->parser_->release());
                         });
    }

    static std::optional<std::pair<http::status, std::string_view>> refusal_for(
        BridgeImpl::Access access) {
        switch (access) {
            case BridgeImpl::Access::Ok:
                return std::nullopt;
            case BridgeImpl::Access::BadHost:
                return std::pair{http::status::forbidden, "forbidden host"};
            case BridgeImpl::Access::NoToken:
                return std::pair{http::status::unauthorized, "missing or wrong token"};
            case BridgeImpl::Access::BadOrigin:
                return std::pair{http::status::forbidden, "forbidden origin"};
        }
        return std::nullopt;
    }

    Response make(const Request& req, http::status status, std::string body,
                  std::string_view type = "text/plain; charset=utf-8") {
        Response res{status, req.version()};
        res.set(http::field::server, "Morrowdesk");
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        res.prepare_payload();
        return res;
    }

    // Answers a request whose body (if any) stays unread, and ends the connection: the rest of
    // what the client sends is drained for a moment so the answer reaches it, never stored.
    void refuse(http::status status, std::string_view text) {
        Request shape;
        shape.version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
        shape.keep_alive(false);
        auto sp = std::make_shared<Response>(make(shape, status, std::string(text)));
        stream_.expires_after(std::chrono::seconds(30));
        http::async_write(stream_, *sp,
                          [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              beast::error_code ignored;
                              self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                              self->stream_.expires_after(DRAIN_TIME);
                              self->drain();
                          });
    }
    void drain() {
        if (!drain_buffer_) drain_buffer_ = std::make_unique<std::array<char, 16 * 1024>>();
        stream_.async_read_some(asio::buffer(*drain_buffer_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > DRAIN_LIMIT) {
                                        beast::error_code ignored;
                                        self->stream_.socket().close(ignored);
                                        return;
                                    }
                                    self->drain();
                                });
    }

    // `answer`: the reply to a held command, counted as outstanding until written.
    void send(Response res, bool answer = false) {
        auto sp = std::make_shared<Response>(std::move(res));
        stream_.expires_after(TRANSFER_TIME);
        http::async_write(
            stream_, *sp,
            [self = shared_from_this(), sp, answer](beast::error_code ec, std::size_t) mutable {
                if (answer) self->bridge_.answered();
                const bool eof = sp->need_eof();
                const bool large = sp->body().size() >= LARGE_MESSAGE_BYTES;
                sp.reset();
                // A large answer (a server test carries the whole quote page) and the values
                // it was written from leave their memory in the allocator's arenas once
                // freed: hand it back to the system rather than keep it until the next one.
                if (large) malloc_trim(0);
                if (ec) return;
                if (eof) {
                    beast::error_code ignored;
                    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                self->read();
            });
    }

    void handle(Request req) {
        const std::string target(req.target());
        const auto q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? "" : target.substr(q + 1);

        // A page names itself in the event stream's query (a browser sets no header there) and in
        // a header on its commands (their address stays the command's own).
        std::string page;
        bool named = false;
        if (route_ == Route::Events) {
            page = query_value(query, "page");
            named = !page.empty();
        } else if (route_ == Route::Ipc && req.count(PAGE_HEADER) > 0) {
            named = true;
            if (req.count(PAGE_HEADER) == 1) page = req[PAGE_HEADER];
        }
        if (named && !valid_page_id(page)) {
            return send(make(req, http::status::bad_request, "malformed page id"));
        }

        switch (route_) {
            case Route::Auth:
                return auth(req, query);
            case Route::Events: {
                if (!websocket::is_upgrade(req)) {
                    return send(make(req, http::status::bad_request, "WebSocket upgrade expected"));
                }
                auto ws = std::make_shared<WsSession>(stream_.release_socket(), std::move(slot_),
                                                      std::move(page));
                ws->run(
                    std::move(req),
                    [&b = bridge_](std::shared_ptr<WsSession> s) { b.add_session(s); },
                    [&b = bridge_](std::shared_ptr<WsSession> s) { b.session_closed(s); });
                return;
            }
            case Route::Ipc:
                return ipc(std::move(req), url_decode(std::string_view(path).substr(5)), page);
            case Route::File:
                if (req.method() != http::verb::get && req.method() != http::verb::head) {
                    return send(make(req, http::status::method_not_allowed, "GET expected"));
                }
                return serve_file(req, url_decode(path));
        }
    }

    void auth(const Request& req, std::string_view query) {
        std::string token;
        while (!query.empty()) {
            const auto amp = query.find('&');
            const std::string_view kv = query.substr(0, amp);
            if (kv.rfind("t=", 0) == 0) token = url_decode(kv.substr(2));
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
        if (!bridge_.token_matches(token)) {
            return send(make(req, http::status::unauthorized, "missing or wrong token"));
        }
        authenticate();
        Response res = make(req, http::status::found, "");
        res.set(http::field::location, "/");
        res.set(http::field::set_cookie, std::string(COOKIE_NAME) + "=" + bridge_.token() +
                                             "; Path=/; HttpOnly; SameSite=Strict");
        send(std::move(res));
    }

    void serve_file(const Request& req, const std::string& path) {
        const AssetLookup& lookup = bridge_.options().assets;
        auto asset = resolve_asset(lookup, path);
        if (!asset) return send(make(req, http::status::not_found, "not found"));
        auto body = expand_asset(*asset);
        if (!body) return send(make(req, http::status::internal_server_error, body.error()));
        Response res = make(req, http::status::ok, std::move(*body), content_type_for(asset->path));
        if (is_content_named(asset->path)) {
            res.set(http::field::cache_control, "private, max-age=31536000, immutable");
        }
        if (req.method() == http::verb::head) res.body().clear();
        send(std::move(res));
    }

    // Hands freed memory back to the system when the last copy of a command's reply goes: the
    // command drops its reply only after its arguments and what it decoded from them.
    struct TrimWhenReleased {
        TrimWhenReleased() = default;
        TrimWhenReleased(const TrimWhenReleased&) = delete;
        TrimWhenReleased& operator=(const TrimWhenReleased&) = delete;
        ~TrimWhenReleased() { malloc_trim(0); }
    };

    void ipc(Request req, std::string command, const std::string& page) {
        // A large request (an import's rows, a page handed back) is parsed into many times its
        // size; freed, that memory stays in the allocator's arenas unless handed back.
        std::shared_ptr<TrimWhenReleased> trim;
        if (req.body().size() >= LARGE_MESSAGE_BYTES) trim = std::make_shared<TrimWhenReleased>();
        nlohmann::json args = nlohmann::json::object();
        bool raw = false;
        if (!req.body().empty()) {
            args = nlohmann::json::parse(req.body(), nullptr, false);
            if (args.is_discarded()) {
                args = nlohmann::json::object();
                raw = true;
            }
        }
        req.body().clear();
        req.body().shrink_to_fit();
        // A command may run for minutes (a quote update): the connection waits without limit.
        stream_.expires_never();
        // The bridge keeps this connection while the command runs; the answer holds only weak
        // references, so an answer after stop() finds nothing to write to.
        bridge_.hold(shared_from_this());
        IpcReply reply = [weak = weak_from_this(), life = bridge_.life(), version = req.version(),
                          keep_alive = req.keep_alive(), trim](IpcResult result) {
            std::lock_guard lock(life->mutex);
            if (!life->alive) return;
            auto self = weak.lock();
            if (!self) return;
            asio::post(self->stream_.get_executor(), [self, version, keep_alive,
                                                      result = std::move(result)]() mutable {
                self->bridge_.release(self);
                Request shape;
                shape.version(version);
                shape.keep_alive(keep_alive);
                if (!result) {
                    return self->send(self->make(shape, http::status::bad_request,
                                                 safe_error_text(result.error())),
                                      true);
                }
                // Written text goes out as it is; a value is dumped here, texts that are
                // not UTF-8 (a folder name with byte 0xFF) with U+FFFD in their place,
                // as the events are, instead of failing the command.
                std::string text = std::move(*result).take_text();
                self->send(self->make(shape, http::status::ok, std::move(text), "application/json"),
                           true);
            });
        };
        if (!bridge_.options().ipc) {
            return reply(std::unexpected("Command " + command + " not found"));
        }
        // The handler takes the page along to whatever it hands the command on to.
        platform::PageScope scope(page);
        bridge_.options().ipc(std::move(command), std::move(args), raw, std::move(reply));
    }

    // The connection showed the token: it leaves the list of those that have not.
    void authenticate() {
        if (authenticated_) return;
        authenticated_ = true;
        book_->unlist(*waiting_);
    }

    beast::tcp_stream stream_;
    BridgeImpl& bridge_;
    std::shared_ptr<ConnectionBook> book_;
    std::unique_ptr<ConnectionSlot> slot_;
    std::shared_ptr<ConnectionBook::Waiting> waiting_;
    bool authenticated_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Route route_ = Route::File;
    std::unique_ptr<std::array<char, 16 * 1024>> drain_buffer_;
    std::size_t drained_ = 0;
};

void BridgeImpl::accept() {
    acceptor_.async_accept(
        asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
            if (!ec) {
                close_on_exec(socket.native_handle());
                admit(std::move(socket));
            } else if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                       ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
                accept_pause_.expires_after(ACCEPT_PAUSE);
                accept_pause_.async_wait([this](beast::error_code waited) {
                    if (!waited && acceptor_.is_open()) accept();
                });
                return;
            }
            accept();
        });
}

void BridgeImpl::admit(tcp::socket socket) {
    std::shared_ptr<HttpSession> session;
    std::shared_ptr<HttpSession> evicted;
    {
        std::lock_guard lock(book_->mutex);
        if (book_->open >= limits_.total) {
            beast::error_code ignored;
            socket.close(ignored);
            return;
        }
        ++book_->open;  // given back by the slot
        session = std::make_shared<HttpSession>(std::move(socket), *this,
                                                std::make_unique<ConnectionSlot>(book_));
        auto& waiting = book_->unauthenticated;
        if (waiting.size() >= limits_.unauthenticated) {
            waiting.front()->at.reset();
            evicted = waiting.front()->session.lock();
            waiting.pop_front();
        }
        const auto& mine = session->waiting();
        mine->session = session;
        mine->at = waiting.insert(waiting.end(), mine);
    }
    if (evicted) evicted->evict();
    session->run();
}

}  // namespace

std::string safe_error_text(std::string_view text) {
    // After the repair every byte below 0x80 is a character of its own.
    const std::string valid = base::to_valid_utf8(text, base::Utf8Repair::maximal_subpart);
    std::string out;
    out.reserve(valid.size());
    for (const char ch : valid) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

bool valid_page_id(std::string_view page) {
    return !page.empty() && page.size() <= 64 && std::all_of(page.begin(), page.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no secure randomness: never go on
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

BridgeOptions options_from_env() {
    BridgeOptions o;
    if (const char* p = std::getenv("MORROWDESK_BRIDGE_PORT"); p && *p) {
        const long v = std::strtol(p, nullptr, 10);
        if (v > 0 && v < 65536) o.port = static_cast<std::uint16_t>(v);
    }
    if (const char* t = std::getenv("MORROWDESK_BRIDGE_TOKEN"); t && *t) o.token = t;
    return o;
}

std::string Bridge::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string Bridge::auth_url() const { return origin() + "/auth?t=" + token(); }

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(BridgeOptions options) {
    if (options.token.empty()) options.token = random_token();
    if (!options.assets) options.assets = [](std::string_view p) { return find_embedded_asset(p); };
    auto impl = std::make_unique<BridgeImpl>(std::move(options));
    MD_TRY(impl->listen());
    logging::info(TARGET, "bridge: listening host='127.0.0.1' port={}", impl->port());
    return impl;
}

}  // namespace morrowdesk::web_bridge
