// The orders ledger as the owner sees it: a page of the newest orders for the page, and
// orders.csv for spreadsheet programs (the file in the data folder and the download are the
// same bytes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/state.h"
#include "base/error.h"

namespace velkor {

inline constexpr int kOrdersPerPage = 20;

// {"orders": up to 20 orders newest first, "page", "pages" (at least 1), "total",
// "hasAddress" (over all orders)}. A page outside 1..pages is brought inside.
nlohmann::ordered_json ordersPage(const std::vector<Order>& orders, long long page);

// Between the fields of a row. orders.csv itself always uses commas; spreadsheets set to a
// French (or other comma-decimal) locale read a comma file as one column, so the page offers a
// semicolon copy beside it.
enum class CSVSeparator { kComma, kSemicolon };

// The CSV bytes: UTF-8 byte-order mark, the Arabic header row, one row per order oldest first
// with the time in the machine's local zone as "YYYY-MM-DD HH:MM".
base::Result<std::string> ordersCSV(const std::vector<Order>& orders,
                                    CSVSeparator separator = CSVSeparator::kComma);

// Puts an apostrophe before text that a spreadsheet would read as a formula (first byte "=",
// "+", "-", "@", tab or carriage return).
std::string csvSafe(std::string_view text);

// A phone number as a spreadsheet keeps it: digits alone would be read as a number, losing a
// national number's leading zero or turning a long international one into "2.13E+11", so they
// get the same apostrophe that csvSafe gives a number starting with "+". Anything else is
// csvSafe(phone).
std::string csvPhone(std::string_view phone);

// The channel's name in the owner's language ("whatsapp" is "واتساب"); an unknown one unchanged.
std::string_view channelName(std::string_view platform);

}  // namespace velkor
