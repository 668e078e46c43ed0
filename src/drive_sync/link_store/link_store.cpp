// The link store "drive-links-v1.json": its file form, the rules a link must keep, the local
// path comparison and the lock-taking read-modify-write operations.

#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "base/base.hpp"
#include "drive_sync/answer_codec.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"
#include "models/codec.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::models {

using drive_sync::link_store::DriveLinkMetadataStore;

MD_RECORD(DriveLinkMetadataStore, "", req("schemaVersion", &R::schema_version),
          req("links", &R::links));

}  // namespace morrowdesk::models

namespace morrowdesk::drive_sync::link_store {

namespace fs = std::filesystem;

namespace {

using State = DriveLocalChangeState;

// The mutex plus the mark an abnormally ended operation leaves behind.
std::mutex DRIVE_LINK_STORE_LOCK;
bool DRIVE_LINK_STORE_POISONED = false;  // guarded by DRIVE_LINK_STORE_LOCK

// A mutex of its own, because run_baseline_test is reached while the store lock is held; taking
// that non-recursive lock again would deadlock.
std::mutex BASELINE_TEST_MUTEX;
BaselineTest BASELINE_TEST_OVERRIDE;

std::expected<bool, std::string> run_baseline_test(const fs::path& path, std::uint64_t size,
                                                   std::string_view sha) {
    BaselineTest test;
    {
        // The override is copied under the lock and called after its release, so a slow test does
        // not block the setter and a test may itself replace the override.
        std::lock_guard lock(BASELINE_TEST_MUTEX);
        test = BASELINE_TEST_OVERRIDE;
    }
    if (test) return test(path, size, sha);
    return local_portfolio_matches_baseline(path, size, sha);
}

// Runs `body` under the store lock; an exception ends it abnormally and poisons the lock.
template <class F>
auto locked(F&& body) -> decltype(body()) {
    // The mutex is not recursive: a body must not call another operation that goes through
    // `locked`, such as save_drive_link, or the thread waits for itself. Bodies use the plain
    // read, upsert, recover and remove functions instead.
    std::lock_guard lock(DRIVE_LINK_STORE_LOCK);
    if (DRIVE_LINK_STORE_POISONED) return std::unexpected(std::string(LOCK_POISONED));
    try {
        return body();
    } catch (const std::exception& e) {
        // Only an exception poisons the store. An error that the body returns as a value passes
        // through and leaves later operations usable, whereas after poisoning they get
        // LOCK_POISONED until the mark is cleared.
        DRIVE_LINK_STORE_POISONED = true;
        return std::unexpected(std::string("Drive link metadata operation failed: ") + e.what());
    }
}

// Unicode white space at either end (the blank test of the link rules).
bool is_unicode_blank(std::string_view s) {
    // Answers true when the whole text consists of white space, and so for the empty text as well;
    // a single other character makes it false wherever it stands.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
            ++i;
            continue;
        }
        auto rest = s.substr(i);
        auto starts = [&](std::string_view p) { return rest.starts_with(p); };
        // U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
        if (starts("\xc2\x85") || starts("\xc2\xa0")) {
            i += 2;
            continue;
        }
        if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
            starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80")) {
            i += 3;
            continue;
        }
        // U+2000 to U+200A are encoded as e2 80 80 to e2 80 8a, so the range test on the third
        // byte covers the block. The size test must come first to keep the indexing inside the
        // view.
        if (rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80' &&
            static_cast<unsigned char>(rest[2]) >= 0x80 &&
            static_cast<unsigned char>(rest[2]) <= 0x8a) {
            i += 3;
            continue;
        }
        // Any byte sequence not recognised above counts as content, malformed UTF-8 included.
        return false;
    }
    return true;
}

// The limit counts bytes, not characters: 4096 pass, 4097 fail, and so does blank text.
bool valid_text(std::string_view s) { return s.size() <= 4096 && !is_unicode_blank(s); }

// Upper-case digits are refused, which fits sha256_hex writing lower case; a digest then has one
// spelling and can be compared as text.
bool is_lower_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Components of a path: "/" separates (the only separator on Linux), empty and "." parts do
// not count, ".." is an ordinary part; a leading "/" is kept as its own part.
std::vector<std::string_view> path_components(std::string_view p) {
    // "/a//./b/" gives "/", "a" and "b". The parts are views into `p`, so the text behind it has
    // to outlive the result.
    std::vector<std::string_view> out;
    if (p.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    // At the end `j` becomes p.size() and `i` moves one past it, which stops the loop. The last
    // part is therefore taken whether or not a slash follows it.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        auto part = p.substr(i, j - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = j + 1;
    }
    return out;
}

