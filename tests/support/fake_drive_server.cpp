// The fake Drive as a process of its own, for browser tests that drive the real executable:
// prints one JSON line with its two endpoints, then reads one JSON command per line from
// standard input and answers each with one JSON line. It stops when standard input closes.
//
//   fake_drive_server <access token>
//   -> {"files":"http://127.0.0.1:PORT/drive/v3/files","upload":"http://.../upload/drive/v3/files"}
//   <-
//   {"op":"add","file":{"id":"m1","name":"database-current.json","parents":["f"],"contentFile":"/tmp/x"}}
//   -> {"id":"m1"}
//   <- {"op":"hold","method":"PUT","prefix":"/upload/"}  -> {"ok":true}; matching requests
//      wait until {"op":"release"}, so a test can look at the window mid-transfer
//   <- {"op":"get","id":"m1"}  -> id, name, mimeType, parents, size (and a manifest's
//                                  "content"), or null when the file is gone

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/fake_drive.hpp"

namespace {

using morrowdesk::test::FakeDrive;
using morrowdesk::test::FakeDriveFile;
using nlohmann::json;

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Requests that match wait while the hold is on.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool on = false;
    std::string method, prefix;

    void wait_if_held(const morrowdesk::test::FakeRequest& r) {
        std::unique_lock lock(mutex);
        changed.wait(lock,
                     [&] { return !(on && r.method == method && r.target.starts_with(prefix)); });
    }
    void set(bool hold, std::string m = {}, std::string p = {}) {
        {
            std::lock_guard lock(mutex);
            on = hold;
            method = std::move(m);
            prefix = std::move(p);
        }
        changed.notify_all();
    }
};

json answer(FakeDrive& drive, Hold& hold, const json& command) {
    const std::string op = command.value("op", "");
    if (op == "hold") {
        hold.set(true, command.at("method").get<std::string>(),
                 command.at("prefix").get<std::string>());
        return {{"ok", true}};
    }
    if (op == "release") {
        hold.set(false);
        return {{"ok", true}};
    }
    if (op == "add") {
        const json& f = command.at("file");
        FakeDriveFile file{
            .id = f.value("id", ""),
            .name = f.at("name").get<std::string>(),
            .mime_type = f.value("mimeType", std::string("application/octet-stream")),
            .parents = f.value("parents", std::vector<std::string>{}),
        };
        if (f.contains("contentFile")) file.content = read_whole(f.at("contentFile"));
        if (f.contains("content")) file.content = f.at("content").get<std::string>();
        if (f.contains("modifiedTime")) file.modified_time = f.at("modifiedTime");
        return {{"id", drive.add(std::move(file))}};
    }
    if (op == "get") {
        auto f = drive.file(command.at("id").get<std::string>());
        if (!f) return nullptr;
        json out = {{"id", f->id},
                    {"name", f->name},
                    {"mimeType", f->mime_type},
                    {"parents", f->parents},
                    {"size", f->content.size()}};
        // Manifests are text; of a snapshot the tests need only its size.
        if (f->mime_type == "application/json") out["content"] = f->content;
        return out;
    }
    return {{"error", "unknown op"}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fake_drive_server <access token>\n";
        return 2;
    }
    FakeDrive drive(argv[1]);
    Hold hold;
    drive.set_before_request(
        [&hold](const morrowdesk::test::FakeRequest& r) { hold.wait_if_held(r); });
    std::cout << json{{"files", drive.files_endpoint()}, {"upload", drive.upload_endpoint()}}.dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json reply;
        try {
            reply = answer(drive, hold, json::parse(line));
        } catch (const std::exception& e) {
            reply = {{"error", e.what()}};
        }
        std::cout << reply.dump() << std::endl;
    }
    hold.set(false);  // no request may stay blocked while the server stops
    return 0;
}
