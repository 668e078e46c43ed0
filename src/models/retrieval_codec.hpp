/*
 * Ties the members of the quote, import-test and statistics retrieval results to their JSON keys,
 * one table per record. The keys are spelled out by hand, so renaming a C++ member leaves the wire
 * format alone. A table that nests another record comes after that record's table, and
 * ItemStatistic is brought in by the statistics codec header. The list macro at the end names the
 * same records again, and the source file expands it a second time, so a new record needs both a
 * table and an entry there.
 */
#pragma once
// The codec's field tables of quote and statistics retrieval results. Include this where these
// records are read or written as JSON; their entry points are compiled once, in
// retrieval_codec.cpp. A new member gets its line here as well.

#include "models/codec.hpp"
#include "models/retrieval.hpp"
#include "models/statistics_codec.hpp"

namespace morrowdesk::models {

MD_RECORD(QuoteResultOut, "", req("symbol", &R::symbol), opt("price", &R::price),
          opt("open", &R::open), opt("low", &R::low), opt("high", &R::high),
          opt("volume", &R::volume), req("timestamp", &R::timestamp), opt("error", &R::error));

// The quote stays nested under "result" and is not flattened, so its own symbol and error remain
// apart from the item id.
MD_RECORD(QuoteProgressOut, "", opt("requestId", &R::request_id), req("itemId", &R::item_id),
          req("result", &R::result));

// `price` is a plain double that starts at 0, so a row with `error` set still carries a number;
// look at `error` before using the price.
MD_RECORD(HistoricalQuoteRowOut, "", req("timestamp", &R::timestamp), req("price", &R::price),
          opt("open", &R::open), opt("low", &R::low), opt("high", &R::high),
          opt("volume", &R::volume), opt("error", &R::error));

MD_RECORD(TableRuleMatchOut, "", req("field", &R::field), req("rowLabel", &R::row_label),
          opt("matchedLabel", &R::matched_label), opt("cellText", &R::cell_text),
          opt("raw", &R::raw), opt("value", &R::value), req("isPercent", &R::is_percent),
          opt("error", &R::error));

// All entries but the last name members inherited from QuoteExtraction, which has no table of its
// own here. A field added to that base therefore needs its own entry in this table.
MD_RECORD(TestServerResultOut, "", req("bodyLength", &R::body_length), req("rawBody", &R::raw_body),
          opt("selectorResult", &R::selector_result), opt("selectorError", &R::selector_error),
          opt("raw", &R::raw), opt("price", &R::price), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume), opt("error", &R::error),
          opt("tableMatches", &R::table_matches));

MD_RECORD(HistoricalImportTestResultOut, "", req("resolvedUrl", &R::resolved_url),
          req("bodyLength", &R::body_length), req("rawBody", &R::raw_body),
          req("extractedRows", &R::extracted_rows), opt("error", &R::error));

// Unlike the quote server test, `matches` is a plain vector, so an empty list cannot show whether
// any rules were evaluated.
MD_RECORD(TestStatisticsServerResultOut, "", req("bodyLength", &R::body_length),
          req("rawBody", &R::raw_body), opt("selectorResult", &R::selector_result),
          req("matches", &R::matches), opt("error", &R::error));

MD_RECORD(FetchItemStatisticsOut, "", req("statistics", &R::statistics),
          req("matches", &R::matches), opt("error", &R::error));

// clang-format off
#define MD_RETRIEVAL_RECORDS(X)                                                  \
    X(QuoteResultOut) X(QuoteProgressOut) X(HistoricalQuoteRowOut)               \
    X(TableRuleMatchOut) X(TestServerResultOut) X(HistoricalImportTestResultOut) \
    X(TestStatisticsServerResultOut) X(FetchItemStatisticsOut)
// clang-format on
MD_RETRIEVAL_RECORDS(MD_CODEC_EXTERN)

}  // namespace morrowdesk::models
