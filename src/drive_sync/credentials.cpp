// The connected account between runs: its subject in the configuration file, its refresh token
// in the OS credential store (the Secret Service), never in the file or the log.

#include <libsecret/secret.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/base.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"
#include "models/codec.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::drive_sync {

namespace {

constexpr std::string_view CREDENTIALS_KEY = "googleDriveCredentials";
constexpr std::string_view INVALID_RECORD = "Google Drive credentials in app settings are invalid";

// The schema is built once, on the first call, and stays valid for the whole run, as libsecret is
// handed a pointer to it. Value initialization leaves the remaining attribute slots zero, which
// ends the list. The schema name takes part in matching, so changing it would hide entries stored
// earlier.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.morrowdesk.desktop.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Takes over the error: the message is copied before the error is freed, and the caller must not
// use the pointer afterwards. A null error gives "unknown error".
std::string take_error(GError* error) {
    std::string text =
        error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// Each entry is found by the single attribute "target"; the label is only for display. The
// attribute lists passed to libsecret are variadic and must end with a null pointer.
class SecretServiceStore final : public CredentialStore {
public:
    std::expected<void, std::string> write(const std::string& target,
                                           const std::string& secret) override {
        GError* error = nullptr;
        const std::string label = "Morrowdesk " + target;
        // An entry with the same target is updated, so storing a token twice leaves one entry.
        const gboolean ok = secret_password_store_sync(
            credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
            &error, "target", target.c_str(), nullptr);
        if (!ok || error != nullptr)
            return std::unexpected("failed to write credential store entry: " + take_error(error));
        return {};
    }

    std::expected<std::optional<std::string>, std::string> read(
        const std::string& target) override {
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(credential_schema(), nullptr, &error, "target",
                                                   target.c_str(), nullptr);
        if (error != nullptr)
            return std::unexpected("failed to read credential store entry: " + take_error(error));
        // Null without an error means there is no such entry, which is a successful read with an
        // empty result.
        if (value == nullptr) return std::optional<std::string>{};
        std::string out(value);
        secret_password_free(value);
        return std::optional<std::string>(std::move(out));
    }

    std::expected<void, std::string> remove(const std::string& target) override {
        GError* error = nullptr;
        // The return value is not used, because it is also false when nothing matched. Removing an
        // entry that does not exist therefore succeeds.
        secret_password_clear_sync(credential_schema(), nullptr, &error, "target", target.c_str(),
                                   nullptr);
        if (error != nullptr)
            return std::unexpected("failed to delete credential store entry: " + take_error(error));
        return {};
    }
};

// Guards STORE, which credential_store fills on first use and set_credential_store replaces.
std::mutex STORE_MUTEX;
std::shared_ptr<CredentialStore> STORE;

// The record under "googleDriveCredentials" of a root value, by the reading rules.
std::expected<DriveCredentialSettings, std::string> record_of(const nlohmann::json& root) {
    // A root that is not an object, or one without the key, gives an empty record, while a value
    // of the wrong type is an error. A null activeSubject counts as absent, but a null
    // refreshTokens is refused.
    DriveCredentialSettings out;
    if (!root.is_object()) return out;
    const auto it = root.find(CREDENTIALS_KEY);
    if (it == root.end()) return out;
    if (!it->is_object()) return std::unexpected(std::string(INVALID_RECORD));
    if (const auto s = it->find("activeSubject"); s != it->end() && !s->is_null()) {
        if (!s->is_string()) return std::unexpected(std::string(INVALID_RECORD));
        out.active_subject = s->get<std::string>();
    }
    if (const auto m = it->find("refreshTokens"); m != it->end()) {
        if (!m->is_object()) return std::unexpected(std::string(INVALID_RECORD));
        for (const auto& [k, v] : m->items()) {
            if (!v.is_string()) return std::unexpected(std::string(INVALID_RECORD));
            out.refresh_tokens[k] = v.get<std::string>();
        }
    }
    return out;
}

// Builds the whole value anew with both keys present, so "activeSubject" is written as null when
// no account is active. Assigning it replaces everything that stood under the key.
nlohmann::json value_of(const DriveCredentialSettings& record) {
    nlohmann::json tokens = nlohmann::json::object();
    for (const auto& [k, v] : record.refresh_tokens) tokens[k] = v;
    return {{"activeSubject", record.active_subject ? nlohmann::json(*record.active_subject)
                                                    : nlohmann::json(nullptr)},
            {"refreshTokens", std::move(tokens)}};
}

// One read-change-write of the record under the configuration lock.
std::expected<void, std::string> update_record(
    const std::function<void(DriveCredentialSettings&)>& change) {
    MD_ASSIGN_OR_RETURN(auto path, settings_store::config_store_path());
    return settings_store::update_config_json(
        path, [&](nlohmann::json& root) -> std::expected<void, std::string> {
            // The record is read again from the root handed in here, so the change applies to the
            // current state and not to a copy the caller read earlier. An invalid record ends the
            // update before the change runs.
            MD_ASSIGN_OR_RETURN(auto record, record_of(root));
            change(record);
            try {
                root[std::string(CREDENTIALS_KEY)] = value_of(record);
            } catch (const std::exception&) {
                return std::unexpected(std::string("Could not serialize Google Drive credentials"));
            }
            return {};
        });
}

std::expected<DriveCredentialSettings, std::string> read_record() {
    MD_ASSIGN_OR_RETURN(auto path, settings_store::config_store_path());
    return read_drive_credential_settings(path);
}

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

// Creates the Secret Service store on first use. Callers get shared ownership, so a store in use
// stays alive when another one is set meanwhile.
std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(STORE_MUTEX);
    if (!STORE) STORE = secret_service_store();
    return STORE;
}

// Setting null makes the next credential_store call create the Secret Service store again.
void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(STORE_MUTEX);
    STORE = std::move(store);
}

