#include "app/core/orders.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/core/text.h"

namespace velkor {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kHeader[] = {"التاريخ", "القناة",  "الزبون", "الهاتف",
                                        "العنوان", "المطلوب", "ملاحظات"};

bool needsQuotes(std::string_view field, char separator) {
  if (field.empty()) return false;
  // A leading blank is quoted because some CSV readers trim it from a bare field.
  if (field.front() == ' ' || field.front() == '\t') return true;
  return field.find_first_of("\"\r\n") != std::string_view::npos ||
         field.find(separator) != std::string_view::npos;
}

void appendField(std::string& out, std::string_view field, char separator) {
  if (!needsQuotes(field, separator)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    // An inner quote is doubled: say "hi" is written as "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendRow(std::string& out, char separator, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += separator;
    first = false;
    appendField(out, f, separator);
  }
  out += '\n';
}

}  // namespace

std::string csvSafe(std::string_view text) {
  bool formula =
      !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
  std::string out;
  out.reserve(text.size() + 1);
  if (formula) out += '\'';
  out.append(text);
  return out;
}

std::string csvPhone(std::string_view phone) {
  bool digitsOnly = !phone.empty() && std::all_of(phone.begin(), phone.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (digitsOnly) return "'" + std::string(phone);
  return csvSafe(phone);
}

std::string_view channelName(std::string_view platform) {
  return platform == "whatsapp" ? std::string_view("واتساب") : platform;
}

base::Result<std::string> ordersCSV(const std::vector<Order>& orders, CSVSeparator separator) {
  const char sep = separator == CSVSeparator::kSemicolon ? ';' : ',';
  std::string out(kBOM);
  appendRow(out, sep,
            {kHeader[0], kHeader[1], kHeader[2], kHeader[3], kHeader[4], kHeader[5], kHeader[6]});
  for (const Order& o : orders) {
    appendRow(out, sep,
              {o.At.local().dateMinute(), channelName(o.Platform), csvSafe(o.Customer), csvPhone(o.Phone),
               csvSafe(o.Address), csvSafe(o.Items), csvSafe(o.Notes)});
  }
  return out;
}

nlohmann::ordered_json ordersPage(const std::vector<Order>& orders, long long page) {
  long long n = static_cast<long long>(orders.size());
  // Rounds up: 21 orders give (21 + 19) / 20 = 2 pages. An empty list gives 0, raised to 1 so that
  // the clamp below has a valid range.
  long long pages = std::max<long long>(1, (n + kOrdersPerPage - 1) / kOrdersPerPage);
  page = std::clamp<long long>(page, 1, pages);
  // With 21 orders, page 1 runs from index 20 down to 1 and page 2 holds index 0 alone. An empty
  // list gives high = -1 and low = 0, so the loop does not run; this needs signed numbers.
  long long high = n - kOrdersPerPage * (page - 1) - 1;
  long long low = std::max<long long>(0, n - kOrdersPerPage * page);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (long long i = high; i >= low; --i) list.push_back(orders[static_cast<std::size_t>(i)]);
  bool hasAddress = std::any_of(orders.begin(), orders.end(), [](const Order& o) {
    return !trimSpace(o.Address).empty();
  });
  return nlohmann::ordered_json{{"orders", std::move(list)},
                                {"page", page},
                                {"pages", pages},
                                {"total", n},
                                {"hasAddress", hasAddress}};
}

}  // namespace velkor
