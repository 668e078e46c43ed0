#include <boost/asio/post.hpp>

#include "command_ops/command_ops.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::command_ops {

namespace {
constexpr std::size_t MIN_NAME = 8;
constexpr std::size_t MAX_NAME = 35;

const CommandRow* find_row(std::string_view name) {
    if (name.size() < MIN_NAME || name.size() > MAX_NAME) return nullptr;
    for (const auto& row : command_table()) {
        if (row.name.size() == name.size() && row.name == name) return &row;
    }
    return nullptr;
}

void run_row(const CommandRow& row, std::string name, nlohmann::json args, bool raw_bytes,
             const Responder& respond) {
    ArgReader reader(name, args, raw_bytes);
    CommandResult result;
    try {
        result = row.run(reader);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }
    respond(std::move(result));
}
}  // namespace

bool dispatch_command(CommandInvocation inv) {
    const CommandRow* row = find_row(inv.name);
    if (row == nullptr) return false;
    auto job = [row, name = std::string(inv.name), args = std::move(inv.args),
                raw = inv.raw_bytes, respond = std::move(inv.respond)]() mutable {
        run_row(*row, std::move(name), std::move(args), raw, respond);
    };
    switch (row->kind) {
        case ThreadKind::Main: platform::post_to_command_thread(std::move(job)); break;
        case ThreadKind::Task: boost::asio::post(platform::io_context(), std::move(job)); break;
        case ThreadKind::TaskBlocking:
            boost::asio::post(platform::blocking_pool(), std::move(job));
            break;
    }
    return true;
}

}  // namespace morrowdesk::command_ops
