// The in-memory Drive behind FakeDrive; answers in the shapes the Drive v3 API uses.

#include "support/fake_drive.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace morrowdesk::test {

namespace {

// Decodes form-style text: "a%20b+c" becomes "a b c". A percent sign with fewer than two
// characters after it is kept as it stands.
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+')
            out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else
            out += s[i];
    }
    return out;
}

// Splits on the raw separators first and decodes afterwards, so an encoded "%26" inside a value
// does not split it. "a=1&b" gives a as "1" and b as empty; a repeated name keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto part = q.substr(0, amp);
        auto eq = part.find('=');
        out[url_decode(part.substr(0, eq))] =
            eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

// Hashes by length, so content with zero bytes is covered in full. Each byte gives its high half,
// then its low half, which makes 64 lowercase digits.
std::string sha256_hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += HEX[d[i] >> 4];
        out += HEX[d[i] & 15];
    }
    return out;
}

FakeResponse json_response(int status, const nlohmann::ordered_json& body) {
    return FakeResponse{
        .status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

FakeResponse error_response(int status, const std::string& message) {
    return json_response(status, {{"error", {{"code", status}, {"message", message}}}});
}

// The names inside "files(...)" or a plain "a,b,c" field list; empty: everything.
std::vector<std::string> field_names(const std::string& fields) {
    // For "nextPageToken,files(id,capabilities(canDownload))" only the part within the outer files
    // parentheses is kept, which yields "id" and "capabilities(canDownload)". Names outside it are
    // dropped, and list() sets the page token without asking for them.
    std::string inner = fields;
    if (auto p = fields.find("files("); p != std::string::npos)
        inner = fields.substr(p + 6, fields.rfind(')') - p - 6);
    std::vector<std::string> out;
    // Commas count as separators only at depth zero, so a nested selection stays attached to its
    // name.
    int depth = 0;
    std::string cur;
    for (char c : inner) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else
            cur += c;
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

// The server's handler captures this object, so each request it passes on ends up in handle() and
// works on the same maps the test edits.
FakeDrive::FakeDrive(std::string token)
    : token_(std::move(token)), server_([this](const FakeRequest& r) { return handle(r); }) {}

// Adds a file or replaces the one with the same id, which then keeps its place in the listing.
// Each id in order_ must also be a key of files_, because list() looks it up with at(), which
// throws on a missing key.
std::string FakeDrive::add(FakeDriveFile file) {
    std::lock_guard lock(mutex_);
    if (file.id.empty()) file.id = "file" + std::to_string(next_id_++);
    // Copied before the file is moved away below.
    const std::string id = file.id;
    if (!files_.contains(id)) order_.push_back(id);
    files_[id] = std::move(file);
    return id;
}

// Returns a copy taken under the lock, so the caller can inspect it while further requests change
// the original.
std::optional<FakeDriveFile> FakeDrive::file(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

// The change runs with the lock held, so no request sees it half done. An unknown id throws from
// at().
void FakeDrive::update(const std::string& id, const std::function<void(FakeDriveFile&)>& change) {
    std::lock_guard lock(mutex_);
    change(files_.at(id));
}

// Both containers are cleared together to keep the listing order valid; an unknown id changes
// nothing.
void FakeDrive::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    files_.erase(id);
    std::erase(order_, id);
}

void FakeDrive::set_page_size(std::size_t n) {
    std::lock_guard lock(mutex_);
    page_size_ = n;
}

// Queues one answer for one request. The prefix is compared with the path without its query, and
// entries are tried in the order they were added.
void FakeDrive::fail_next(std::string path_prefix, FakeResponse response) {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(std::move(path_prefix), std::move(response));
}

// Builds the full record first and then cuts it down to the requested fields. It takes no lock
// itself, as do list(), generate_ids() and upload_chunk(): handle() already holds it when it calls
// them.
FakeResponse FakeDrive::metadata(const FakeDriveFile& f, const std::string& fields) const {
    nlohmann::ordered_json all = {
        {"kind", "drive#file"},
        {"id", f.id},
        {"name", f.name},
        {"mimeType", f.mime_type},
        {"size", f.size_override.value_or(std::to_string(f.content.size()))},
        {"createdTime", f.created_time},
        {"modifiedTime", f.modified_time},
        {"version", std::to_string(f.version)},
        {"sha256Checksum", f.sha256_override.value_or(sha256_hex(f.content))},
        {"parents", f.parents},
        {"trashed", f.trashed},
        {"capabilities", {{"canDownload", f.can_download}}}};
    // A folder has no content, so neither a size nor a checksum is reported.
    if (f.mime_type == "application/vnd.google-apps.folder") {
        all.erase("size");
        all.erase("sha256Checksum");
    }
    if (f.drive_id) all["driveId"] = *f.drive_id;
    if (f.shared_with_me) all["sharedWithMeTime"] = *f.shared_with_me;
    if (f.original_filename) all["originalFilename"] = *f.original_filename;
    if (fields.empty()) return json_response(200, all);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // A nested selection is cut to its outer name, so "capabilities(canDownload)" returns the
    // whole capabilities object. A requested name the file lacks, such as driveId on a file
    // without one, is left out rather than sent as null.
    for (auto name : field_names(fields)) {
        if (auto p = name.find('('); p != std::string::npos) name = name.substr(0, p);
        if (all.contains(name)) out[name] = all[name];
    }
    return json_response(200, out);
}

// Searches the query text for a few known conditions instead of parsing it. In "'root' in parents
// and trashed = false" the closing quote is at index 5, so the parent is the four characters from
// index 1. The parent condition is recognized only at the start of the text; the others may stand
// anywhere.
FakeResponse FakeDrive::list(const std::map<std::string, std::string>& query) {
    std::optional<std::string> parent;
    const std::string q = query.contains("q") ? query.at("q") : "";
    if (auto p = q.find("' in parents"); p != std::string::npos && q.starts_with("'"))
        parent = q.substr(1, p - 1);
    // The pointers refer into files_, which stays unchanged until the page is built.
    std::vector<const FakeDriveFile*> matching;
    for (const auto& id : order_) {
        const auto& f = files_.at(id);
        if (f.trashed && q.find("trashed = false") != std::string::npos) continue;
        if (parent && std::find(f.parents.begin(), f.parents.end(), *parent) == f.parents.end())
            continue;
        // The offset 8 is the length of the text before the value, and the value runs to the next
        // quote. For "name = 'Docs'" that is index 8 up to 12. The match is exact, as it is for
        // the type below with its offset of 12.
        if (auto n = q.find("name = '");
            n != std::string::npos && q.substr(n + 8, q.find('\'', n + 8) - n - 8) != f.name)
            continue;
        if (auto m = q.find("mimeType = '");
            m != std::string::npos &&
            q.substr(m + 12, q.find('\'', m + 12) - m - 12) != f.mime_type)
            continue;
        matching.push_back(&f);
    }
    std::size_t start = 0;
    // The token is "page-" plus an index into the filtered list, so five characters are skipped.
    // With five matches and a page size of two, the starts are 0, 2 and 4, and the last page
    // carries no token. The list is filtered anew for each page, so files added or removed in
    // between shift the index.
    if (query.contains("pageToken")) start = std::stoul(query.at("pageToken").substr(5));
    const std::string fields = query.contains("fields") ? query.at("fields") : "";
    nlohmann::ordered_json page = {{"kind", "drive#fileList"}, {"incompleteSearch", false}};
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    // metadata() returns a finished response, so its body is parsed back to place the record in
    // the page.
    for (std::size_t i = start; i < matching.size() && i < start + page_size_; ++i)
        entries.push_back(nlohmann::ordered_json::parse(metadata(*matching[i], fields).body));
    if (start + page_size_ < matching.size())
        page["nextPageToken"] = "page-" + std::to_string(start + page_size_);
    page["files"] = entries;
    return json_response(200, page);
}

void FakeDrive::set_before_request(std::function<void(const FakeRequest&)> hook) {
    std::lock_guard lock(mutex_);
    before_request_ = std::move(hook);
}

// Requests that still carry the former token are answered with 401 from here on.
void FakeDrive::set_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

// Answers one request in a fixed order: the hook, queued failures, the token check, then the
// routes. Failures come before the token check, so a queued answer is served whatever credentials
// were sent.
FakeResponse FakeDrive::handle(const FakeRequest& r) {
    std::function<void(const FakeRequest&)> hook;
    {
        // The hook is copied under the lock and called after its release, so it can use the
        // locking methods, for example to change a file just before the request is answered.
        std::lock_guard lock(mutex_);
        hook = before_request_;
    }
    if (hook) hook(r);
    std::lock_guard lock(mutex_);
    const auto qpos = r.target.find('?');
    const std::string path = r.target.substr(0, qpos);
    const auto query =
        parse_query(qpos == std::string::npos ? "" : std::string_view(r.target).substr(qpos + 1));
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (path.starts_with(it->first)) {
            auto response = std::move(it->second);
            // Erasing invalidates the iterator, so the response is moved out first and the loop is
            // left at once.
            failures_.erase(it);
            return response;
        }
    }
    for (auto it = matched_failures_.begin(); it != matched_failures_.end(); ++it) {
        if (it->first(r)) {
            auto response = std::move(it->second);
            matched_failures_.erase(it);
            return response;
        }
    }
    if (r.header("authorization") != "Bearer " + token_)
        return error_response(401, "Invalid Credentials");
    // Must come before the route for single files, which would take "generateIds" for a file id
    // and answer 404.
    if (path == "/drive/v3/files/generateIds" && r.method == "GET") return generate_ids(query);
    // A content-range header marks a chunked upload. It has to be caught before the plain PUT
    // route below, which would store a single chunk as the complete file.
    if (path == "/upload/drive/v3/files" && r.method == "PUT" && query.contains("upload_id") &&
        !r.header("content-range").empty())
        return upload_chunk(query.at("upload_id"), r, query);

    constexpr std::string_view FILES = "/drive/v3/files";
    constexpr std::string_view UPLOAD = "/upload/drive/v3/files";
    if (path == FILES && r.method == "GET") return list(query);
    if (path == FILES && r.method == "POST") {  // create (folders and metadata-only files)
        auto body = nlohmann::json::parse(r.body.empty() ? "{}" : r.body);
        FakeDriveFile f;
        // The default is built even when the body names an id, so the counter advances either way.
        f.id = body.value("id", "file" + std::to_string(next_id_++));
        // A repeated create with the same id gets a conflict and leaves the stored file untouched.
        if (files_.contains(f.id))
            return error_response(409, "A file already exists with the provided ID.");
        f.name = body.value("name", "Untitled");
        f.mime_type = body.value("mimeType", f.mime_type);
        if (body.contains("parents")) f.parents = body["parents"].get<std::vector<std::string>>();
        order_.push_back(f.id);
        files_[f.id] = f;
        return metadata(f,
                        query.contains("fields") ? query.at("fields") : "id,name,mimeType,parents");
    }
    if (path.starts_with(std::string(FILES) + "/")) {
        const std::string id = url_decode(path.substr(FILES.size() + 1));
        auto it = files_.find(id);
        if (it == files_.end()) return error_response(404, "File not found: " + id + ".");
        auto& f = it->second;
        if (r.method == "GET") {
            // The same address serves both content and metadata; only alt=media selects the bytes.
            if (query.contains("alt") && query.at("alt") == "media") {
                if (!f.can_download)
                    return error_response(
                        403, "The user does not have permission to download this file.");
                return FakeResponse{.status = 200,
                                    .headers = {{"Content-Type", "application/octet-stream"}},
                                    .body = f.content,
                                    .close_delimited = f.media_close_delimited};
            }
            return metadata(f, query.contains("fields") ? query.at("fields") : "");
        }
        if (r.method == "DELETE") {
            files_.erase(it);
            // The id was copied from the path, so it is still usable after the entry is gone.
            std::erase(order_, id);
            return FakeResponse{.status = 204};
        }
        if (r.method == "PATCH") {
            auto body = nlohmann::json::parse(r.body.empty() ? "{}" : r.body);
            if (body.contains("name")) f.name = body["name"];
            if (query.contains("addParents")) f.parents.push_back(query.at("addParents"));
            // The version rises with each PATCH, even one that changes no field.
            ++f.version;
            return metadata(f, query.contains("fields") ? query.at("fields") : "");
        }
    }
    if (path == UPLOAD && r.method == "POST" && query.contains("uploadType") &&
        query.at("uploadType") == "resumable") {
        auto body = nlohmann::json::parse(r.body.empty() ? "{}" : r.body);
        FakeDriveFile f;
        f.id = body.value("id", "file" + std::to_string(next_id_++));
        if (files_.contains(f.id))
            return error_response(409, "A file already exists with the provided ID.");
        f.name = body.value("name", "Untitled");
        f.mime_type = body.value("mimeType", f.mime_type);
        if (body.contains("parents")) f.parents = body["parents"].get<std::vector<std::string>>();
        if (body.contains("originalFilename")) f.original_filename = body["originalFilename"];
        const std::string session = "s" + std::to_string(next_id_++);
        // Until the upload ends, the file is stored under "pending:" plus the session and is
        // absent from order_. Listings therefore do not show it, and its final id is not found
        // yet.
        sessions_[session] = f.id;
        files_["pending:" + session] = f;
        return FakeResponse{
            .status = 200,
            .headers = {{"Location", server_.url(std::string(UPLOAD) +
                                                 "?uploadType=resumable&upload_id=" + session)}}};
    }
    if (path == UPLOAD && r.method == "PUT" && query.contains("upload_id")) {
        auto s = sessions_.find(query.at("upload_id"));
        if (s == sessions_.end()) return error_response(404, "Upload session not found.");
        // Copied because the pending entry is erased next. The session iterator is erased last,
        // since its key is still needed for that.
        auto f = files_.at("pending:" + s->first);
        files_.erase("pending:" + s->first);
        f.content = r.body;
        order_.push_back(f.id);
        files_[f.id] = f;
        sessions_.erase(s);
        return metadata(f, query.contains("fields") ? query.at("fields") : "");
    }
    return error_response(400, "Unsupported request " + r.method + " " + path);
}

// The predicate sees the whole request, including method, headers and query, and runs under the
// lock. These entries are tried only when no path prefix failure applied.
void FakeDrive::fail_next_request(std::function<bool(const FakeRequest&)> match,
                                  FakeResponse response) {
    std::lock_guard lock(mutex_);
    matched_failures_.emplace_back(std::move(match), std::move(response));
}

// Queued ids are handed out before generated ones, which lets a test fix the ids in advance.
void FakeDrive::queue_generated_ids(std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    queued_ids_.insert(queued_ids_.end(), ids.begin(), ids.end());
}

// Counts only bytes received in chunks; an upload sent in one PUT leaves it at 0. The count stays
// readable after the session has completed.
std::size_t FakeDrive::session_bytes(const std::string& session) const {
    std::lock_guard lock(mutex_);
    auto it = received_.find(session);
    return it == received_.end() ? 0 : it->second;
}

// With one queued id and a count of three, the answer holds that id followed by two new "gen" ids.
// Without a count, ten are returned.
FakeResponse FakeDrive::generate_ids(const std::map<std::string, std::string>& query) {
    const int count = query.contains("count") ? std::stoi(query.at("count")) : 10;
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        if (!queued_ids_.empty()) {
            ids.push_back(queued_ids_.front());
            queued_ids_.erase(queued_ids_.begin());
        } else {
            ids.push_back("gen" + std::to_string(next_id_++));
        }
    }
    return json_response(200, {{"kind", "drive#generatedIds"}, {"space", "drive"}, {"ids", ids}});
}

// One request of the chunked protocol: "bytes */N" asks how much the session holds, "bytes
// a-b/N" appends the chunk; 308 with the Range held until the last byte, then the file.
FakeResponse FakeDrive::upload_chunk(const std::string& session, const FakeRequest& r,
                                     const std::map<std::string, std::string>& query) {
    auto s = sessions_.find(session);
    if (s == sessions_.end()) return error_response(404, "Upload session not found.");
    auto& pending = files_.at("pending:" + session);
    // The reference creates a zero entry on the session's first request, and writing through it
    // updates what session_bytes() reports.
    std::size_t& held = received_[session];
    const std::string range = r.header("content-range");
    const auto slash = range.find('/');
    const std::size_t total = std::stoul(range.substr(slash + 1));
    auto incomplete = [&] {
        FakeResponse out{.status = 308};
        // The range end is inclusive, so 100 held bytes are reported as "bytes=0-99". With nothing
        // held the header is left out, as no range could express that.
        if (held > 0) out.headers.emplace_back("Range", "bytes=0-" + std::to_string(held - 1));
        return out;
    };
    // A status question has no first byte to parse, so it is answered before the range is read.
    if (range.starts_with("bytes */")) return incomplete();
    const auto dash = range.find('-');
    // The first byte starts after the six characters of "bytes "; "bytes 4-7/10" gives 4.
    const std::size_t first = std::stoul(range.substr(6, dash - 6));
    // A gap is refused, but a chunk may begin before the held end.
    if (first > held) return error_response(400, "Chunk does not continue the upload.");
    // Resent bytes replace the old tail: with 8 held, a four-byte chunk starting at 4 keeps the
    // first 4 and ends at 8 again, not 12.
    pending.content = pending.content.substr(0, first) + r.body;
    held = pending.content.size();
    if (held < total) return incomplete();
    // Copied before the erase, which leaves the pending reference dangling. Only now does the file
    // enter order_ under its real id and become visible to listings.
    auto f = pending;
    files_.erase("pending:" + session);
    order_.push_back(f.id);
    files_[f.id] = f;
    sessions_.erase(s);
    return metadata(f, query.contains("fields") ? query.at("fields") : "");
}

}  // namespace morrowdesk::test
