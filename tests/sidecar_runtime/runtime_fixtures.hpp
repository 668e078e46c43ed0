/*
 * Produces test inputs in memory and undoes process-wide changes when a guard object goes out of
 * scope. A manifest passes through the program's own parser to obtain its payload, which a freshly
 * generated key signs and base64 turns into text. The archive builders return raw bytes in a
 * std::string: make_zip lays out the headers itself around compress_for_zip, while make_tar has
 * libarchive write into a fixed buffer. EnvGuard and ProgressLog act on the environment and the
 * event sink, so such an object has to outlive the code under test.
 */
#pragma once
// Shared by the runtime tests: Ed25519 keys made with OpenSSL, signed manifests, archives
// built in the test (ZIP by hand with each compression method, tar.xz and tgz with
// libarchive), an environment guard and a recorder of js-runtime-progress events.

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::test {

// ---- environment ---------------------------------------------------------------------------

// Sets or clears variables for one test and restores them afterwards.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard() {
        // Undoing in reverse order matters when one name was changed twice. If X was "a", then set
        // to "b" and to "c", saved_ holds "a", "b"; going backwards restores "b" first and "a"
        // last. Forward order would leave "b" behind.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    // A copy would restore the same variables a second time, at a moment when another test may
    // already have set them.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    // Must run before the variable is changed. The value is copied into a string at once, because
    // the pointer from getenv may be invalidated by the next setenv. An empty optional records
    // that the variable was not set, which differs from being set to an empty string.
    void remember(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- keys and signatures ----------------------------------------------------------------------

inline std::string base64(std::string_view bytes) {
    // Every started group of 3 bytes becomes 4 characters, and the extra byte is room for the
    // terminating NUL that EVP_EncodeBlock writes. A 64-byte signature needs 4 * 22 + 1 = 89
    // bytes; the call returns 88, and the resize below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Every object generates its own key pair, so two instances give a matching and a non-matching
// signer. The class is move-only because it owns the key through a unique_ptr.
class Ed25519Key {
public:
    Ed25519Key() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        // Keygen allocates the key when this pointer is null; key_ then takes ownership and frees
        // it.
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &k);
        key_.reset(k);
    }
    std::string raw_public() const {
        std::string out(32, '\0');
        // In and out parameter: the buffer's capacity going in, the key's length coming out. A raw
        // Ed25519 public key is 32 bytes.
        std::size_t n = out.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
        return out;
    }
    std::string spki_public() const {
        // The length 12 is passed explicitly because the prefix contains a zero byte, at which the
        // plain C-string constructor would stop. With the 32 raw bytes after it the result is 44
        // bytes long.
        return std::string("\x30\x2A\x30\x05\x06\x03\x2B\x65\x70\x03\x21\x00", 12) + raw_public();
    }
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // The digest argument stays null because Ed25519 does its own hashing. For the same reason
        // the message goes through the one-shot EVP_DigestSign instead of being fed in by update
        // calls.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        std::string sig(64, '\0');
        std::size_t n = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return sig;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// The manifest document with its "signature" made by `key` over the canonical payload.
inline std::string signed_manifest(nlohmann::ordered_json doc, const Ed25519Key& key) {
    // The parser needs a signature field before a real one can exist, so a short base64
    // placeholder stands in. doc is a by-value copy, so the caller's document keeps its own
    // fields.
    doc["signature"] = "AAAA";
    auto parsed = sidecar_runtime::parse_and_validate_manifest(doc.dump());
    // A document that does not parse gives this text instead of JSON, so the reason shows up in
    // whatever the test prints or parses.
    if (!parsed) return "manifest fixture invalid: " + parsed.error();
    doc["signature"] = base64(key.sign(sidecar_runtime::manifest_signed_payload(*parsed)));
    return doc.dump(2);
}

// ---- archives -----------------------------------------------------------------------------------

struct ZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 8;  // 0 stored, 8 deflate, 12 bzip2, 93 zstd, 95 xz
    // Holds the file type bits as well as the permissions: 0100644 is a regular file with mode
    // 0644, and a symbolic link would be 0120777. TarEntry::mode differs in holding permissions
    // alone.
    std::uint32_t unix_mode = 0100644;
};

// Each branch sizes the output for the worst case, compresses in one call and then cuts the string
// to the length really produced. The method numbers are those stored in the ZIP headers.
inline std::string compress_for_zip(const std::string& data, std::uint16_t method) {
    if (method == 0) return data;
    if (method == 8) {
        z_stream z{};
        // Negative window bits make zlib emit a raw deflate stream without its own header and
        // checksum, which is the form a ZIP entry holds.
        deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&z, data.size()) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // One call with Z_FINISH is enough because the buffer is at least deflateBound long.
        // total_out has to be read before deflateEnd releases the stream.
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }
    if (method == 12) {
        // bzip2 can enlarge its input, and its documentation asks for 1% plus 600 bytes of room.
        // This leaves 700, so even empty data has space for the stream's framing.
        std::string out(data.size() + data.size() / 100 + 700, '\0');
        unsigned n = static_cast<unsigned>(out.size());
        BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), 9, 0, 0);
        out.resize(n);
        return out;
    }
    if (method == 93) {
        std::string out(ZSTD_compressBound(data.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
        return out;
    }
    if (method == 95) {
        std::string out(lzma_stream_buffer_bound(data.size()), '\0');
        // The encoder appends at pos and advances it, so it starts at zero and ends as the length
        // of the complete xz stream.
        std::size_t pos = 0;
        lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
        out.resize(pos);
        return out;
    }
    return data;  // any other method number: the bytes as they are (an unreadable entry)
}

// A ZIP written by hand, so every method and every odd name can be tried.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    // body collects the local headers with their data and cd the central directory. They grow side
    // by side because a directory record repeats the local values and adds the entry's offset.
    std::string body, cd;
    // ZIP numbers are little-endian. u32 writes its low half first, so 0x04034b50 comes out as the
    // bytes 50 4B 03 04.
    auto u16 = [](std::string& s, std::uint32_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16);
    };
    for (const auto& e : entries) {
        const std::string c = compress_for_zip(e.data, e.method);
        // The checksum covers the uncompressed bytes, which is what a reader compares after
        // unpacking.
        const auto crc = static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        // Taken before the header is appended, so it points at the header's first byte. A local
        // header is 30 bytes plus name and data: after a first entry with a 5-byte name and 3
        // compressed bytes, the second starts at 38.
        const auto offset = static_cast<std::uint32_t>(body.size());
        // The checksum and both sizes are known already, so they go straight into the header, the
        // flags stay 0 and no data descriptor follows. The date 0x21 is 1 January 1980, which
        // keeps the header independent of the clock.
        u32(body, 0x04034b50), u16(body, 63), u16(body, 0), u16(body, e.method), u16(body, 0),
            u16(body, 0x21), u32(body, crc), u32(body, static_cast<std::uint32_t>(c.size())),
            u32(body, static_cast<std::uint32_t>(e.data.size())),
            u16(body, static_cast<std::uint32_t>(e.name.size())), u16(body, 0);
        body += e.name + c;
        // The high byte 3 in 0x033F marks the entry as made on Unix, which tells readers that the
        // upper 16 bits of the external attributes hold the file mode. 0100644 is 0x81A4 and is
        // stored as 0x81A40000.
        u32(cd, 0x02014b50), u16(cd, 0x033F), u16(cd, 63), u16(cd, 0), u16(cd, e.method),
            u16(cd, 0), u16(cd, 0x21), u32(cd, crc), u32(cd, static_cast<std::uint32_t>(c.size())),
            u32(cd, static_cast<std::uint32_t>(e.data.size())),
            u16(cd, static_cast<std::uint32_t>(e.name.size())), u16(cd, 0), u16(cd, 0), u16(cd, 0),
            u16(cd, 0), u32(cd, e.unix_mode << 16), u32(cd, offset);
        cd += e.name;
    }
    std::string out = body + cd;
    // The entry count appears twice, for this disk and for the whole archive. The directory starts
    // where body ends, so body.size() is its offset.
    u32(out, 0x06054b50), u16(out, 0), u16(out, 0),
        u16(out, static_cast<std::uint32_t>(entries.size())),
        u16(out, static_cast<std::uint32_t>(entries.size())),
        u32(out, static_cast<std::uint32_t>(cd.size())),
        u32(out, static_cast<std::uint32_t>(body.size())), u16(out, 0);
    return out;
}

