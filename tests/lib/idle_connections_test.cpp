// The real executable under the usual limit of 1,024 descriptors while somebody on the machine
// holds more idle connections to its bridge than that.

#include <netinet/in.h>
#include <sys/resource.h>

#include "running_app.hpp"

namespace morrowdesk {
namespace {

using IdleConnections = test::RunningApp;

TEST_F(IdleConnections, LeaveDescriptorsForThePageAndTheProgramsOwnFiles) {
    constexpr int IDLE = 1100;
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < IDLE + 200)
        GTEST_SKIP() << "this process may not hold " << IDLE << " connections";
    mine.rlim_cur =
        mine.rlim_max == RLIM_INFINITY ? IDLE + 200 : std::max<rlim_t>(mine.rlim_cur, IDLE + 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

    test::ChildProcess p("/bin/sh",
                         {"-c", "ulimit -n 1024 && exec \"$0\"", test::running_app_exe()}, env());
    ASSERT_TRUE(p.wait_for_output("Morrowdesk is running at")) << p.out() << p.err();

    std::vector<int> idle;
    for (int i = 0; i < IDLE; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
        idle.push_back(fd);
    }
    // Taken after every idle connection: a command that opens the portfolio's files.
    auto items = command("list_items", "{}");
    ASSERT_TRUE(items) << items.error() << "\n" << p.err();
    EXPECT_EQ(items->status, 200) << items->body;

    for (const int fd : idle) ::close(fd);
    p.signal(SIGTERM);
    EXPECT_EQ(p.finish(), 0) << p.err();
}

}  // namespace
}  // namespace morrowdesk
