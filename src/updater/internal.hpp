#pragma once
// The updater's own helpers, shared by the files of this module only.

#include "base/base.hpp"
#include "updater/updater.hpp"

namespace morrowdesk::updater {

inline constexpr std::string_view TARGET = "updater";

// https anywhere; plain http only to this machine.
bool url_allowed(std::string_view url);
std::optional<PendingUpdate> pending_update(std::uint64_t rid);
void forget_update(std::uint64_t rid);

// Unpacks the `usr/` tree of a Debian package into `target` (a fresh folder), refusing paths
// that would leave it.
std::expected<void, std::string> unpack_deb_usr_tree(const std::filesystem::path& package,
                                                     const std::filesystem::path& target);
// Opens the folder `rel` below the open folder `root` one name at a time, creating what is
// missing and following no link on the way: a link placed earlier (by the package or an older
// install) can never carry a later file elsewhere. `name` is the entry the error texts name.
std::expected<base::UniqueFd, std::string> open_folder_beneath(int root,
                                                               const std::filesystem::path& rel,
                                                               const std::string& name);
// Runs a program (looked up in PATH) with an argument vector and waits for it, within `limit`.
std::expected<void, std::string> run_and_wait(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit);

}  // namespace morrowdesk::updater