// Resolves symbolic links and "..", which needs the path to exist. A missing file or an unreadable
// folder gives nullopt instead of an exception.
std::optional<std::string> canonical_form(std::string_view p) {
    std::error_code ec;
    auto c = fs::canonical(fs::path(std::string(p)), ec);
    if (ec) return std::nullopt;
    return c.string();
}

// Compares spelling without touching the disk: "/a//b" equals "/a/b", but "/a/../b" does not equal
// "/b" because ".." is kept as a part.
bool lexically_same(std::string_view a, std::string_view b) {
    return path_components(a) == path_components(b);
}

std::expected<void, std::string> write_store(const fs::path& file,
                                             const DriveLinkMetadataStore& s) {
    return write_drive_metadata_text(file, models::write_record_indented(s));
}

// gmtime_r fills the local `tm`, so threads do not share a static buffer. The stamp has no colons
// or spaces and serves as part of a file name.
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Moves a damaged store aside so the next write starts a fresh one; the file is kept for the
// user (it may still hold links worth recovering by hand).
void set_damaged_store_aside(const fs::path& file, const std::string& error) {
    fs::path aside = file;
    aside += ".damaged-" + utc_stamp();
    // Two stores damaged within the same second would get the same name, so "-1", "-2" and so on
    // up to "-99" are tried while the name is taken.
    for (int n = 1; fs::exists(aside) && n < 100; ++n) {
        aside = file;
        aside += ".damaged-" + utc_stamp() + "-" + std::to_string(n);
    }
    std::error_code ec;
    fs::rename(file, aside, ec);
    // A failed rename is logged rather than returned, since the caller lets the portfolio open in
    // either case.
    if (ec) {
        logging::error(ACCESS_LOG_TARGET,
                       "Drive link metadata is damaged ({}) and could not be set aside: {}; "
                       "opening the portfolio without its Drive link",
                       error, ec.message());
        return;
    }
    logging::error(ACCESS_LOG_TARGET,
                   "Drive link metadata is damaged ({}); kept aside as '{}', the Drive links "
                   "start empty",
                   error, aside.string());
}

}  // namespace

std::expected<fs::path, std::string> drive_link_store_path() {
    auto folders = platform::resolve_folders();
    if (folders.config_dir.empty())
        return std::unexpected("failed to resolve app data directory: no configuration folder");
    return folders.config_dir / DRIVE_LINK_STORE_FILE_NAME;
}

// The cheap comparison of spelling comes first, so two equal paths match even when the file no
// longer exists. Otherwise both must resolve: a link to the file and the file itself then compare
// equal, and a path that cannot be resolved counts as different.
bool same_local_path(std::string_view a, std::string_view b) {
    if (lexically_same(a, b)) return true;
    auto ca = canonical_form(a);
    if (!ca) return false;
    auto cb = canonical_form(b);
    if (!cb) return false;
    return lexically_same(*ca, *cb);
}

// The checks run in a fixed order and the first failure is the one reported.
std::expected<void, std::string> validate_drive_link(const DrivePortfolioLink& l) {
    const auto& sub = l.account_sub;
    bool sub_ok = !sub.empty() && sub.size() <= 255;
    for (char c : sub) sub_ok = sub_ok && static_cast<unsigned char>(c) < 128;
    if (!sub_ok) return std::unexpected("Drive link account subject is invalid");
    // Pairs the name used in the message with a pointer to the member, so the texts are not
    // copied; the pointers stay valid as long as `l` does.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"portfolioId", &l.portfolio_id},
        {"manifestFileId", &l.manifest_file_id},
        {"displayName", &l.display_name},
        {"localWorkingCopyPath", &l.local_working_copy_path},
        {"baselineSnapshotId", &l.baseline_snapshot_id},
        {"manifestVersion", &l.manifest_version},
    };
    for (const auto& [key, value] : texts)
        if (!valid_text(*value))
            return std::unexpected("Drive link " + std::string(key) + " is invalid");
    if (l.base_revision == 0 || l.baseline_size == 0)
        return std::unexpected("Drive link baseline revision and size must be greater than zero");
    // An absent folder id is allowed; one that is present must not be blank.
    if (l.snapshot_folder_id && is_unicode_blank(*l.snapshot_folder_id))
        return std::unexpected("Drive link snapshot folder ID is invalid");
    if (!is_lower_hex64(l.baseline_sha256))
        return std::unexpected("Drive link baseline SHA-256 is invalid");
    return {};
}

std::expected<void, std::string> validate_drive_links(
    const std::vector<DrivePortfolioLink>& links) {
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& l : links) {
        if (auto r = validate_drive_link(l); !r) return r;
        // emplace reports false in `.second` when the pair is already in the set. The portfolio id
        // alone may repeat, as two accounts can both link the same portfolio.
        if (!pairs.emplace(l.account_sub, l.portfolio_id).second)
            return std::unexpected(
                "Drive link metadata contains duplicate account/portfolio identity");
    }
    return {};
}