// Turns an account subject of 1 to 255 ASCII bytes into the hex text of its SHA-256. The 32 digest
// bytes become 64 characters, so keys have one length and no special characters, whatever the
// subject holds.
std::expected<std::string, std::string> drive_subject_key(std::string_view subject) {
    const bool ascii = std::all_of(subject.begin(), subject.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 128; });
    if (subject.empty() || subject.size() > 255 || !ascii)
        return std::unexpected(std::string("Google account subject is invalid"));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(subject.data()), subject.size(), digest);
    return encode_hex(std::span<const unsigned char>(digest, sizeof digest));
}

// The entries in the credential store are looked up by this text, so changing the prefix would
// make tokens stored under the old one unreachable.
std::string credential_target_name(std::string_view subject_key) {
    return "app.morrowdesk.desktop/googleDriveRefreshToken/" + std::string(subject_key);
}

std::expected<DriveCredentialSettings, std::string> read_drive_credential_settings(
    const std::filesystem::path& config_path) {
    MD_ASSIGN_OR_RETURN(auto root, settings_store::read_config_json(config_path));
    return record_of(root);
}

std::expected<std::optional<std::string>, std::string> load_active_subject() {
    MD_ASSIGN_OR_RETURN(auto record, read_record());
    return record.active_subject;
}

std::expected<void, std::string> store_active_subject(std::string_view subject) {
    // Called only for its checks; the key is dropped. The configuration holds the active subject
    // itself, while refresh tokens are filed under the hashed key.
    MD_TRY(drive_subject_key(subject));
    return update_record(
        [&](DriveCredentialSettings& r) { r.active_subject = std::string(subject); });
}

std::expected<void, std::string> delete_active_subject() {
    return update_record([](DriveCredentialSettings& r) { r.active_subject.reset(); });
}

// The record is read before the token is written, so an unreadable configuration fails the call
// while the credential store is still untouched.
std::expected<void, std::string> store_refresh_token(std::string_view subject,
                                                     const std::string& token) {
    if (is_blank(token)) return std::unexpected(std::string("Google refresh token is empty"));
    MD_ASSIGN_OR_RETURN(auto key, drive_subject_key(subject));
    MD_ASSIGN_OR_RETURN(auto record, read_record());
    MD_TRY(credential_store()->write(credential_target_name(key), token));
    // A copy left in the configuration must go, because load_refresh_token would write that older
    // token over the new one. Without such a copy the configuration file is not rewritten.
    if (record.refresh_tokens.contains(key))
        return update_record([&](DriveCredentialSettings& r) { r.refresh_tokens.erase(key); });
    return {};
}

// Removes the token from both places. A copy left in the configuration would be moved back into
// the credential store by the next load_refresh_token.
std::expected<void, std::string> delete_refresh_token(std::string_view subject) {
    MD_ASSIGN_OR_RETURN(auto key, drive_subject_key(subject));
    MD_TRY(credential_store()->remove(credential_target_name(key)));
    return update_record([&](DriveCredentialSettings& r) { r.refresh_tokens.erase(key); });
}

// Before looking up the token it moves the tokens of all accounts still in the configuration file
// into the credential store, not just the one asked for. A token that cannot be moved stays where
// it is and can still be returned.
std::expected<std::optional<std::string>, std::string> load_refresh_token(
    std::string_view subject) {
    MD_ASSIGN_OR_RETURN(auto key, drive_subject_key(subject));
    MD_ASSIGN_OR_RETURN(auto record, read_record());
    const auto store = credential_store();
    std::vector<std::string> moved, unmoved;
    if (!record.refresh_tokens.empty()) {
        for (const auto& [legacy_key, token] : record.refresh_tokens) {
            if (auto ok = store->write(credential_target_name(legacy_key), token); ok) {
                moved.push_back(legacy_key);
            } else {
                unmoved.push_back(legacy_key);
                logging::warn(LOG_TARGET,
                              "could not move a legacy Google refresh token into the credential "
                              "store; it stays in the configuration file until the next try: {}",
                              ok.error());
            }
        }
        if (!moved.empty()) {
            // Only keys whose write succeeded are erased, so a token always remains in at least
            // one place. If this update fails, the call fails too, and the next load repeats the
            // move with the same tokens.
            auto ok = update_record([&](DriveCredentialSettings& r) {
                for (const auto& k : moved) r.refresh_tokens.erase(k);
            });
            if (!ok) return std::unexpected(ok.error());
        }
    }
    auto stored = store->read(credential_target_name(key));
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return stored;
    // The store had no entry, but the token may be one that could not be moved just now. The
    // unmoved keys come from this same record, so at() finds the key.
    if (std::find(unmoved.begin(), unmoved.end(), key) != unmoved.end())
        return std::optional(record.refresh_tokens.at(key));
    // No token in either place is a normal result and not an error.
    return std::optional<std::string>{};
}

}  // namespace morrowdesk::drive_sync
