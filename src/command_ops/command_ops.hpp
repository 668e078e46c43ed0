#pragma once
// The one dispatcher of named commands: decodes the argument object, runs the command on its
// thread kind and answers exactly once with the result JSON or the failure text. Every row of
// the table calls the module that does the work directly, on the application's portfolio.
//
//   bool handled = command_ops::dispatch_command({.name = "delete_item", .args = {{"id", "7"}},
//       .respond = [](command_ops::CommandResult r) { ... }});
//   std::string ts = command_ops::front_end_contract();  // commands.generated.ts

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"
#include "models/codec.hpp"

namespace morrowdesk::db_store {
class AppHandle;
}
namespace morrowdesk::portfolio_ops {
struct DocumentEdges;
}

namespace morrowdesk::command_ops {

template <class T>
using Expected = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;
template <class T>
using ByItem = std::map<std::string, T>;  // item id -> value; written as a JSON object
using Text = std::string;
using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;

// An answer travels as JSON text written once on its way to the bridge (records are written
// straight to text, never parsed back into a value); a value is dumped only when a row builds
// one itself.
using Answer = models::JsonAnswer;
using CommandResult = std::expected<Answer, std::string>;

// An answer read back as a value, for in-process callers (tests) that look inside it.
using ValueResult = std::expected<nlohmann::ordered_json, std::string>;
inline ValueResult answer_value(CommandResult r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return r->value();
}

// What a row answers when its module writes the JSON text of a T itself (a listing too large to
// hold as records first): the text goes to the bridge as it is; T names the front-end type.
template <class T>
struct Written {
    Answer answer;
};
using Responder = std::function<void(CommandResult)>;

enum class ThreadKind : std::uint8_t { Main, Task, TaskBlocking };

struct CommandInvocation {
    std::string_view name;
    nlohmann::json args = nlohmann::json::object();
    bool raw_bytes = false;  // the body was not JSON: no key can be decoded from it
    Responder respond;
};

// Decodes one command's arguments by key, with the boundary's exact failure texts. Values are
// read by the records' own reader, so every type mismatch has the records' wording.
class ArgReader {
public:
    ArgReader(std::string_view command, const nlohmann::json& args, bool raw_bytes)
        : command_(command), args_(args), raw_bytes_(raw_bytes) {}

    // A required key of type T (text, flag, list, record, enum).
    template <class T>
    std::expected<T, std::string> read(std::string_view key) const {
        MD_ASSIGN_OR_RETURN(auto v, value(key));
        auto r = models::read_record<T>(*v);
        if (!r) return std::unexpected(wrap(key, r.error()));
        return std::move(*r);
    }

    // An optional key: missing or null gives none.
    template <class T>
    std::expected<std::optional<T>, std::string> read_optional(std::string_view key) const {
        MD_ASSIGN_OR_RETURN(auto v, optional_value(key));
        if (v == nullptr || v->is_null()) return std::optional<T>{};
        auto r = models::read_record<T>(*v);
        if (!r) return std::unexpected(wrap(key, r.error()));
        return std::optional<T>(std::move(*r));
    }

    std::expected<std::string, std::string> text(std::string_view key) const {
        return read<std::string>(key);
    }
    std::expected<std::optional<std::string>, std::string> optional_text(
        std::string_view key) const {
        return read_optional<std::string>(key);
    }
    std::expected<bool, std::string> flag(std::string_view key) const { return read<bool>(key); }

