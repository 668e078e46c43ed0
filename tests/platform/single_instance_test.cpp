// The hand-over message forms, the peer check and the listening instance, driven over a real
// Unix socket. (Two real processes are run by the start-up tests.)

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::platform {
namespace {

namespace fs = std::filesystem;

TEST(HandOverMessage, FormsByTag) {
    const HandOver mine{.working_dir = "/home/u/w",
                        .args = {"/usr/bin/morrowdesk", "a|b.mwdb", ""}};
    const std::string body = encode_hand_over(mine);
    EXPECT_EQ(body, std::string("/home/u/w\0/usr/bin/morrowdesk\0a|b.mwdb\0", 39));
    EXPECT_EQ(decode_hand_over(HAND_OVER_TAG, body), mine);

    struct Case {
        std::uint32_t tag;
        std::string bytes;
        std::optional<HandOver> expected;
    };
    const std::vector<Case> cases = {
        // The bar form splits at every "|" and ignores what follows the first NUL.
        {HAND_OVER_TAG_BAR_SEPARATED, std::string("/w|md|a|b.mwdb\0junk", 19),
         HandOver{"/w", {"md", "a", "b.mwdb"}}},
        {HAND_OVER_TAG, "", HandOver{"", {}}},
        {HAND_OVER_TAG, std::string("\0md", 3), HandOver{"", {"md"}}},
        {1544, body, std::nullopt},
        {0, body, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(decode_hand_over(c.tag, c.bytes), c.expected);
    }
}

TEST(HandOverPeer, OnlyOurOwnUserIsAllowed) {
    EXPECT_TRUE(hand_over_peer_allowed(1000, 1000));
    EXPECT_FALSE(hand_over_peer_allowed(1001, 1000));
    EXPECT_FALSE(hand_over_peer_allowed(0, 1000));
    EXPECT_FALSE(hand_over_peer_allowed(1000, 0));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(socket_peer_uid(pair[0]), static_cast<std::uint32_t>(geteuid()));
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(socket_peer_uid(-1), std::nullopt);
}

// Connects like a second launch would, with a hand-made message.
std::string send_raw(const fs::path& socket_path, std::uint32_t tag, const std::string& body,
                     std::optional<std::uint32_t> claimed_length = std::nullopt) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "no connection";
    }
    std::string msg;
    const std::uint32_t len = claimed_length.value_or(static_cast<std::uint32_t>(body.size()));
    for (std::uint32_t v : {tag, len})
        for (int i = 0; i < 4; ++i) msg.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    msg += body;
    (void)send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);  // a truncated message ends here, not at the listener's time-out
    char ack = 0;
    const ssize_t n = recv(fd, &ack, 1, 0);  // the listener answers or closes
    close(fd);
    return n == 1 ? "handled" : "closed";
}

TEST(SingleInstance, TheRunningInstanceReceivesHandOversInAPrivateFolder) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "run" / std::string(APP_IDENTIFIER);
    std::mutex mutex;
    std::vector<HandOver> received;
    auto role = start_single_instance(folder, {}, [&](HandOver h, HandOverDone done) {
        {
            std::lock_guard lock(mutex);
            received.push_back(std::move(h));
        }
        done();
    });
    ASSERT_EQ(role, InstanceRole::Running);

    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const fs::path socket_path = folder / (std::string(APP_IDENTIFIER) + "-siw");
    ASSERT_EQ(stat(socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(send_raw(socket_path, HAND_OVER_TAG, std::string("/w\0md\0x|y.mwdb", 14)), "handled");
    EXPECT_EQ(send_raw(socket_path, HAND_OVER_TAG_BAR_SEPARATED, std::string("/v|md|z.mwdb\0", 13)),
              "handled");
    // Unknown tags and oversized or truncated messages are dropped without a call.
    EXPECT_EQ(send_raw(socket_path, 7, "whatever"), "closed");
    EXPECT_EQ(send_raw(socket_path, HAND_OVER_TAG, "", HAND_OVER_MAX_BYTES + 1), "closed");
    EXPECT_EQ(send_raw(socket_path, HAND_OVER_TAG, "short", 100), "closed");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(received,
                  (std::vector<HandOver>{{"/w", {"md", "x|y.mwdb"}}, {"/v", {"md", "z.mwdb"}}}));
    }

    // A later launch in the same folder hands over and waits for the answer.
    // It is answered with the running instance's address.
    const HandOver mine{.working_dir = "/later", .args = {"md", "--file", "l.mwdb"}};
    set_hand_over_reply("http://127.0.0.1:4242/auth?t=abc");
    std::string reply;
    EXPECT_EQ(start_single_instance(folder, mine, {}, HAND_OVER_WAIT, &reply),
              InstanceRole::HandedOver);
    EXPECT_EQ(reply, "http://127.0.0.1:4242/auth?t=abc");
    set_hand_over_reply("");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(received.size(), 3u);
        EXPECT_EQ(received.back(), mine);
    }

    stop_single_instance();
    EXPECT_FALSE(fs::exists(socket_path));
    // With the role given up, the next launch takes it.
    EXPECT_EQ(start_single_instance(folder, {}, [](HandOver, HandOverDone) {}),
              InstanceRole::Running);
    stop_single_instance();
}

