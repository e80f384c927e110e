// Pasted phone lists and stop requests. Numbers come out in one canonical form: 8 to 15 ASCII
// digits in international form without "+" (an Algerian mobile becomes 213 and nine digits),
// the same form as the user part of a WhatsApp phone-number address, so numbers, opt-out
// entries and addresses compare as plain strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace velkor {

struct Recipient {
  std::string Phone;
  std::string Name;
  std::string Result;  // "sent", "failed", "skipped"; empty until processed
  std::string Note;
  base::Time At;
};

struct ParsedList {
  std::vector<Recipient> recipients;  // in input order
  std::vector<std::string> invalid;   // rejected lines, trimmed, in input order
  int duplicates = 0;
  int stopped = 0;  // lines dropped because the number asked to stop
  // Where the rejected and the duplicate lines stand in the text: 1-based line numbers, empty
  // lines counted, so the page can point at them and take them out. invalidLines runs parallel
  // to `invalid`; duplicateLines has `duplicates` entries.
  std::vector<int> invalidLines;
  std::vector<int> duplicateLines;
};

// The canonical number, or nothing when the text is not a phone number. Arabic-Indic (U+0660 to
// U+0669) and Persian (U+06F0 to U+06F9) digits count as the same digits, since an Arabic
// keyboard types them; a number that still starts with 0 after the "+" and "00" prefixes and is
// not a 10-digit national number is a typo (a national number with a digit too many or too
// few), not an international one.
std::optional<std::string> normalizePhone(std::string_view text);

// Parses one number per line, with an optional name in another field (fields separated by
// ",", ";", "،" or tab). Pure; `optOuts` is read as given.
ParsedList parseRecipients(std::string_view text, const std::vector<std::string>& optOuts);

// Fills "{الاسم}" with the trimmed name and tidies the gaps an empty name leaves.
std::string personalize(std::string_view text, std::string_view name);

// Whether a received message is exactly a request to stop receiving messages.
bool isOptOut(std::string_view text);

}  // namespace velkor
