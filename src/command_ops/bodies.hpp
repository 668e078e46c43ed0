#pragma once
// Private to command_ops: the rows whose body is more than one operation call.

#include "command_ops/command_ops.hpp"

namespace morrowdesk::command_ops::bodies {

CommandResult health_status();
CommandResult log_info(const std::string& message);
CommandResult log_frontend_error(const std::string& message);
CommandResult open_about();
CommandResult quit_app();
template <std::string (*Text)()>
CommandResult constant_text() {
    return nlohmann::ordered_json(Text());
}

CommandResult get_settings();
CommandResult save_settings(const models::AppSettings& settings);

CommandResult retry_portfolio_flush();
bool retry_portfolio_flush_installed();
CommandResult resolve_document_conflict(const bool& keep_mine);
CommandResult get_portfolio_repair_target(const std::string& file_path);

CommandResult connect_google_drive();
CommandResult disconnect_google_drive();
CommandResult drive_connection_status();
CommandResult list_drive_files(const std::optional<std::string>& page_token);
CommandResult choose_drive_portfolio_destination(const std::string& filename);
CommandResult download_drive_portfolio(const std::string& file_id, const std::string& operation_id,
                                       const std::optional<std::string>& destination_path);
CommandResult open_drive_managed_portfolio(const std::string& manifest_file_id,
                                           const std::string& operation_id,
                                           const bool& replace_linked_local,
                                           const std::optional<std::string>& destination_path);
CommandResult list_drive_portfolio_links();
CommandResult save_and_link_to_google_drive(const std::string& name,
                                            const std::string& operation_id);
CommandResult sync_drive_portfolio(const std::string& operation_id,
                                   const std::optional<std::string>& resolution);

CommandResult get_url_content_length_head(const std::string& url);

}  // namespace morrowdesk::command_ops::bodies
