// One interactive instance per user. The role is an flock held for the life of the process;
// the running instance listens on a Unix socket beside the lock. Both live in a folder only
// this user can enter, and the listener still checks each peer's user id, so no other account
// can make the running instance open a file.
//
// Wire form of one hand-over: tag (4 bytes), body length (4 bytes), both little-endian, then
// the body. The receiver answers one byte: 2 when it refuses (it is closing), else 1 once the
// hand-over was handled, followed by the length (4 bytes) and text of its reply: the address a
// browser-host instance is reached at, so a user who closed the tab gets back in by launching
// again.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "platform::single_instance";
constexpr std::size_t HEADER_BYTES = 8;
// A connected peer that stalls mid-message is dropped after this long.
constexpr int PEER_READ_TIMEOUT_MS = 2000;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A file descriptor closed with its last owner.
using SharedFd = std::shared_ptr<int>;
SharedFd share_fd(int fd) {
    return SharedFd(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
}

// The address of the socket file `path`. A path too long for an address (a deep home folder)
// is reached through a descriptor of its folder: "/proc/self/fd/N/<name>" names the same file
// and fits whatever the folder's path, so the hand-over never depends on the home's length.
class SocketAddress {
public:
    explicit SocketAddress(const fs::path& path) {
        std::memset(&addr_, 0, sizeof addr_);
        addr_.sun_family = AF_UNIX;
        std::string s = path.string();
        if (s.size() >= sizeof addr_.sun_path) {
            folder_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder_fd_ < 0) return;
            s = "/proc/self/fd/" + std::to_string(folder_fd_) + "/" + path.filename().string();
            if (s.size() >= sizeof addr_.sun_path) return;
        }
        std::memcpy(addr_.sun_path, s.c_str(), s.size() + 1);
        usable_ = true;
    }
    ~SocketAddress() {
        if (folder_fd_ >= 0) ::close(folder_fd_);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool usable() const { return usable_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof addr_; }

private:
    sockaddr_un addr_{};
    int folder_fd_ = -1;
    bool usable_ = false;
};

// Waits for `fd` to become ready for `events` until `deadline`; false on time-out or error.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Sends on a non-blocking socket, waiting for room until the deadline.
bool send_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_ready(fd, POLLOUT, deadline)) {
            continue;
        }
        return false;
    }
    return true;
}

bool read_exact(int fd, unsigned char* out, std::size_t size,
                std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        if (!wait_ready(fd, POLLIN, deadline)) return false;
        const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
        if (n > 0) {
            out += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return false;  // closed or failed
    }
    return true;
}

// The folder must be ours and closed to everyone else; it is created when missing.
bool prepare_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        logging::warn(TARGET, "cannot create '{}': {}", folder.string(),
                      base::os_error_text(errno));
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        logging::warn(TARGET, "'{}' is not a folder of this user; single instance is off",
                      folder.string());
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        logging::warn(TARGET, "cannot make '{}' private: {}", folder.string(),
                      base::os_error_text(errno));
        return false;
    }
    return true;
}

// The first byte of the receiver's answer.
constexpr char HANDLED = '\1';
constexpr char REFUSED = '\2';

// Replies longer than this are not read.
constexpr std::uint32_t REPLY_MAX_BYTES = 64 * 1024;

struct Reply {
    std::mutex mutex;
    std::string text;
};
Reply& reply() {
    static Reply r;
    return r;
}

struct Gate {
    std::mutex mutex;
    std::function<bool()> admit;
};
Gate& hand_over_gate() {
    static Gate g;
    return g;
}
bool hand_over_admitted() {
    std::function<bool()> admit;
    {
        auto& g = hand_over_gate();
        std::lock_guard lock(g.mutex);
        admit = g.admit;
    }
    return !admit || admit();
}

std::atomic<bool> g_still_ending{false};

struct Listener {
    std::mutex mutex;
    int lock_fd = -1;
    int listen_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    fs::path socket_path;
    std::thread thread;
};

Listener& listener() {
    static Listener l;
    return l;
}

