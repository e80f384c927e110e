// Text helpers shared by the assistant, the campaigns and the page: white space as the
// assistant understands it, the short hashes that identify texts and replies in state.json, and
// counted nouns in Arabic.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace velkor {

// Text without Unicode white space at either end (what "trimmed" means throughout the assistant).
std::string_view trimSpace(std::string_view text);
// Text with every run of Unicode white space (line breaks included) replaced by one blank and
// none at either end.
std::string collapseSpace(std::string_view text);

// SHA-256 of the parts joined by single NUL bytes; the first 16 bytes in lower-case hex.
std::string hashOf(std::span<const std::string_view> parts);
std::string hashOf(std::initializer_list<std::string_view> parts);
// hashOf of the text without white space at either end.
std::string textHash(std::string_view text);

// The plural categories of Arabic, as the page's Intl.PluralRules('ar') names them: 0, 1, 2,
// 3-10, 11-99, and everything else (100-102, 200-202, ...), the last three by n mod 100.
enum class PluralCategory { kZero, kOne, kTwo, kFew, kMany, kOther };
PluralCategory arabicPluralCategory(long long n);

// A counted noun in the six forms, each a fmt pattern that may hold "{}" for the number (the
// forms for one and two usually spell the number in the noun: "رسالة واحدة", "رسالتين").
// The forms are written for the place the count appears in: the nouns below are in the genitive,
// as after a preposition ("بعد ثانيتين", "إلى زبونين").
struct CountedNoun {
  std::string_view zero, one, two, few, many, other;
};
inline constexpr CountedNoun kMessagesCounted{"{} رسالة", "رسالة واحدة", "رسالتين", "{} رسائل",
                                              "{} رسالة", "{} رسالة"};
inline constexpr CountedNoun kCustomersCounted{"{} زبون", "زبون واحد", "زبونين", "{} زبائن",
                                               "{} زبونًا", "{} زبون"};
inline constexpr CountedNoun kSecondsCounted{"{} ثانية", "ثانية واحدة", "ثانيتين", "{} ثوانٍ",
                                             "{} ثانية", "{} ثانية"};
inline constexpr CountedNoun kNumbersCounted{"{} رقم", "رقم واحد", "رقمين", "{} أرقام",
                                             "{} رقمًا", "{} رقم"};

// `n` with its noun in the form its category takes, e.g. counted(11, kCustomersCounted) is
// "11 زبونًا". Numbers are written in ASCII digits, as in every other text of the program.
std::string counted(long long n, const CountedNoun& noun);

}  // namespace velkor
