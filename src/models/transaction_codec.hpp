#pragma once
// The codec's field tables of bookings, recurring bookings and the instances generated from them.
// Include this where these records are read or written as JSON; their entry points are compiled
// once, in transaction_codec.cpp. A new member gets its line here as well.

#include "models/codec.hpp"
#include "models/transaction.hpp"

namespace morrowdesk::models {

MD_RECORD(Transaction,
          "Represents a transaction (buy, sell, dividend, deposit, withdrawal, etc.).\n"
          "Linked to an investment item and dated for historical tracking.",
          req("id", &R::id), req("item_id", &R::item_id), req("type", &R::type),
          req("date", &R::date), opt("quantity", &R::quantity), opt("price", &R::price),
          opt("amount", &R::amount), opt("taxes", &R::taxes), opt("notes", &R::notes),
          opt("mirror_tx_id", &R::mirror_tx_id), opt("recurring_id", &R::recurring_id));

MD_RECORD(RecurringTransaction,
          "Represents a recurring transaction template (e.g., monthly dividends, automatic "
          "contributions).\n"
          "Expanded into individual transactions on-demand.",
          req("id", &R::id), req("item_id", &R::item_id), req("type", &R::type),
          req("frequency", &R::frequency), req("start_date", &R::start_date),
          opt("end_date", &R::end_date), opt("quantity", &R::quantity), opt("price", &R::price),
          opt("amount", &R::amount), opt("taxes", &R::taxes), opt("notes", &R::notes),
          opt("last_generated_date", &R::last_generated_date));

MD_RECORD(GeneratedRecurringInstance,
          "Info about a newly generated recurring transaction instance.",
          req("transaction_id", &R::transaction_id), req("item_id", &R::item_id),
          req("item_name", &R::item_name), req("tx_type", &R::tx_type), req("date", &R::date),
          opt("quantity", &R::quantity), opt("price", &R::price), opt("amount", &R::amount),
          opt("taxes", &R::taxes));

// clang-format off
#define MD_TRANSACTION_RECORDS(X)                                        \
    X(Transaction) X(RecurringTransaction) X(GeneratedRecurringInstance)
// clang-format on
MD_TRANSACTION_RECORDS(MD_CODEC_EXTERN)

}  // namespace morrowdesk::models
