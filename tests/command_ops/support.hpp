#pragma once
// Shared helpers of the command tests: calling the dispatcher and waiting for the answer, and
// recording fakes for every operation slot.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_ops/command_ops.hpp"
#include "support/dispatch.hpp"

namespace morrowdesk::test {

namespace co = morrowdesk::command_ops;

// Dispatches and waits for the answer; nullopt when the name was not handled.
inline std::optional<co::CommandResult> call(std::string_view name, nlohmann::json args,
                                             bool raw = false) {
    return dispatch_and_wait(name, std::move(args), raw);
}

template <class T>
nlohmann::json arg_json(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                  std::is_same_v<T, bool>) {
        return nlohmann::json(v);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return v;
    } else if constexpr (co::detail::is_std_optional<T>::value) {
        return v ? arg_json(*v) : nlohmann::json(nullptr);
    } else {
        return models::write_record_value(v);
    }
}

struct RecordedCall {
    std::string slot;
    nlohmann::json args;  // array, in call order
};

// Every slot filled with a fake that records its name and arguments and answers a default
// value (an empty list, success, none).
class Recorder {
public:
    Recorder() { fill(co::operations()); }
    ~Recorder() { co::operations() = {}; }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<RecordedCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    template <class R, class... A>
    void fake(std::function<R(A...)>& slot, std::string name) {
        slot = [this, name](A... a) -> R {
            record(name, nlohmann::json::array({arg_json(std::remove_cvref_t<A>(a))...}));
            if constexpr (!std::is_void_v<R>) return R{};
        };
    }

    void record(std::string name, nlohmann::json args) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(name), std::move(args)});
    }

private:
    void fill(co::Operations& ops) {
#define MORROWDESK_FAKE_SLOT(slot, ...) fake(ops.slot, #slot);
        MORROWDESK_COMMAND_OPERATIONS(MORROWDESK_FAKE_SLOT)
#undef MORROWDESK_FAKE_SLOT
    }

    std::mutex mutex_;
    std::vector<RecordedCall> calls_;
};

}  // namespace morrowdesk::test
