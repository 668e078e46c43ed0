#pragma once
// The codec's field table of FileStamp, for the files that read or write it as JSON (the stamp
// texts here, the workspace registry that holds stamps).

#include "file_io/file_io.hpp"
#include "models/codec.hpp"

namespace morrowdesk::models {
template <>
struct RecordDesc<file_io::FileStamp> {
    using R = file_io::FileStamp;
    static constexpr std::string_view name = "FileStamp";
    static constexpr std::string_view doc =
        "Size, last-write time and SHA-256 of a document when it was last read or written.";
    static constexpr auto fields = std::make_tuple(
        req("size", &R::size), opt("modifiedMs", &R::modified_ms), req("sha256", &R::sha256));
};
}  // namespace morrowdesk::models
