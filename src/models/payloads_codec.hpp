#pragma once
// The codec's field tables of menu, file-pick and export payloads. Include this where these records
// are read or written as JSON; their entry points are compiled once, in payloads_codec.cpp. A new
// member gets its line here as well.

#include "models/codec.hpp"
#include "models/payloads.hpp"

namespace morrowdesk::models {

MD_RECORD(AboutMenuPayload, "", req("appName", &R::app_name), req("version", &R::version),
          req("buildNumber", &R::build_number), req("iconDataUrl", &R::icon_data_url));

MD_RECORD(HelpMenuPayload, "", req("content", &R::content));

MD_RECORD(PortfolioActionErrorMenuPayload, "", req("action", &R::action),
          req("message", &R::message), req("retryable", &R::retryable));

MD_RECORD(CsvFilePick, "", req("filePath", &R::file_path), req("fileName", &R::file_name),
          req("content", &R::content));

MD_RECORD(ExportSheetPayload, "", opt("title", &R::title), req("columns", &R::columns),
          req("rows", &R::rows));

MD_RECORD(ExportPayload, "", dft("columns", &R::columns), dft("rows", &R::rows),
          opt("title", &R::title), opt("sheets", &R::sheets));

// clang-format off
#define MD_PAYLOADS_RECORDS(X)                                                \
    X(AboutMenuPayload) X(HelpMenuPayload) X(PortfolioActionErrorMenuPayload) \
    X(CsvFilePick) X(ExportSheetPayload) X(ExportPayload)
// clang-format on
MD_PAYLOADS_RECORDS(MD_CODEC_EXTERN)

}  // namespace morrowdesk::models
