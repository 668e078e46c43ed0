// The front end's command and event contract, written from the command table and the event
// table: the front end imports it instead of spelling names, keys and answers by hand.

#include <algorithm>
#include <cctype>
#include <set>

#include "command_ops/bodies.hpp"
#include "command_ops/command_ops.hpp"
#include "models/codec.hpp"

namespace morrowdesk::command_ops {

namespace {

constexpr std::array EVENTS{
    EventSpec{events::MENU_UPDATE_QUOTES, "null"},
    EventSpec{events::MENU_IMPORT_HISTORICAL_QUOTES, "null"},
    EventSpec{events::MENU_GLOBAL_TRANSACTIONS_HISTORY, "null"},
    EventSpec{events::MENU_SHOW_LOGS, "null"},
    EventSpec{events::MENU_OPEN_SETTINGS, "null"},
    EventSpec{events::MENU_IMPORT_QUOTES_CSV, "null"},
    EventSpec{events::MENU_IMPORT_TRANSACTIONS_CSV, "null"},
    EventSpec{events::MENU_EXPORT_QUOTES_CSV, "null"},
    EventSpec{events::MENU_EXPORT_TRANSACTIONS_CSV, "null"},
    EventSpec{events::MENU_EXPORT_EXCEL, "null"},
    EventSpec{events::MENU_PORTFOLIO_RELOAD, "null"},
    EventSpec{events::MENU_ABOUT, "AboutMenuPayload"},
    EventSpec{events::MENU_HELP, "HelpMenuPayload"},
    EventSpec{events::MENU_PORTFOLIO_ACTION_ERROR, "PortfolioActionErrorMenuPayload"},
    EventSpec{events::MENU_PORTFOLIO_CHANGED, "null"},
    EventSpec{events::MENU_SERVERS_RELOAD, "null"},
    EventSpec{events::PORTFOLIO_DIRTY_CHANGED, "{ dirty: boolean, }"},
    EventSpec{events::PORTFOLIO_DOCUMENT_CHANGED, "{ path: string, }"},
    EventSpec{events::PORTFOLIO_DATA_CHANGED, "{ revision: number, page: string, }"},
    EventSpec{events::FILE_ACCESS_BLOCKED,
              "{ operation: string, path: string, attempt: number, maxAttempts: number, "
              "nextRetryMs: number, }"},
    EventSpec{events::FILE_ACCESS_CLEARED, "{ operation: string, path: string, }"},
    EventSpec{events::QUOTES_PROGRESS, "QuoteProgressOut"},
    EventSpec{events::JS_RUNTIME_PROGRESS, "JsRuntimeProgressOut"},
    EventSpec{events::DRIVE_TRANSFER_PROGRESS,
              "{ operationId: string, direction: string, phase: string, transferredBytes: number, "
              "totalBytes: number | null, message: string, }"},
};
static_assert(EVENTS.size() == events::ALL.size());

// The records only commands answer with, declared in the contract itself rather than taken from
// the models' declarations: their names and their declarations come from one list.
template <class... T>
struct Declared {
    template <class U>
    static constexpr std::string_view name_of() {
        if constexpr (models::codec::IsEnum<U>)
            return models::EnumDesc<U>::name;
        else
            return models::RecordDesc<U>::name;
    }
    static std::string declarations() { return (models::codec::ts_declaration<T>() + ...); }
    static std::set<std::string, std::less<>> names() { return {std::string(name_of<T>())...}; }
};
using CommandRecords = Declared<
    RepairTarget, models::StartupPortfolioPlan, models::JsRuntimeDownloadPlanComponent,
    models::JsRuntimeDownloadPlan, models::DriveConnectionStatus, models::DriveFileCapabilities,
    models::DriveFile, models::DriveFilePage, models::DriveDownloadedFile, models::DriveManifest,
    models::DriveManagedPortfolioDownload, models::DriveRevisionHead, models::DriveLocalChangeState,
    models::DrivePortfolioLink, models::DriveSyncStatus, models::DriveSyncAnswer>;

// Types declared in this file rather than taken from the record declarations.
const std::set<std::string, std::less<>> LOCAL_TYPES = [] {
    auto names = CommandRecords::names();
    names.insert({"JsonValue", "Array", "Record"});
    return names;
}();

std::string arg_type(const ArgSpec& a) {
    std::string t;
    if (a.type == "text")
        t = "string";
    else if (a.type == "flag")
        t = "boolean";
    else if (a.type == "object")
        t = "{ [key in string]?: JsonValue }";
    else
        t = std::string(a.type);
    if (a.list) t = "Array<" + t + ">";
    if (a.optional) t += " | null";
    return t;
}

// The capitalised names in a type expression: the records it refers to.
void collect_names(std::string_view type, std::set<std::string>& into) {
    for (std::size_t i = 0; i < type.size();) {
        if (std::isupper(static_cast<unsigned char>(type[i])) != 0 &&
            (i == 0 || std::isalnum(static_cast<unsigned char>(type[i - 1])) == 0)) {
            std::size_t end = i;
            while (end < type.size() && std::isalnum(static_cast<unsigned char>(type[end])) != 0)
                ++end;
            std::string name(type.substr(i, end - i));
            if (!LOCAL_TYPES.contains(name)) into.insert(std::move(name));
            i = end;
        } else {
            ++i;
        }
    }
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += "  '" + n + "',\n";
    return out;
}

}  // namespace

std::span<const EventSpec> event_table() { return EVENTS; }

std::string front_end_contract() {
    std::string commands;
    std::set<std::string> records;
    std::vector<std::string> names;
    for (const auto& row : command_table()) {
        names.emplace_back(row.name);
        std::string args;
        for (const auto& a : row.args) {
            const std::string t = arg_type(a);
            collect_names(t, records);
            args += " " + std::string(a.key) + (a.optional ? "?: " : ": ") + t + ",";
        }
        const std::string result = row.result();
        collect_names(result, records);
        commands += "  " + std::string(row.name) + ": { args: {" +
                    (args.empty() ? "" : args + " ") + "}; result: " + result + " };\n";
    }
    std::string events;
    std::vector<std::string> event_names;
    for (const auto& e : EVENTS) {
        event_names.emplace_back(e.name);
        collect_names(e.payload, records);
        events += "  '" + std::string(e.name) + "': " + std::string(e.payload) + ";\n";
    }
    std::string imports;
    for (const auto& r : records) imports += "  " + r + ",\n";

    std::string out =
        "// Generated from the backend's command and event tables "
        "(command_ops::front_end_contract).\n"
        "// Do not edit: rebuild with the gen_ts_commands target.\n"
        "\n"
        "import type {\n" +
        imports +
        "  JsonValue,\n} from '../records/records.generated';\n"
        "\n" +
        CommandRecords::declarations() +
        "\n"
        "/** Every command the backend answers: its argument object and its answer. A failure "
        "rejects with the backend's text. */\n"
        "export interface Commands {\n" +
        commands +
        "}\n"
        "\n"
        "export type CommandName = keyof Commands;\n"
        "export type CommandArgs<K extends CommandName> = Commands[K]['args'];\n"
        "export type CommandResult<K extends CommandName> = Commands[K]['result'];\n"
        "\n"
        "export const COMMAND_NAMES: readonly CommandName[] = [\n" +
        quoted_list(names) +
        "];\n"
        "\n"
        "/** Every event the backend broadcasts, with its payload. */\n"
        "export interface Events {\n" +
        events +
        "}\n"
        "\n"
        "export type EventName = keyof Events;\n"
        "export type EventPayload<K extends EventName> = Events[K];\n"
        "\n"
        "export const EVENT_NAMES: readonly EventName[] = [\n" +
        quoted_list(event_names) + "];\n";
    return out;
}

}  // namespace morrowdesk::command_ops
