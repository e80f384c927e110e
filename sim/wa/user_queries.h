// The service's answers to a client's questions about users: the user-sync query ("usync": who
// has an account, by phone number or address, with its devices, LID, status, picture and
// business details) and the privacy-token query by which a client issues its trusted-contact
// tokens. Pure logic over an AccountBook; the service carries the stanzas (wa_service.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/wa/accounts.h"
#include "sim/wa/iq_answers.h"
#include "sim/wa/stanza.h"

namespace velkor::sim::wa {

// What an account shows others beside its devices. Empty parts are left out of answers.
struct UserProfile {
  std::string status;              // the `status` text
  std::string pictureId;           // the `picture` id
  std::optional<Stanza> business;  // the whole `business` answer, as given
};

// Profiles by phone-number user.
using UserProfiles = std::map<std::string, UserProfile>;

// The answer to an iq of xmlns "usync". Each `user` of the list is found by `jid` (a phone-number
// or LID address without device) or by its `contact` text ("+digits@c.us", "digits@c.us" or the
// digits alone), and answered per query child:
//   contact  → <contact type="in|out">the text as asked</contact>; `jid` is the LID address when
//              the query asked `addressing_mode` "lid" (else the phone-number address), `pn_jid`
//              the phone-number address. A number without an account gets type "out", `pn_jid`
//              and no `jid`.
//   devices  → <devices><device-list><device id="N"/>...</device-list></devices>, every device
//              of the account (version "2" is expected).
//   lid      → <lid val="<lid>@lid"/>
//   status, picture, business → from `profiles`, left out when not set.
//   disappearing_mode, username → nothing.
// A user asked by `jid` keeps that `jid` (and gets `pn_jid` when asked by LID). Mistakes in the
// query are problems; it is answered as far as it can be.
IqOutcome AnswerUsync(const Stanza& iq, const AccountBook& accounts, const UserProfiles& profiles);

// Whether `iq` is a usync that looks accounts up (its query asks `contact`, who has an
// account, or `lid`, the account's LID) rather than only their devices, which every send asks.
bool IsUserLookup(const Stanza& iq);

// A trusted-contact token a client issued to an account.
struct IssuedToken {
  StanzaAddress jid;     // the account the token is for
  std::int64_t t = 0;    // when it was issued, Unix seconds
  std::string type;
};

struct PrivacyOutcome {
  IqOutcome outcome;
  std::vector<IssuedToken> issued;
};

// The answer to an iq of xmlns "privacy": a set with <tokens><token jid t type/>...</tokens> is
// answered with a result and its tokens returned; a token without a user address, with a device
// part, without a decimal `t` or of a type other than "trusted_contact" is a problem and not
// counted as issued. Any other privacy query gets feature-not-implemented.
PrivacyOutcome AnswerPrivacy(const Stanza& iq);

}  // namespace velkor::sim::wa
