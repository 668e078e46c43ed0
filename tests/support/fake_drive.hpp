#pragma once
// An in-memory Google Drive on 127.0.0.1 over the fake HTTP server: files.list (with the
// "'<id>' in parents" query and paging), get (metadata with the fields asked for, or alt=media),
// create, update (PATCH), resumable uploads (start, PUT of the whole content, or chunks with
// Content-Range, 308 answers and status queries), generateIds and delete.
// Requests without "Authorization: Bearer <token>" get 401.
//
//   FakeDrive drive("tok");
//   auto id = drive.add({.name = "a.mwdb", .content = "..."});
//   env MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT = drive.files_endpoint()

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace morrowdesk::test {

struct FakeDriveFile {
    std::string id;  // empty: one is drawn
    std::string name;
    std::string mime_type = "application/octet-stream";
    std::vector<std::string> parents;
    std::string content;
    std::string created_time = "2026-01-02T03:04:05.000Z";
    std::string modified_time = "2026-01-02T03:04:05.000Z";
    std::int64_t version = 1;
    bool trashed = false;
    bool can_download = true;
    std::optional<std::string> drive_id;        // set: on a shared drive
    std::optional<std::string> shared_with_me;  // sharedWithMeTime
    std::optional<std::string> original_filename;
    std::optional<std::string> sha256_override;  // sent in place of the real checksum
    std::optional<std::string> size_override;    // sent in place of the real size
    bool media_close_delimited = false;          // content sent without a Content-Length
};

class FakeDrive {
public:
    explicit FakeDrive(std::string token);

    std::string files_endpoint() const { return server_.url("/drive/v3/files"); }
    std::string upload_endpoint() const { return server_.url("/upload/drive/v3/files"); }
    FakeHttpServer& server() { return server_; }

    std::string add(FakeDriveFile file);
    std::optional<FakeDriveFile> file(const std::string& id) const;
    void update(const std::string& id, const std::function<void(FakeDriveFile&)>& change);
    void remove(const std::string& id);
    // Entries per listing page (the client asks for 100; tests make pages smaller).
    void set_page_size(std::size_t n);
    // Answers the next request whose path starts with `path_prefix` with `response` instead.
    void fail_next(std::string path_prefix, FakeResponse response);
    // Runs before each request is answered, outside the Drive's lock (it may change files), so
    // a test can make Drive change between two requests of one operation.
    void set_before_request(std::function<void(const FakeRequest&)> hook);
    // From now on only `token` is accepted (the old one was revoked).
    void set_token(std::string token);
    // Ids the next create calls hand out (as Drive's generateIds would have reserved them).
    std::vector<FakeRequest> requests() const { return server_.requests(); }

    // Answers the next request that `match` accepts with `response` instead.
    void fail_next_request(std::function<bool(const FakeRequest&)> match, FakeResponse response);
    // The ids the next generateIds answers hand out, before drawn ones ("gen<n>").
    void queue_generated_ids(std::vector<std::string> ids);
    // Bytes received so far by resumable upload sessions, by session id (chunked uploads).
    std::size_t session_bytes(const std::string& session) const;

private:
    FakeResponse handle(const FakeRequest& request);
    FakeResponse list(const std::map<std::string, std::string>& query);
    FakeResponse metadata(const FakeDriveFile& f, const std::string& fields) const;

    std::string token_;
    mutable std::mutex mutex_;
    std::map<std::string, FakeDriveFile> files_;
    std::vector<std::string> order_;
    std::size_t page_size_ = 100;
    std::vector<std::pair<std::string, FakeResponse>> failures_;
    std::map<std::string, std::string> sessions_;  // upload session -> pending file id
    std::vector<std::pair<std::function<bool(const FakeRequest&)>, FakeResponse>> matched_failures_;
    std::vector<std::string> queued_ids_;
    std::map<std::string, std::size_t> received_;  // chunked session -> bytes held
    FakeResponse generate_ids(const std::map<std::string, std::string>& query);
    FakeResponse upload_chunk(const std::string& session, const FakeRequest& r,
                              const std::map<std::string, std::string>& query);
    int next_id_ = 1;
    std::function<void(const FakeRequest&)> before_request_;
    FakeHttpServer server_;  // last: stops before the state above goes
};

}  // namespace morrowdesk::test
