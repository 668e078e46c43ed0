// The HEAD probe against a scripted HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <functional>
#include <thread>

#include "support.hpp"

namespace co = morrowdesk::command_ops;
namespace asio = boost::asio;
using asio::ip::tcp;
using morrowdesk::test::call;

namespace {

// Answers each request with the raw response its path maps to; an empty answer holds the
// connection open until the server stops.
class FakeHttpServer {
public:
    using Script = std::function<std::string(const std::string& method, const std::string& path)>;

    // Binding to port 0 lets the system pick a free port, which is read back before the thread
    // starts. Since listen has already been called, a client may connect at once and wait in the
    // queue until the first accept.
    explicit FakeHttpServer(Script script) : script_(std::move(script)) {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: set the flag, release the stalled connections, wake the accept thread,
    // join it, and join the connection threads last. Joining a stalled connection before the
    // notification would hang.
    ~FakeHttpServer() {
        {
            // Changing the flag under the mutex keeps a stalled thread from checking it, missing
            // the notification and then sleeping for good.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        // A blocking accept is not woken by closing the socket: connect once so it returns.
        {
            boost::system::error_code ec;
            tcp::socket wake(io_);
            wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        }
        accept_thread_.join();
        boost::system::error_code ec;
        acceptor_.close(ec);
        // No lock is needed here, because the accept thread was the one that added entries and it
        // has already been joined. Holding the mutex would block threads that still need it to
        // finish.
        for (auto& t : connections_) t.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy made under the lock, as connection threads may still be appending.
    std::vector<std::string> methods() {
        std::lock_guard lock(mutex_);
        return methods_;
    }

private:
    // Gives each accepted connection its own thread, so a stalled one does not keep later requests
    // from being answered.
    void accept_loop() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) return;
            std::lock_guard lock(mutex_);
            // The destructor's wake-up connection ends here. The flag is read under the mutex
            // before a thread is added, so connections_ does not grow once stopping has begun.
            if (stopping_) return;
            connections_.emplace_back(
                [this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(tcp::socket socket) {
        boost::system::error_code ec;
        std::string request;
        // Reads up to the blank line that ends the request headers. A request body is not looked
        // for, which is enough for HEAD.
        asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
        if (ec) return;
        // For "HEAD /len/1234 HTTP/1.1" the spaces are at 4 and 14, which gives the method "HEAD"
        // and the nine-character path "/len/1234".
        const auto first_space = request.find(' ');
        const auto second_space = request.find(' ', first_space + 1);
        const std::string method = request.substr(0, first_space);
        const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
        {
            // Recorded before the answer is written, so a client that has its answer can rely on
            // its method being in the list.
            std::lock_guard lock(mutex_);
            methods_.push_back(method);
        }
        const std::string answer = script_(method, path);
        if (answer.empty()) {
            std::unique_lock lock(mutex_);
            // Keeps the socket open without sending a byte until the destructor sets the flag.
            // Returning then destroys the socket and closes the connection.
            stopped_.wait(lock, [this] { return stopping_; });
            return;
        }
        asio::write(socket, asio::buffer(answer), ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    // Called from connection threads without the mutex, so a script that keeps state has to guard
    // it itself.
    Script script_;
    // Declared before acceptor_, which is built on it, so it is constructed first and destroyed
    // last.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::thread accept_thread_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    // Guarded by mutex_, like methods_, and also the condition that stopped_ waits for.
    bool stopping_ = false;
    std::vector<std::string> methods_;
};

// Each header passed in has to bring its own line ending, since the text is placed directly before
// the Connection line.
std::string response(const std::string& status, const std::string& headers = "") {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n";
}

// /len/<value>: 200 with that Content-Length; /hop/<n>: a redirect chain of n hops ending in
// 200 with length 77; /missing: 404; /none: 200 without a length; /stall: never answers.
std::string script(const std::string&, const std::string& path) {
    if (path.starts_with("/len/")) {
        std::string value = path.substr(5);
        // Puts real spaces back into the header value: "/len/%20%201234%20%20" gives the number
        // with two spaces on either side, to test the trimming.
        for (std::size_t p; (p = value.find("%20")) != std::string::npos;) value.replace(p, 3, " ");
        return response("200 OK", "Content-Length:" + value + "\r\n");
    }
    if (path.starts_with("/hop/")) {
        int left = std::stoi(path.substr(5));
        if (left == 0) return response("200 OK", "Content-Length: 77\r\n");
        // The redirect announces length 5, so a probe that took the length from a hop instead of
        // the final answer would return 5 and not 77.
        return response("302 Found",
                        "Location: /hop/" + std::to_string(left - 1) + "\r\nContent-Length: 5\r\n");
    }
    if (path == "/missing") return response("404 Not Found", "Content-Length: 9\r\n");
    if (path == "/none") return response("200 OK");
    if (path == "/stall") return "";
    return response("500 Internal Server Error");
}

}  // namespace

TEST(HeadProbe, AnswersTheAnnouncedLengthOrNull) {
    FakeHttpServer server(&script);
    struct Case {
        std::string path;
        std::string answer;
    };
    // A length that cannot be read, or does not fit, gives null rather than an error. "/hop/8"
    // follows eight redirects and must still reach the final 77.
    const Case cases[] = {
        {"/len/1234", "1234"},
        {"/len/%20%201234%20%20", "1234"},
        {"/len/+5", "5"},
        {"/len/abc", "null"},
        {"/len/99999999999999999999", "null"},  // 20 nines: more than 64 bits
        {"/none", "null"},
        {"/hop/8", "77"},
    };
    for (const auto& c : cases) {
        auto r = call("get_url_content_length_head", {{"url", server.url(c.path)}});
        ASSERT_TRUE(r) << c.path;
        ASSERT_TRUE(*r) << c.path << ": " << r->error();
        EXPECT_EQ((**r).dump(), c.answer) << c.path;
    }
    // Redirect hops are recorded as well, so this also shows that following a redirect does not
    // switch to another method.
    for (const auto& m : server.methods()) EXPECT_EQ(m, "HEAD");
}

TEST(HeadProbe, FailsWithTheStatusOrTheRequestFailureText) {
    FakeHttpServer server(&script);
    const std::string missing = server.url("/missing");
    auto r = call("get_url_content_length_head", {{"url", missing}});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), "HEAD request failed for '" + missing + "' with status 404 Not Found");

    const std::string broken = server.url("/other");
    r = call("get_url_content_length_head", {{"url", broken}});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(),
              "HEAD request failed for '" + broken + "' with status 500 Internal Server Error");

    // Nine hops fail where eight succeeded in the test above, which fixes the redirect limit. The
    // other two URLs fail without reaching this server.
    for (const std::string& url :
         {server.url("/hop/9"), std::string("file:///etc/hostname"), std::string("not a url")}) {
        r = call("get_url_content_length_head", {{"url", url}});
        ASSERT_TRUE(r && !*r) << url;
        // Just the start of the text is compared; what follows the colon is the failure's own
        // description and is left open.
        EXPECT_EQ(r->error().rfind("HEAD request failed for '" + url + "': ", 0), 0u) << r->error();
    }
}

TEST(HeadProbe, AStalledServerEndsAtTheTimeLimit) {
    FakeHttpServer server(&script);
    co::set_head_probe_time_limit_for_testing(std::chrono::milliseconds(300));
    const std::string url = server.url("/stall");
    auto r = call("get_url_content_length_head", {{"url", url}});
    // The limit is shared by later probes, so it is put back before the assertions, which could
    // leave the test early.
    co::set_head_probe_time_limit_for_testing(std::chrono::seconds(30));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().rfind("HEAD request failed for '" + url + "': ", 0), 0u) << r->error();
}

TEST(HeadProbe, ContentLengthRule) {
    // 18446744073709551615 is the largest 64-bit value and one more is refused. Tabs around the
    // digits are trimmed, but a space between digits, a second sign, a minus or any other
    // character makes the whole text invalid.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"\t42\t", 42},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"++5", std::nullopt},
        {"-5", std::nullopt},
        {"5 5", std::nullopt},
        {"5\x01", std::nullopt},
        {"5\xC3\xA9", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(co::parse_content_length(text), expected) << text;
    }
}