// data is written for the kind File alone; a link uses link and a directory needs neither.
struct TarEntry {
    std::string name;
    std::string data;
    unsigned mode = 0644;
    enum Kind { File, Dir, Symlink, Hardlink } kind = File;
    std::string link;  // target of a link
};

// A tar archive compressed with xz (`gzip` false) or gzip, made with libarchive.
inline std::string make_tar(const std::vector<TarEntry>& entries, bool gzip) {
    std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                     archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    if (gzip)
        archive_write_add_filter_gzip(a.get());
    else
        archive_write_add_filter_xz(a.get());
    // libarchive writes into this memory and does not grow it, so the compressed archive has to
    // fit in 4 MiB. It keeps the addresses of out and used until the archive is closed, so neither
    // may be moved or resized before that.
    std::string out(4 << 20, '\0');
    std::size_t used = 0;
    archive_write_open_memory(a.get(), out.data(), out.size(), &used);
    for (const auto& t : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                        archive_entry_free);
        archive_entry_set_pathname(e.get(), t.name.c_str());
        // A fixed time keeps the archive's contents independent of when the test runs.
        archive_entry_set_mtime(e.get(), 1'700'000'000, 0);
        archive_entry_set_perm(e.get(), t.mode);
        if (t.kind == TarEntry::Dir) {
            archive_entry_set_filetype(e.get(), AE_IFDIR);
        } else if (t.kind == TarEntry::Symlink) {
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_symlink(e.get(), t.link.c_str());
        } else if (t.kind == TarEntry::Hardlink) {
            // A hard link is a regular-file entry that names an earlier path; it carries no size
            // and no data of its own.
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_hardlink(e.get(), t.link.c_str());
        } else {
            archive_entry_set_filetype(e.get(), AE_IFREG);
            // The size belongs to the header and must be set before it is written, since
            // libarchive accepts no more data than the header announced.
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(t.data.size()));
        }
        archive_write_header(a.get(), e.get());
        if (t.kind == TarEntry::File) archive_write_data(a.get(), t.data.data(), t.data.size());
    }
    // Closing flushes the compressor and the end-of-archive blocks into out, so used is final only
    // after this call.
    archive_write_close(a.get());
    out.resize(used);
    return out;
}

