#include "app/campaign/recipients.h"

#include <algorithm>
#include <set>

#include "app/core/text.h"

namespace velkor {
namespace {

constexpr std::string_view kNamePlaceholder = "{الاسم}";
constexpr std::string_view kArabicComma = "،";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The ASCII digit an Arabic-Indic or Persian digit at the start of `s` stands for (two bytes in
// UTF-8), or 0.
char easternDigit(std::string_view s) {
  if (s.size() < 2) return 0;
  const auto lead = static_cast<unsigned char>(s[0]);
  const auto next = static_cast<unsigned char>(s[1]);
  // U+0666 arrives as the bytes D9 A6, and A6 - A0 gives '6'. The digit zero gives the character
  // '0', which is not the 0 that means "no match".
  if (lead == 0xD9 && next >= 0xA0 && next <= 0xA9) return static_cast<char>('0' + next - 0xA0);
  if (lead == 0xDB && next >= 0xB0 && next <= 0xB9) return static_cast<char>('0' + next - 0xB0);
  return 0;
}

// Works in one pass and never rescans what it inserted, so a replacement that contains `from` is
// not expanded again. `from` must not be empty, or `pos` would never advance.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Splits at ",", ";", "،" and tab; runs of separators give no empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) out.push_back(line.substr(start, end - start));
  };
  while (i < line.size()) {
    std::size_t sep = 0;
    if (line[i] == ',' || line[i] == ';' || line[i] == '\t') sep = 1;
    else if (line.substr(i).starts_with(kArabicComma)) sep = kArabicComma.size();
    if (sep) {
      flush(i);
      i += sep;
      start = i;
    } else {
      ++i;
    }
  }
  flush(line.size());
  return out;
}

// Lower-cases ASCII letters and the accented Latin letters a stop word may carry.
std::string lowerLatin(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xC3 && i + 1 < out.size()) {
      unsigned char d = static_cast<unsigned char>(out[i + 1]);
      // É is C3 89 and becomes C3 A9. 0x97 is the multiplication sign, which has no lower case,
      // and ß at 0x9F lies outside the range.
      if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> normalizePhone(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  std::string s;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-' ||
        c == '.' || c == '(' || c == ')' || c == '/') {
      continue;
    }
    if (char d = easternDigit(trimmed.substr(i))) {
      s += d;
      // An eastern digit takes two bytes; this skips the second.
      ++i;
      continue;
    }
    // Other characters are kept on purpose, so that a letter fails the digit check below instead
    // of vanishing from the number.
    s += c;
  }
  // "+" goes before "00", so "+00213661234567" loses both prefixes.
  if (s.starts_with('+')) s.erase(0, 1);
  if (s.starts_with("00")) s.erase(0, 2);
  if (!std::all_of(s.begin(), s.end(), isDigit)) return std::nullopt;
  if (s.starts_with('0') && s.size() != 10) return std::nullopt;
  if (s.size() == 10 && s[0] == '0') {
    s = "213" + s.substr(1);
  } else if (s.size() == 9 && (s[0] == '5' || s[0] == '6' || s[0] == '7')) {
    s = "213" + s;
  }
  // Drops a national 0 kept after the country code: 2130661234567 becomes 213661234567. The length
  // check comes last because it applies to the final form; it also rejects empty input, which
  // passes the digit check.
  if (s.starts_with("2130")) s.erase(3, 1);
  if (s.size() < 8 || s.size() > 15) return std::nullopt;
  return s;
}

ParsedList parseRecipients(std::string_view text, const std::vector<std::string>& optOuts) {
  ParsedList out;
  std::set<std::string> seen;
  // Holds views into `optOuts`, so matching is exact and entries must already be canonical.
  std::set<std::string_view> stopped(optOuts.begin(), optOuts.end());
  std::size_t start = 0;
  int lineNumber = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimSpace(text.substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    if (line.empty()) continue;

    std::optional<std::string> phone;
    std::string name;
    for (std::string_view field : fields(line)) {
      field = trimSpace(field);
      if (!phone) {
        if (auto p = normalizePhone(field)) {
          phone = std::move(p);
          continue;
        }
      }
      // The first field that is not the number becomes the name, whether it stands before or after
      // it. Once a number is found, later fields are no longer tried as numbers.
      if (name.empty() && !field.empty()) name = std::string(field);
    }
    if (!phone) {
      out.invalid.emplace_back(line);
      out.invalidLines.push_back(lineNumber);
      continue;
    }
    // Recorded before the opt-out check, so a stopped number listed twice counts once as stopped
    // and once as a duplicate.
    if (!seen.insert(*phone).second) {
      ++out.duplicates;
      out.duplicateLines.push_back(lineNumber);
      continue;
    }
    if (stopped.contains(*phone)) {
      ++out.stopped;
      continue;
    }
    out.recipients.push_back(Recipient{.Phone = *phone, .Name = name});
  }
  return out;
}

std::string personalize(std::string_view text, std::string_view name) {
  std::string s(text);
  replaceAll(s, kNamePlaceholder, trimSpace(name));
  // The order matters: with an empty name, "مرحبا {الاسم}، عندنا" first becomes "مرحبا ، عندنا",
  // and the last replacement then removes the space before the comma. Both steps run over the
  // whole text, not just around the name.
  replaceAll(s, "  ", " ");
  replaceAll(s, " ،", "،");
  return std::string(trimSpace(s));
}

bool isOptOut(std::string_view text) {
  static const std::string_view kTrim[] = {".", "!", "؟", "?", "،", ",", " ", "«", "»", "\"", "'"};
  static const std::set<std::string_view> kStopWords = {
      "stop", "stop svp", "arret", "arrêt", "قف", "توقف", "توقّف", "ستوب", "إلغاء", "الغاء",
      "لا تراسلني"};
  std::string_view s = trimSpace(text);
  bool changed = true;
  // Repeats until a full pass removes nothing, since marks can be nested in any order, as in
  // "«توقف»!".
  while (changed && !s.empty()) {
    changed = false;
    for (std::string_view t : kTrim) {
      if (s.starts_with(t)) {
        s.remove_prefix(t.size());
        changed = true;
      }
      if (s.ends_with(t)) {
        s.remove_suffix(t.size());
        changed = true;
      }
    }
  }
  // The whole remaining text must match, so "stop please" is no request. The Latin entries must be
  // lower case to be found.
  return kStopWords.contains(lowerLatin(s));
}

}  // namespace velkor
