// The update server's description of the latest program (latest.json) and the rules that decide
// whether this copy offers it to the owner.
//
// A description is offered only when the maker signed it: an Ed25519 signature over
// signedText() by the key whose public half this build trusts. A digest served next to the file
// proves nothing about who made the file, so an unsigned or wrongly signed description is
// ignored like one with a bad digest. A description signed more than 30 days ago is ignored too,
// so that a server cannot hold installations on an old release, and a version not newer than
// the running one is never offered, so an old signed release cannot be replayed as an update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace velkor {

// An offered program, as latest.json and /api/status show it.
struct Update {
  std::string Version;  // dotted, e.g. "1.3.0"
  std::string URL;      // where the program file is downloaded
  std::string SHA256;   // of the file: 64 lower-case hexadecimal characters
  std::int64_t Size = 0;
  std::string Notes;    // release notes shown to the owner

  friend bool operator==(const Update&, const Update&) = default;
};

nlohmann::ordered_json updateJSON(const Update& update);

// The largest program file an update may bring, and the most of latest.json that is read.
inline constexpr std::int64_t kMaxUpdateSize = 64 << 20;
inline constexpr std::size_t kMaxDescriptionBytes = 64 << 10;

// Whether dotted version `a` is newer than `b`: components compared as decimal numbers, a
// component that is not a number counting as 0 and a missing one as 0 ("1.10" > "1.9",
// "1.2.0.1" > "1.2.0", "1.2" == "1.2.0").
bool newerVersion(std::string_view a, std::string_view b);

// The text the maker signs: one "name value" line each for version, url, sha256, size,
// published and notes (last, the only value that may hold line breaks), after the line
// "velkor-update 1", every line ending in "\n".
std::string signedText(const Update& update, std::string_view published);

// What this copy trusts and runs.
struct UpdateTrust {
  std::string homeBase;      // the update server's base URL, without the final "/"
  std::string publicKeyHex;  // the maker's Ed25519 public key, 64 hex characters; empty: none
  std::string runningVersion;
  std::int64_t maxSize = kMaxUpdateSize;  // the largest program file accepted
};

// How old a signed description may be, and how far ahead of this machine's clock.
inline constexpr base::Duration kMaxDescriptionAge = std::chrono::hours(24 * 30);
inline constexpr base::Duration kMaxDescriptionAhead = std::chrono::hours(24);

struct Described {
  std::optional<Update> offered;  // set when the description is to be offered
  std::string ignoredBecause;     // otherwise why it is not, for the process log
};

// Reads latest.json. Fails (the server gave no readable description) when `body` is not a
// JSON object with the fields of an Update of the right types; otherwise says whether the
// description is offered under `trust` at `now`.
base::Result<Described> readDescription(std::string_view body, const UpdateTrust& trust,
                                        base::Time now);

// True when `hex` is an Ed25519 public key as this program takes it (64 lower-case hex).
bool validPublicKeyHex(std::string_view hex);

}  // namespace velkor
