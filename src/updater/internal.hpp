#pragma once
// The updater's own helpers, shared by the files of this module only.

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
// Runs a program (looked up in PATH) with an argument vector and waits for it, within `limit`.
std::expected<void, std::string> run_and_wait(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit);

}  // namespace morrowdesk::updater
