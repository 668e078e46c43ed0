// A later interactive launch hands its working folder and arguments to this instance; only the
// portfolio it names counts.

#include "lib/host_internal.hpp"
#include "logging/logging.hpp"
#include "models/json_error.hpp"

namespace morrowdesk::lib {

void handle_second_launch(const platform::HandOver& hand_over, db_store::AppHandle& app,
                          const portfolio_ops::DocumentEdges& edges) {
    logging::info(TARGET, "Application already running; exiting secondary instance");
    // Pieces arrive as raw bytes: invalid UTF-8 becomes U+FFFD before anything reads them.
    std::vector<std::string> args;
    args.reserve(hand_over.args.size());
    for (const auto& a : hand_over.args) args.push_back(models::to_valid_utf8(a));
    const std::string working_dir = models::to_valid_utf8(hand_over.working_dir);

    auto selection = cli_ops::second_launch_selection(args, working_dir);
    if (!selection) {
        logging::error(TARGET, "failed to parse single-instance launch arguments: {}",
                       selection.error());
        return;
    }
    if (!*selection) return;
    const auto& [file, base_dir] = **selection;
    auto path = cli_ops::apply_cli_file_selection_with_base_dir(file, base_dir,
                                                                &cli_ops::record_recent_portfolio);
    if (!path) {
        logging::error(TARGET, "failed to apply single-instance portfolio selection '{}': {}", file,
                       path.error());
        return;
    }
    const std::string resolved = path->string();
    if (auto opened = cli_ops::handle_runtime_portfolio_open_request(app, edges, resolved);
        !opened) {
        logging::error(TARGET, "failed to handle single-instance portfolio open request '{}': {}",
                       resolved, opened.error());
    }
}

}  // namespace morrowdesk::lib