    // The raw JSON value under a required key; nullptr from optional_value when it is missing.
    std::expected<const nlohmann::json*, std::string> value(std::string_view key) const;
    std::expected<const nlohmann::json*, std::string> optional_value(std::string_view key) const;
    // "invalid args `key` for command `name`: failure"
    std::string wrap(std::string_view key, std::string_view failure) const;

private:
    std::string_view command_;
    const nlohmann::json& args_;
    bool raw_bytes_;
};

// ---- the command table -----------------------------------------------------------------------

// One argument of a command: its key, the type it is read as ("text", "flag", a record or
// enum name), whether it is a list of that type, and whether null or absence is accepted.
struct ArgSpec {
    std::string_view key;
    std::string_view type;
    bool list = false;
    bool optional = false;
};

// The decoded call, ready to run; produced only when every argument was decoded.
using BoundCall = std::function<CommandResult()>;
using Binder = std::expected<BoundCall, std::string> (*)(const ArgReader& args);

struct CommandRow {
    std::string_view name;
    ThreadKind kind;
    std::span<const ArgSpec> args;  // in decoding order
    Binder bind;                    // nullptr while the command's module is not built
    std::string (*result)();        // the answer's front-end type
    // The decoded arguments written back as a JSON array, in key order; no work is done.
    std::expected<nlohmann::json, std::string> (*decode)(const ArgReader& args);
    // Blocking rows: the prefix of the failure when the blocking job cannot be joined.
    std::string_view join_error{};
};

// All 98 commands.
std::span<const CommandRow> command_table();

// Routes by exact name. Returns false, without answering, when no command has that name or
// the command's module is not built; the caller then answers "Command <name> not found".
bool dispatch_command(CommandInvocation invocation);
// The same over another table (tests route through a table of their own).
bool dispatch_command(std::span<const CommandRow> table, CommandInvocation invocation);

// The application handle every portfolio command resolves its working copy through.
db_store::AppHandle& portfolio_app();
// What the document commands, activation and the start-up plan call above portfolio_ops: the
// pending launch path, the menu rebuild, the metrics cache, the Drive link and the server-list
// snapshot, every one filled.
const portfolio_ops::DocumentEdges& document_edges();

// The front end's command and event contract (commands.generated.ts): every command's name,
// argument keys and types and answer type, every event's name and payload type.
std::string front_end_contract();

// Encodes an operation's value as the command's answer (records through the models writer).
template <class T>
CommandResult encode_result(const T& value);

// ---- command bodies kept in this module --------------------------------------------------------

// Logs the outcome of a Google Drive command under the target "drive_access" and returns it
// unchanged: "Google Drive <name> completed" (Info) or "Google Drive <name> failed: <text>"
// (Error).
CommandResult trace_drive_command(std::string_view name, CommandResult result);

// Save dialog "Save Google Drive Portfolio As" proposing `filename`; none when cancelled.
std::optional<std::string> choose_drive_portfolio_destination(const std::string& filename);

// The announced size of `url` from a HEAD request (at most 8 redirects), or none.
std::expected<std::optional<std::uint64_t>, std::string> get_url_content_length_head(
    const std::string& url);
// The HEAD probe's whole-request time limit (30 s unless changed; tests shorten it).
void set_head_probe_time_limit_for_testing(std::chrono::milliseconds limit);
// The Content-Length rule of the probe: none unless visible ASCII/tab and an unsigned decimal
// (one leading '+', blanks trimmed) that fits 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// ---- events ------------------------------------------------------------------------------------

// Every event the backend broadcasts (through platform::emit_event).
struct EventSpec {
    std::string_view name;
    std::string_view payload;  // front-end type of the payload
};
std::span<const EventSpec> event_table();

namespace events {
inline constexpr std::string_view MENU_UPDATE_QUOTES = "menu:update-quotes";
inline constexpr std::string_view MENU_IMPORT_HISTORICAL_QUOTES = "menu:import-historical-quotes";
inline constexpr std::string_view MENU_GLOBAL_TRANSACTIONS_HISTORY =
    "menu:global-transactions-history";
inline constexpr std::string_view MENU_SHOW_LOGS = "menu:show-logs";
inline constexpr std::string_view MENU_OPEN_SETTINGS = "menu:open-settings";
inline constexpr std::string_view MENU_IMPORT_QUOTES_CSV = "menu:import-quotes-csv";
inline constexpr std::string_view MENU_IMPORT_TRANSACTIONS_CSV = "menu:import-transactions-csv";
inline constexpr std::string_view MENU_EXPORT_QUOTES_CSV = "menu:export-quotes-csv";
inline constexpr std::string_view MENU_EXPORT_TRANSACTIONS_CSV = "menu:export-transactions-csv";
inline constexpr std::string_view MENU_EXPORT_EXCEL = "menu:export-excel";
inline constexpr std::string_view MENU_PORTFOLIO_RELOAD = "menu:portfolio-reload";
inline constexpr std::string_view MENU_ABOUT = "menu:about";
inline constexpr std::string_view MENU_HELP = "menu:help";
inline constexpr std::string_view MENU_PORTFOLIO_ACTION_ERROR = "menu:portfolio-action-error";
inline constexpr std::string_view MENU_PORTFOLIO_CHANGED = "menu:portfolio-changed";
inline constexpr std::string_view MENU_SERVERS_RELOAD = "menu:servers-reload";
inline constexpr std::string_view PORTFOLIO_DIRTY_CHANGED = "portfolio:dirty-changed";
inline constexpr std::string_view PORTFOLIO_DOCUMENT_CHANGED = "portfolio:document-changed";
inline constexpr std::string_view PORTFOLIO_DATA_CHANGED = "portfolio:data-changed";
inline constexpr std::string_view FILE_ACCESS_BLOCKED = "file-access-blocked";
inline constexpr std::string_view FILE_ACCESS_CLEARED = "file-access-cleared";
inline constexpr std::string_view QUOTES_PROGRESS = "quotes:progress";
inline constexpr std::string_view JS_RUNTIME_PROGRESS = "js-runtime-progress";
inline constexpr std::string_view DRIVE_TRANSFER_PROGRESS = "drive:transfer-progress";

inline constexpr std::array<std::string_view, 24> ALL = {MENU_UPDATE_QUOTES,
                                                         MENU_IMPORT_HISTORICAL_QUOTES,
                                                         MENU_GLOBAL_TRANSACTIONS_HISTORY,
                                                         MENU_SHOW_LOGS,
                                                         MENU_OPEN_SETTINGS,
                                                         MENU_IMPORT_QUOTES_CSV,
                                                         MENU_IMPORT_TRANSACTIONS_CSV,
                                                         MENU_EXPORT_QUOTES_CSV,
                                                         MENU_EXPORT_TRANSACTIONS_CSV,
                                                         MENU_EXPORT_EXCEL,
                                                         MENU_PORTFOLIO_RELOAD,
                                                         MENU_ABOUT,
                                                         MENU_HELP,
                                                         MENU_PORTFOLIO_ACTION_ERROR,
                                                         MENU_PORTFOLIO_CHANGED,
                                                         MENU_SERVERS_RELOAD,
                                                         PORTFOLIO_DIRTY_CHANGED,
                                                         PORTFOLIO_DOCUMENT_CHANGED,
                                                         PORTFOLIO_DATA_CHANGED,
                                                         FILE_ACCESS_BLOCKED,
                                                         FILE_ACCESS_CLEARED,
                                                         QUOTES_PROGRESS,
                                                         JS_RUNTIME_PROGRESS,
                                                         DRIVE_TRANSFER_PROGRESS};
}  // namespace events

// ---- encoding (template definition) -------------------------------------------------------------

namespace detail {
template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_written : std::false_type {};
template <class T>
struct is_written<Written<T>> : std::true_type {};
}  // namespace detail

template <class T>
CommandResult encode_result(const T& value) {
    if constexpr (detail::is_written<T>::value) {
        return value.answer;
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        return value;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return nlohmann::ordered_json(value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
        return nlohmann::ordered_json(value);
    } else if constexpr (detail::is_std_optional<T>::value) {
        if (!value) return nlohmann::ordered_json(nullptr);
        return encode_result(*value);
    } else {
        return Answer::from_text(models::write_record_wire(value));
    }
}

}  // namespace morrowdesk::command_ops