// A socket file's address holds about 107 bytes; a deep home folder gives a longer path. The
// role and the hand-over must hold all the same.
TEST(SingleInstance, HoldsWhenTheSocketPathIsLongerThanAnAddress) {
    test::TempDir dir;
    const fs::path folder = dir.path() / std::string(120, 'h') / std::string(APP_IDENTIFIER);
    const fs::path socket_path = folder / (std::string(APP_IDENTIFIER) + "-siw");
    ASSERT_GT(socket_path.string().size(), sizeof(sockaddr_un::sun_path));
    std::promise<HandOver> received;
    ASSERT_EQ(start_single_instance(folder, {},
                                    [&](HandOver h, HandOverDone done) {
                                        received.set_value(std::move(h));
                                        done();
                                    }),
              InstanceRole::Running);
    struct stat st {};
    ASSERT_EQ(stat(socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    const HandOver mine{.working_dir = "/w", .args = {"md", "b.mwdb"}};
    EXPECT_EQ(start_single_instance(folder, mine, {}), InstanceRole::HandedOver);
    auto got = received.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), mine);
    stop_single_instance();
    EXPECT_FALSE(fs::exists(socket_path));
}

TEST(SingleInstance, AHandlerThatNeverAnswersDoesNotHoldTheSenderPastItsWait) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "run";
    std::promise<HandOverDone> parked;
    ASSERT_EQ(start_single_instance(folder, {},
                                    [&](HandOver, HandOverDone done) {
                                        parked.set_value(
                                            std::move(done));  // kept: the connection stays open
                                    }),
              InstanceRole::Running);
    EXPECT_EQ(start_single_instance(folder, {.working_dir = "/x", .args = {"md"}}, {},
                                    std::chrono::milliseconds(50)),
              InstanceRole::HandedOver);
    stop_single_instance();
}

TEST(SingleInstance, AFolderOpenToOthersIsMadePrivate) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "open";
    fs::create_directories(folder);
    chmod(folder.c_str(), 0777);
    ASSERT_EQ(start_single_instance(folder, {}, [](HandOver, HandOverDone) {}),
              InstanceRole::Running);
    struct stat st {};
    stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    stop_single_instance();
}

}  // namespace
// An instance that is closing refuses the hand-over: the later launch neither hands over nor
// runs beside it, but waits for it to end and then takes the role itself.
TEST(SingleInstance, ALaterLaunchRefusedByAClosingInstanceTakesTheRoleOnceItEnded) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "run";
    std::atomic<int> handled{0};
    set_hand_over_gate([] { return false; });
    ASSERT_EQ(start_single_instance(folder, {},
                                    [&](HandOver, HandOverDone done) {
                                        ++handled;
                                        done();
                                    }),
              InstanceRole::Running);
    auto later = std::async(std::launch::async, [&] {
        return start_single_instance(folder, {.working_dir = "/x", .args = {"md", "b.mwdb"}},
                                     [](HandOver, HandOverDone) {});
    });
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
        << "the later launch did not wait for the closing instance";
    stop_single_instance();
    ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(later.get(), InstanceRole::Running);
    EXPECT_EQ(handled.load(), 0);
    EXPECT_FALSE(instance_still_ending());
    stop_single_instance();
    set_hand_over_gate(nullptr);
}

}  // namespace morrowdesk::platform