void serve_one(int fd, const HandOverHandler& handler) {
    SharedFd conn = share_fd(fd);
    const auto peer = socket_peer_uid(fd);
    if (!peer || !hand_over_peer_allowed(*peer, ::geteuid())) {
        logging::warn(TARGET, "hand-over refused: peer uid {}",
                      peer ? std::to_string(*peer) : std::string("unknown"));
        return;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_READ_TIMEOUT_MS);
    std::array<unsigned char, HEADER_BYTES> header{};
    if (!read_exact(fd, header.data(), header.size(), deadline)) return;
    const std::uint32_t tag = get_u32(header.data());
    const std::uint32_t length = get_u32(header.data() + 4);
    if (length > HAND_OVER_MAX_BYTES) {
        logging::warn(TARGET, "hand-over refused: {} bytes is too large", length);
        return;
    }
    std::string body(length, '\0');
    if (!read_exact(fd, reinterpret_cast<unsigned char*>(body.data()), body.size(), deadline))
        return;
    auto hand_over = decode_hand_over(tag, body);
    if (!hand_over) return;  // other tags are ignored
    if (!hand_over_admitted()) {
        const char refused = REFUSED;
        (void)send_all(
            *conn, std::string_view(&refused, 1),
            std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_READ_TIMEOUT_MS));
        return;
    }
    handler(std::move(*hand_over), [conn] {
        std::string answer(1, HANDLED);
        {
            auto& r = reply();
            std::lock_guard lock(r.mutex);
            put_u32(answer, static_cast<std::uint32_t>(r.text.size()));
            answer += r.text;
        }
        (void)send_all(
            *conn, answer,
            std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_READ_TIMEOUT_MS));
    });
}

void listen_loop(int listen_fd, int wake_fd, HandOverHandler handler) {
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{listen_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve_one(fd, handler);
    }
}

enum class Sent { NotReached, Delivered, Refused };

// Sends `mine` to the running instance. NotReached when nobody listens; Delivered once the
// message went out, whether or not the answer came in time; Refused when the instance answered
// that it is closing. The running instance's reply text lands in `answer` when it came in time.
Sent send_hand_over(const fs::path& socket_path, const HandOver& mine,
                    std::chrono::milliseconds wait, std::string* answer) {
    const SocketAddress addr(socket_path);
    if (!addr.usable()) return Sent::NotReached;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Sent::NotReached;
    SharedFd conn = share_fd(fd);
    if (::connect(fd, addr.get(), addr.size()) != 0) {
        logging::warn(TARGET, "running instance not reachable: {}", base::os_error_text(errno));
        return Sent::NotReached;
    }
    // Only our own user may receive our arguments.
    const auto peer = socket_peer_uid(fd);
    if (!peer || !hand_over_peer_allowed(*peer, ::geteuid())) return Sent::NotReached;

    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::string body = encode_hand_over(mine);
    std::string message;
    put_u32(message, HAND_OVER_TAG);
    put_u32(message, static_cast<std::uint32_t>(body.size()));
    message += body;
    if (send_all(fd, message, deadline)) {
        unsigned char ack = 0;
        std::array<unsigned char, 4> size{};
        if (read_exact(fd, &ack, 1, deadline) && ack == static_cast<unsigned char>(REFUSED)) {
            return Sent::Refused;
        }
        if (ack != 0 && read_exact(fd, size.data(), 4, deadline)) {
            const std::uint32_t length = get_u32(size.data());
            std::string text(length, '\0');
            if (length <= REPLY_MAX_BYTES && answer &&
                read_exact(fd, reinterpret_cast<unsigned char*>(text.data()), length, deadline)) {
                *answer = std::move(text);
            }
        }
    }
    return Sent::Delivered;
}

}  // namespace

std::string encode_hand_over(const HandOver& hand_over) {
    std::string out = hand_over.working_dir;
    for (const auto& a : hand_over.args) {
        out.push_back('\0');
        out += a;
    }
    return out;
}

std::optional<HandOver> decode_hand_over(std::uint32_t tag, std::string_view bytes) {
    char separator = '\0';
    if (tag == HAND_OVER_TAG_BAR_SEPARATED) {
        separator = '|';
        bytes = bytes.substr(0, bytes.find('\0'));
    } else if (tag != HAND_OVER_TAG) {
        return std::nullopt;
    }
    HandOver out;
    bool first = true;
    for (;;) {
        const auto at = bytes.find(separator);
        std::string piece(bytes.substr(0, at));
        if (first) {
            out.working_dir = std::move(piece);
            first = false;
        } else {
            out.args.push_back(std::move(piece));
        }
        if (at == std::string_view::npos) break;
        bytes.remove_prefix(at + 1);
    }
    return out;
}

bool hand_over_peer_allowed(std::uint32_t peer_uid, std::uint32_t own_uid) {
    return peer_uid == own_uid;
}

std::optional<std::uint32_t> socket_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(cred.uid);
}

