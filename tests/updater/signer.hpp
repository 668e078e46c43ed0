#pragma once
// Keys, signatures and packages made with Debian's own tools (minisign, dpkg-deb), so the
// updater is checked against a signer that shares no code with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

inline std::string run_tool(const std::string& exe, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd = {}) {
    ChildProcess child(exe, args, {}, cwd);
    auto code = child.finish(std::chrono::seconds(60));
    EXPECT_EQ(code, 0) << exe << " failed: " << child.err();
    return child.out();
}

// A minisign key pair without a password, in `folder`.
struct MinisignKey {
    std::filesystem::path public_file, secret_file;

    MinisignKey(const std::filesystem::path& folder, const std::string& name) {
        public_file = folder / (name + ".pub");
        secret_file = folder / (name + ".key");
        run_tool("/usr/bin/minisign", {"-G", "-W", "-p", public_file, "-s", secret_file});
    }
    std::string public_text() const { return read_file(public_file); }

    // The signature file's text for `file` (prehashed, minisign's default; `legacy`: plain).
    std::string sign(const std::filesystem::path& file, bool legacy = false) const {
        const auto sig = file.string() + ".minisig";
        std::vector<std::string> args{"-S", "-s", secret_file,      "-m", file, "-x",
                                      sig,  "-t", "morrowdesk test"};
        if (legacy) args.push_back("-l");
        run_tool("/usr/bin/minisign", args);
        return read_file(sig);
    }
};

// A Debian package holding usr/bin/morrowdesk with `program` as its content.
inline std::filesystem::path build_deb(const std::filesystem::path& folder,
                                       const std::string& version, const std::string& program,
                                       bool with_program = true) {
    const auto root = folder / ("pkg-" + version);
    write_file(
        root / "DEBIAN" / "control",
        "Package: morrowdesk\nVersion: " + version +
            "\nArchitecture: amd64\nMaintainer: Test <test@example.invalid>\nDescription: test\n");
    if (with_program) {
        write_file(root / "usr" / "bin" / "morrowdesk", program);
        std::filesystem::permissions(root / "usr" / "bin" / "morrowdesk",
                                     std::filesystem::perms(0755));
    }
    write_file(root / "usr" / "share" / "morrowdesk" / "resources" / "texts" / "license.txt",
               "licence " + version);
    const auto deb = folder / ("morrowdesk_" + version + "_amd64.deb");
    run_tool("/usr/bin/dpkg-deb", {"--root-owner-group", "--build", root, deb});
    return deb;
}

}  // namespace morrowdesk::test