bool existing_drive_link_has_local_copy(const std::vector<DrivePortfolioLink>& links,
                                        std::string_view account_sub,
                                        std::string_view portfolio_id) {
    for (const auto& l : links) {
        if (l.account_sub != account_sub || l.portfolio_id != portfolio_id) continue;
        std::error_code ec;
        // The error_code overload keeps a missing file or an inaccessible folder from throwing;
        // such a link counts as having no local copy, and the search goes on.
        if (fs::is_regular_file(fs::path(l.local_working_copy_path), ec) && !ec) return true;
    }
    return false;
}

// Takes no lock itself. Every link is validated before the store is returned, so callers can rely
// on the link rules, and one invalid link makes the whole read fail.
std::expected<DriveLinkMetadataStore, std::string> read_drive_link_store(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A file that does not exist is the normal state before the first link is saved and reads
        // as an empty store. If existence itself cannot be determined, that is an error, or else a
        // later write could replace links that are merely out of reach.
        if (!fs::exists(file, ec) && !ec) return DriveLinkMetadataStore{};
        return std::unexpected("failed to read Drive link metadata: " +
                               (ec ? ec.message() : os_error_text(errno)));
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return std::unexpected("failed to read Drive link metadata: " + os_error_text(errno));
    const std::string text = buffer.str();
    if (!models::is_valid_utf8(text))
        return std::unexpected(
            "failed to read Drive link metadata: stream did not contain valid UTF-8");
    auto store = models::parse_record_text<DriveLinkMetadataStore>(text);
    if (!store) return std::unexpected("invalid Drive link metadata: " + store.error());
    // The version is taken from the parsed record, so this message appears only for files that
    // still have the shape of this record; others fail one step earlier.
    if (store->schema_version != 1)
        return std::unexpected("unsupported Drive link metadata schema: " +
                               std::to_string(store->schema_version));
    MD_TRY(validate_drive_links(store->links));
    return std::move(*store);
}

// Writes the store as given, without the link rules. Since reading enforces them, a store that
// breaks them could be written here but not read back.
std::expected<void, std::string> write_drive_link_store(const fs::path& file,
                                                        const DriveLinkMetadataStore& store) {
    return write_store(file, store);
}

// Keeps one link per account and portfolio and one per local file. With (A, P1, /x) and (A, P2,
// /y) stored, saving (A, P2, /x) drops the first, whose file is taken over, and replaces the
// second, which leaves one link.
std::expected<void, std::string> upsert_drive_link(const fs::path& file, DrivePortfolioLink link) {
    if (auto r = validate_drive_link(link); !r) return r;
    MD_ASSIGN_OR_RETURN(auto store, read_drive_link_store(file));
    auto& links = store.links;
    // The link with the same identity is spared here so that it is replaced where it stands and
    // the order of the list is kept.
    std::erase_if(links, [&](const DrivePortfolioLink& l) {
        bool same_pair = l.account_sub == link.account_sub && l.portfolio_id == link.portfolio_id;
        return !same_pair &&
               same_local_path(l.local_working_copy_path, link.local_working_copy_path);
    });
    // The search has to follow erase_if, which moves elements and invalidates iterators.
    auto it = std::find_if(links.begin(), links.end(), [&](const DrivePortfolioLink& l) {
        return l.account_sub == link.account_sub && l.portfolio_id == link.portfolio_id;
    });
    if (it != links.end())
        *it = std::move(link);
    else
        links.push_back(std::move(link));
    // Checking the complete list before the write means that a refused update leaves the file as
    // it was.
    if (auto r = validate_drive_links(links); !r) return r;
    return write_store(file, store);
}

// Changes links in one direction only, from Clean to PendingUpload, and saves the file when at
// least one changed. Callers in this file hold the store lock around it, because it reads,
// modifies and writes.
std::expected<DriveLinkMetadataStore, std::string> recover_drive_link_store(
    const fs::path& file, const std::optional<std::string>& active_path) {
    auto store = read_drive_link_store(file);
    if (!store) return store;
    bool changed = false;
    for (auto& l : store->links) {
        if (l.local_change_state != State::Clean) continue;
        bool mark = false;
        // The portfolio about to be opened is marked without comparing its content to the
        // baseline; the other clean links are compared.
        if (active_path && same_local_path(*active_path, l.local_working_copy_path)) {
            mark = true;
        } else {
            auto same =
                run_baseline_test(l.local_working_copy_path, l.baseline_size, l.baseline_sha256);
            // `!same` means the comparison itself failed, `!*same` that the content differs. Both
            // count as changed, so a copy that could not be checked is not left marked as clean.
            mark = !same || !*same;
        }
        if (mark) {
            l.local_change_state = State::PendingUpload;
            changed = true;
        }
    }
    if (changed) {
        MD_TRY(write_store(file, *store));
    }
    return store;
}