fs::path single_instance_folder(const Folders& folders) {
    return folders.runtime_dir / APP_IDENTIFIER;
}

void set_hand_over_gate(std::function<bool()> admit) {
    auto& g = hand_over_gate();
    std::lock_guard lock(g.mutex);
    g.admit = std::move(admit);
}

bool instance_still_ending() { return g_still_ending; }

void set_hand_over_reply(std::string text) {
    auto& r = reply();
    std::lock_guard lock(r.mutex);
    r.text = std::move(text);
}

InstanceRole start_single_instance(const fs::path& folder, const HandOver& mine,
                                   HandOverHandler handler, std::chrono::milliseconds wait,
                                   std::string* running_reply) {
    if (!prepare_private_folder(folder)) return InstanceRole::Standalone;
    const std::string id(APP_IDENTIFIER);
    const fs::path lock_path = folder / (id + "-sim");
    const fs::path socket_path = folder / (id + "-siw");

    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        logging::warn(TARGET, "cannot open '{}': {}", lock_path.string(),
                      base::os_error_text(errno));
        return InstanceRole::Standalone;
    }
    // An instance that is closing refuses the hand-over: its address is going away and it would
    // end right after opening what we name. We wait for it to end and take the role then,
    // asking again now and then in case its close was cancelled.
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + ENDING_INSTANCE_WAIT;
    constexpr auto POLL = std::chrono::milliseconds(100);
    constexpr auto ASK_AGAIN = std::chrono::milliseconds(2000);
    bool refused = false;
    auto next_ask = Clock::now();
    while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            ::close(lock_fd);
            return InstanceRole::Standalone;
        }
        if (Clock::now() >= next_ask) {
            switch (send_hand_over(socket_path, mine, wait, running_reply)) {
                case Sent::Delivered:
                    ::close(lock_fd);
                    logging::info(TARGET,
                                  "Application already running; exiting secondary instance");
                    return InstanceRole::HandedOver;
                case Sent::NotReached:
                    // Nobody listens and nobody said it is ending: run on our own, as ever.
                    if (!refused) {
                        ::close(lock_fd);
                        return InstanceRole::Standalone;
                    }
                    break;
                case Sent::Refused:
                    if (!refused) {
                        logging::info(TARGET,
                                      "the running instance is closing; waiting for it to end");
                    }
                    refused = true;
                    break;
            }
            next_ask = Clock::now() + ASK_AGAIN;
        }
        if (Clock::now() >= give_up) {
            ::close(lock_fd);
            logging::warn(TARGET, "the running instance did not end within {} ms",
                          ENDING_INSTANCE_WAIT.count());
            g_still_ending = true;
            return InstanceRole::Standalone;
        }
        std::this_thread::sleep_for(POLL);
    }

    // We hold the role: any socket file left is from an instance that has ended.
    ::unlink(socket_path.c_str());
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int wake[2] = {-1, -1};
    const SocketAddress addr(socket_path);
    const bool ok = listen_fd >= 0 && addr.usable() &&
                    ::bind(listen_fd, addr.get(), addr.size()) == 0 &&
                    ::chmod(socket_path.c_str(), 0600) == 0 && ::listen(listen_fd, 16) == 0 &&
                    ::pipe2(wake, O_CLOEXEC) == 0;
    if (!ok) {
        logging::warn(TARGET, "cannot listen on '{}': {}", socket_path.string(),
                      base::os_error_text(errno));
        if (listen_fd >= 0) ::close(listen_fd);
        ::unlink(socket_path.c_str());
        ::close(lock_fd);
        return InstanceRole::Standalone;
    }
    auto& l = listener();
    std::lock_guard lock(l.mutex);
    l.lock_fd = lock_fd;
    l.listen_fd = listen_fd;
    l.wake_read = wake[0];
    l.wake_write = wake[1];
    l.socket_path = socket_path;
    l.thread = std::thread(&listen_loop, listen_fd, wake[0], std::move(handler));
    return InstanceRole::Running;
}

void stop_single_instance() {
    auto& l = listener();
    std::lock_guard lock(l.mutex);
    if (l.lock_fd < 0) return;
    const char byte = 0;
    (void)::write(l.wake_write, &byte, 1);
    if (l.thread.joinable()) l.thread.join();
    ::unlink(l.socket_path.c_str());
    for (int* fd : {&l.listen_fd, &l.wake_read, &l.wake_write, &l.lock_fd}) {
        ::close(*fd);
        *fd = -1;
    }
}

}  // namespace morrowdesk::platform