// ---- events -----------------------------------------------------------------------------------

// Records every js-runtime-progress payload; `on_event` runs on the sending thread first.
class ProgressLog {
public:
    ProgressLog() {
        platform::set_event_sink(
            [this](std::string_view name, const nlohmann::ordered_json& payload) {
                if (name != "js-runtime-progress") return;
                // The hook is copied under the lock and called after its release. It can therefore
                // call events() or steps() itself without deadlocking on the mutex, and it finds
                // its own event already recorded.
                std::function<void(const nlohmann::ordered_json&)> hook;
                {
                    std::lock_guard lock(mutex_);
                    events_.push_back(payload);
                    hook = on_event;
                }
                if (hook) hook(payload);
            });
    }
    // The sink captured this, so it has to be replaced before the object's memory goes away.
    ~ProgressLog() { platform::set_event_sink({}); }
    std::vector<nlohmann::ordered_json> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The operation's own events, without the chunk events of its downloads (their number
    // depends on how the bytes arrive).
    std::vector<nlohmann::ordered_json> steps() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events()) {
            // Every recorded payload must have a string under "message". The prefix tested below
            // includes the opening bracket, so a message that merely starts with "Downloading
            // runtime archive" stays in the list.
            const std::string m = e["message"];
            if (!m.starts_with("Downloading runtime archive (")) out.push_back(e);
        }
        return out;
    }
    // Assign this before the operation starts: the sink reads it under the mutex, but an
    // assignment from a test does not take that lock.
    std::function<void(const nlohmann::ordered_json&)> on_event;

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::ordered_json> events_;
};

}  // namespace morrowdesk::test