std::expected<void, std::string> remove_drive_links_at_path(const fs::path& file,
                                                            std::string_view local_path) {
    MD_ASSIGN_OR_RETURN(auto store, read_drive_link_store(file));
    const auto before = store.links.size();
    std::erase_if(store.links, [&](const DrivePortfolioLink& l) {
        return same_local_path(l.local_working_copy_path, local_path);
    });
    // When no link was removed the file is left untouched, so a path without a link does not
    // create a store that was not there.
    if (store.links.size() == before) return {};
    return write_store(file, store);
}

std::expected<void, std::string> save_drive_link(DrivePortfolioLink link) {
    MD_ASSIGN_OR_RETURN(auto file, drive_link_store_path());
    // The whole read, change and write runs under the lock; with separate locking, two concurrent
    // saves could each start from the same old list and one link would be lost.
    return locked([&]() -> std::expected<void, std::string> {
        return upsert_drive_link(file, std::move(link));
    });
}

// Not a pure read: it first marks clean links whose files no longer match their baseline and may
// write the store, which is why it needs the lock. Without an active path, every clean link goes
// through the baseline test.
std::expected<std::vector<DrivePortfolioLink>, std::string> load_drive_links() {
    MD_ASSIGN_OR_RETURN(auto file, drive_link_store_path());
    return locked([&]() -> std::expected<std::vector<DrivePortfolioLink>, std::string> {
        MD_ASSIGN_OR_RETURN(auto store, recover_drive_link_store(file, std::nullopt));
        return std::move(store.links);
    });
}

std::expected<void, std::string> prepare_drive_link_for_activation(const std::string& path) {
    auto file = drive_link_store_path();
    if (!file) return std::unexpected(file.error());
    return locked([&]() -> std::expected<void, std::string> {
        // A file that cannot be read or understood must not keep every portfolio closed; a
        // failed write of the marks is no damage and still stops the activation.
        if (auto current = read_drive_link_store(*file); !current) {
            // Returning success lets the activation continue with no links. A file that is simply
            // missing does not come here, since it reads as an empty store.
            set_damaged_store_aside(*file, current.error());
            return {};
        }
        // Reads the file a second time; the lock held since the first read keeps other operations
        // in this process from changing it in between.
        MD_TRY(recover_drive_link_store(*file, path));
        return {};
    });
}

std::expected<void, std::string> remove_drive_links_for_local_path(const std::string& path) {
    MD_ASSIGN_OR_RETURN(auto file, drive_link_store_path());
    return locked([&]() -> std::expected<void, std::string> {
        return remove_drive_links_at_path(file, path);
    });
}

std::expected<void, std::string> mark_drive_link_pending_upload(const std::string& path) {
    MD_ASSIGN_OR_RETURN(auto file, drive_link_store_path());
    return locked([&]() -> std::expected<void, std::string> {
        MD_ASSIGN_OR_RETURN(auto store, read_drive_link_store(file));
        // Resolved once before the loop, since same_local_path would resolve `path` again for each
        // link. If it cannot be resolved, only links spelled the same way can match.
        const auto canonical = canonical_form(path);
        bool changed = false;
        for (auto& l : store.links) {
            // Links already pending are skipped, so repeated calls for the same portfolio neither
            // log nor write again.
            if (l.local_change_state != State::Clean) continue;
            bool same = lexically_same(l.local_working_copy_path, path);
            if (!same && canonical) {
                auto other = canonical_form(l.local_working_copy_path);
                same = other && lexically_same(*other, *canonical);
            }
            if (same) {
                l.local_change_state = State::PendingUpload;
                changed = true;
            }
        }
        if (!changed) return {};
        logging::info(LOG_TARGET,
                      "drive_sync: portfolio changed since the last sync, marking '{}' as pending "
                      "upload",
                      path);
        return write_store(file, store);
    });
}

std::string links_json_text(const std::vector<DrivePortfolioLink>& links) {
    return models::write_record(links);
}

// An empty BaselineTest restores the real comparison, because run_baseline_test uses the override
// only when it holds a function.
void set_baseline_test_for_testing(BaselineTest test) {
    std::lock_guard lock(BASELINE_TEST_MUTEX);
    BASELINE_TEST_OVERRIDE = std::move(test);
}

// Takes the mutex directly rather than through `locked`, which would refuse to run while the mark
// is set.
void clear_lock_poison_for_testing() {
    std::lock_guard lock(DRIVE_LINK_STORE_LOCK);
    DRIVE_LINK_STORE_POISONED = false;
}

}  // namespace morrowdesk::drive_sync::link_store
