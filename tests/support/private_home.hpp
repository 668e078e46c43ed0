#pragma once
// Environment variables changed for one scope, and a private home: HOME and the XDG folders
// pointed at a temporary folder, every variable put back as it was at scope end.
//
//   morrowdesk::test::PrivateHome home;             // HOME=<tmp>, XDG_CONFIG_HOME=<tmp>/config,
//   ... auto cfg = morrowdesk::test::PrivateHome::config_only();  // only XDG_CONFIG_HOME=<tmp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace morrowdesk::test {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv() { restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    ScopedEnv& set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    ScopedEnv& unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
        return *this;
    }
    // Puts every changed variable back now (also done at scope end).
    void restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
        saved_.clear();
    }

private:
    void remember(const std::string& name) {
        for (const auto& s : saved_)
            if (s.first == name) return;
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class PrivateHome {
public:
    // HOME at the folder, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_STATE_HOME in its config/,
    // data/ and state/ subfolders.
    PrivateHome() {
        env_.set("HOME", root().string())
            .set("XDG_CONFIG_HOME", (root() / "config").string())
            .set("XDG_DATA_HOME", (root() / "data").string())
            .set("XDG_STATE_HOME", (root() / "state").string());
    }
    // Only XDG_CONFIG_HOME, at the folder itself.
    struct ConfigOnly {};
    explicit PrivateHome(ConfigOnly) { env_.set("XDG_CONFIG_HOME", root().string()); }

    const std::filesystem::path& root() const { return dir_.path(); }
    ScopedEnv& env() { return env_; }

private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace morrowdesk::test
