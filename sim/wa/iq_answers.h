// The service's answers to the info queries a linked client sends on its own: keep-alive,
// passive/active, logout (removing the companion), the prekey count, the prekey upload (every
// field checked, the keys stored) and prekey bundle fetches (one one-time prekey taken per
// bundle). Other queries get an error answer. Pure logic over an AccountBook: the connection
// that carries the stanzas is the caller's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/wa/accounts.h"
#include "sim/wa/stanza.h"

namespace velkor::sim::wa {

// Error answers of the stand-in (code and text of the <error> child). The service's own codes
// for these cases are not known; these are the usual ones for the situations.
inline constexpr int kIqBadRequest = 400;          // "bad-request": a malformed query
inline constexpr int kIqNotAuthorized = 401;       // "not-authorized": no logged-in device
inline constexpr int kIqNotFound = 404;            // "item-not-found": no such device or keys
inline constexpr int kIqNotImplemented = 501;      // "feature-not-implemented": unknown query

// How a bundle answer is laid out; the client must read every form.
struct BundleLayout {
  bool listWrapper = true;   // the <user> nodes inside a <list> child (else right in the iq)
  bool keysWrapper = false;  // the key material inside a <keys> child of <user>
};

// How a fetch keeps one device's bundle back (a fault a test switches on): the device's <user>
// carries an <error> (404 item-not-found), or is left out of the answer.
enum class BundleWithheld { kError, kLeftOut };
// By the device's phone-number address text ("<phone>:<device>@s.whatsapp.net"); a fetch by the
// device's LID address is withheld too.
using WithheldBundles = std::map<std::string, BundleWithheld>;

// Who asks: the device the connection logged in as, or none on a pairing connection.
struct IqAsker {
  std::optional<StanzaAddress> device;
};

struct IqOutcome {
  Stanza answer;
  // What was wrong with the query, one line each (empty when it was right).
  std::vector<std::string> problems;
  // Set by passive/active queries: the state asked for.
  std::optional<bool> passive;
  // Set when a logout removed a device.
  std::optional<StanzaAddress> removed;
};

// The answer to one <iq> of type get or set.
IqOutcome AnswerIq(const Stanza& iq, const IqAsker& asker, AccountBook& accounts,
                   const BundleLayout& layout = {}, const WithheldBundles& withheld = {});

// An error answer with the usual text of `code`, and `problem` recorded.
IqOutcome IqFailure(const std::string& id, int code, std::string problem);

}  // namespace velkor::sim::wa
