#include <atomic>
#include <boost/asio/post.hpp>
#include <memory>

#include "command_ops/command_ops.hpp"
#include "platform/page.hpp"
#include "platform/platform.hpp"
#include "platform/runtime.hpp"

namespace morrowdesk::command_ops {

namespace {
constexpr std::size_t MIN_NAME = 8;
constexpr std::size_t MAX_NAME = 35;

const CommandRow* find_row(std::span<const CommandRow> table, std::string_view name) {
    if (name.size() < MIN_NAME || name.size() > MAX_NAME) return nullptr;
    for (const auto& row : table) {
        if (row.name.size() == name.size() && row.name == name) return &row;
    }
    return nullptr;
}

CommandResult run_guarded(const BoundCall& call) {
    try {
        return call();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Answers a blocking job exactly once. When the pool drops the job without running it (it is
// shutting down), the destructor answers with the row's join failure.
class BlockingAnswer {
public:
    BlockingAnswer(std::string_view join_error, Responder respond)
        : join_error_(join_error), respond_(std::move(respond)) {}
    BlockingAnswer(const BlockingAnswer&) = delete;
    BlockingAnswer& operator=(const BlockingAnswer&) = delete;
    ~BlockingAnswer() {
        if (!answered_.exchange(true)) {
            respond_(
                std::unexpected(std::string(join_error_) + "the job was dropped before it ran"));
        }
    }

    void run(const BoundCall& call) {
        CommandResult result;
        try {
            result = call();
        } catch (const std::exception& e) {
            result =
                std::unexpected(std::string(join_error_) + "the job ended abnormally: " + e.what());
        } catch (...) {
            result = std::unexpected(std::string(join_error_) + "the job ended abnormally");
        }
        if (!answered_.exchange(true)) respond_(std::move(result));
    }

private:
    std::string_view join_error_;
    Responder respond_;
    std::atomic<bool> answered_{false};
};

// Decodes the arguments on the calling thread; the work itself runs on the blocking pool
// while this task's thread is free again.
void start_blocking(const CommandRow& row, const ArgReader& reader, Responder respond) {
    auto bound = row.bind(reader);
    if (!bound) return respond(std::unexpected(std::move(bound.error())));
    auto answer = std::make_shared<BlockingAnswer>(row.join_error, std::move(respond));
    boost::asio::post(platform::blocking_pool(),
                      [answer = std::move(answer), call = std::move(*bound),
                       page = platform::current_page()]() mutable {
                          // Its dialogs go to the page that called.
                          platform::PageScope scope(page);
                          answer->run(call);
                          // What the call holds goes before the answerer (the caller may act on
                          // the last copy of its responder going).
                          call = nullptr;
                      });
}

void run_in_place(const CommandRow& row, const ArgReader& reader, const Responder& respond) {
    auto bound = row.bind(reader);
    if (!bound) return respond(std::unexpected(std::move(bound.error())));
    respond(run_guarded(*bound));
}
}  // namespace

bool dispatch_command(CommandInvocation invocation) {
    return dispatch_command(command_table(), std::move(invocation));
}

bool dispatch_command(std::span<const CommandRow> table, CommandInvocation inv) {
    const CommandRow* row = find_row(table, inv.name);
    if (row == nullptr || row->bind == nullptr) return false;
    // The row's own name stands for the call's name from here on: nothing is copied.
    auto job = [row, args = std::move(inv.args), raw = inv.raw_bytes,
                respond = std::move(inv.respond)]() mutable {
        // The responder's last copy goes only after the arguments are freed: the caller may
        // hand memory back to the system then (the bridge does after a large request).
        const Responder keep = respond;
        {
            ArgReader reader(row->name, args, raw);
            if (row->kind == ThreadKind::TaskBlocking) {
                start_blocking(*row, reader, std::move(respond));
            } else {
                run_in_place(*row, reader, respond);
            }
        }
        args = nlohmann::json();
    };
    if (row->kind == ThreadKind::Main) {
        platform::post_to_command_thread(std::move(job));
    } else {
        boost::asio::post(platform::io_context(), platform::with_current_page(std::move(job)));
    }
    return true;
}

}  // namespace morrowdesk::command_ops
