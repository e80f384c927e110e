// Privacy tokens: the trusted-contact token a contact gave this account (attached to messages
// to it), the one this client issues to its contacts once per 7-day period, and the cstoken
// derived from the account's NCT salt.
#include "corvane/binary/attrs.h"
#include "corvane/iq/errors.h"
#include "corvane/user/state.h"
#include "corvane/util/hashutil.h"

namespace corvane::user {
namespace {

constexpr std::int64_t kPeriodSeconds = 7 * 24 * 3600;
constexpr std::chrono::hours kExpiryInterval{24};

// A token without a time counts as expired. One dated exactly at the cutoff is still valid,
// because the comparison is strict.
bool expired(const PrivacyToken& token, base::Time now) {
  return token.Timestamp.isZero() || token.Timestamp < TokenCutoff(now);
}

}  // namespace

// Divides rounding down, also before 1970, where C++ division would round towards zero. Second -1
// becomes (-1 - 604800 + 1) / 604800 = -1, not 0, so periods stay equally long on both sides of
// zero. Second 1 800 000 000 lies in period 2976.
std::int64_t TokenPeriod(base::Time t) {
  const std::int64_t s = t.unix();
  return s >= 0 ? s / kPeriodSeconds : (s - kPeriodSeconds + 1) / kPeriodSeconds;
}

// Moves in whole periods, not with the clock. At 1 800 000 000 the result is (2976 - 3) * 604800 =
// 1 798 070 400, about 22 days back. Depending on where in its period it was dated, a token
// therefore lasts more than 21 and at most 28 days.
base::Time TokenCutoff(base::Time now) {
  return base::Time::FromUnix((TokenPeriod(now) - 3) * kPeriodSeconds);
}

bool Manager::QualifiesForTokens(const JID& to) const {
  return (to.Server == DefaultUserServer || to.Server == HiddenUserServer) && to.User != "0" &&
         !to.IsBot();
}

// Tokens are kept under the account's LID when one is known, so that a contact reached once by
// phone number and once by LID has one token.
JID Manager::tokenAddress(const base::Context& ctx, const JID& to) {
  const JID account = to.ToNonAD();
  // Only phone-number accounts need the mapping; a LID comes back as it is, without its device
  // part.
  if (account.Server != DefaultUserServer) return account;
  auto lid = client_.device()->LIDs->GetLIDForPN(ctx, account);
  if (!lid) {
    client_.log()->Warnf("Failed to resolve LID for tctoken JID {}: {}", account.String(),
                         lid.error());
    // A failed lookup falls back to the phone number, so the caller goes on and at worst finds no
    // token under that address.
    return account;
  }
  return lid->IsZero() ? account : lid->ToNonAD();
}

// There are three outcomes to tell apart: an error when the store failed, an empty optional when
// there is no token, and the token itself.
base::Result<std::optional<PrivacyToken>> Manager::loadToken(const base::Context& ctx,
                                                             const JID& address) {
  auto token = client_.device()->PrivacyTokens->GetPrivacyToken(ctx, address);
  if (!token) return base::Fail(base::Wrapf(token.error(), "failed to get privacy token: {}", token.error()));
  return std::move(*token);
}

// Looks in memory first, then in the stored record, and copies a usable stored time into the map,
// where ShouldIssueToken reads it. A zero time means unknown or, for a stored one, older than the
// cutoff. The lookup and the insert share one lock, so no other issue can slip in between.
base::Time Manager::rememberedIssueTime(const JID& address,
                                        const std::optional<PrivacyToken>& stored) {
  const base::Time now = client_.timers().wallNow();
  base::MutexLock lock(state_->issuedMu);
  auto& issued = state_->issued;
  auto it = issued.find(address);
  if (it != issued.end()) return it->second;
  // After a restart the issue times come back from what the store recorded.
  if (stored && !stored->SenderTimestamp.isZero() && !(stored->SenderTimestamp < TokenCutoff(now))) {
    issued[address] = stored->SenderTimestamp;
    return stored->SenderTimestamp;
  }
  return base::Time{};
}

void Manager::maybeDeleteExpiredTokens() {
  State& st = *state_;
  // exchange returns the previous value, so exactly one caller finds false and becomes the holder.
  // Each path from here must give the flag back, or no later deletion could start.
  if (st.expiring.exchange(true)) return;
  const base::Time now = client_.timers().wallNow();
  const std::int64_t last = st.lastExpiry.load();
  // Zero means that no deletion has been started by this manager. Otherwise 86 400 seconds must
  // have passed.
  if (last != 0 && now.unix() - last < std::chrono::seconds(kExpiryInterval).count()) {
    st.expiring = false;
    return;
  }
  // Noted before the deletion runs, so a failed one is not tried again until the next interval.
  st.lastExpiry = now.unix();
  const base::Context bg = client_.backgroundContext();
  const bool started = client_.spawn([this, bg, now] {
    auto log = client_.log();
    auto gone = client_.device()->PrivacyTokens->DeleteExpiredPrivacyTokens(bg, TokenCutoff(now));
    if (!gone) {
      log->Warnf("Failed to remove expired tctokens from DB: {}", gone.error());
    } else if (*gone > 0) {
      log->Debugf("Removed {} expired tctokens from DB", *gone);
    }
    state_->expiring = false;
  });
  // The task that would have released the flag will not run, so it is released here.
  if (!started) st.expiring = false;
}

// An empty result is the ordinary answer for a recipient without a usable token; errors are kept
// for a missing session and a failing store. Callers can thus send without a token in the first
// case.
base::Result<std::optional<base::Bytes>> Manager::TokenFor(const base::Context& ctx,
                                                           const JID& to) {
  if (!client_.device()->ID) return base::Fail(kErrNoSession);
  if (!QualifiesForTokens(to)) return std::optional<base::Bytes>{};
  maybeDeleteExpiredTokens();
  const JID address = tokenAddress(ctx, to);
  auto token = loadToken(ctx, address);
  if (!token) return base::Fail(token.error());
  if (!*token) return std::optional<base::Bytes>{};
  // Called for its side effect: it puts the stored issue time back into memory. ShouldIssueToken
  // looks only there, so after a restart it would report a token as due if this step were left out
  // or moved below the expiry check.
  rememberedIssueTime(address, *token);
  if ((*token)->Token.empty() || expired(**token, client_.timers().wallNow())) {
    return std::optional<base::Bytes>{};
  }
  return std::optional<base::Bytes>{std::move((*token)->Token)};
}

// Does not fail a send: a store error, a missing salt and an unknown LID all give nullopt, the
// first with a warning.
std::optional<base::Bytes> Manager::CSTokenFor(const base::Context& ctx, const JID& to) {
  if (!QualifiesForTokens(to)) return std::nullopt;
  auto log = client_.log();
  auto salt = client_.device()->NCTSalt->GetNCTSalt(ctx);
  if (!salt) {
    log->Warnf("Failed to load NCT salt for cstoken: {}", salt.error());
    return std::nullopt;
  }
  if (!*salt || (*salt)->empty()) return std::nullopt;
  // The device part is dropped so that 2000:3 and 2000 yield the same token.
  JID lid = to.ToNonAD();
  if (lid.Server == DefaultUserServer) {
    auto mapped = client_.device()->LIDs->GetLIDForPN(ctx, lid);
    // Unlike tokenAddress, there is no fallback to the phone number here, because the MAC is taken
    // over the text of the LID.
    if (!mapped) {
      log->Warnf("Failed to resolve LID for cstoken JID {}: {}", lid.String(), mapped.error());
      return std::nullopt;
    }
    if (mapped->IsZero()) return std::nullopt;
    lid = mapped->ToNonAD();
  }
  // The salt is the key and the LID's text, such as "7000@lid", is the message; the result is 32
  // bytes long.
  const auto mac = hashutil::HMACSHA256(**salt, base::asBytes(lid.String()));
  return base::Bytes(mac.begin(), mac.end());
}

// Compares period numbers, not elapsed time: a token issued in the last second of period 2975 is
// due again one second later, in 2976. Only memory is consulted, so TokenFor should run first for
// a contact whose issue time may be in the store.
bool Manager::ShouldIssueToken(const base::Context& ctx, const JID& to) {
  if (!QualifiesForTokens(to)) return false;
  const JID address = tokenAddress(ctx, to);
  base::Time issued;
  {
    base::MutexLock lock(state_->issuedMu);
    if (auto it = state_->issued.find(address); it != state_->issued.end()) issued = it->second;
  }
  return issued.isZero() || TokenPeriod(issued) < TokenPeriod(client_.timers().wallNow());
}

void Manager::IssueTokenInBackground(const JID& to, base::Time issuedAt) {
  if (!QualifiesForTokens(to)) return;
  // The task may outlive the caller's request, so it takes the client's background context and
  // copies of its arguments.
  const base::Context bg = client_.backgroundContext();
  if (!client_.spawn([this, bg, to, issuedAt] { issueToken(bg, to, issuedAt); })) {
    client_.log()->Debugf("Client is closing, privacy token not issued to {}", to.String());
  }
}

void Manager::issueToken(const base::Context& ctx, const JID& to, base::Time issuedAt) {
  auto log = client_.log();
  const JID address = tokenAddress(ctx, to);
  Node token{.Tag = "token",
             .Attrs = {{"jid", address},
                       {"t", std::to_string(issuedAt.unix())},
                       {"type", std::string("trusted_contact")}}};
  auto resp = client_.SendIQ(
      ctx, InfoQuery{.Namespace = "privacy",
                     .Type = "set",
                     .To = ServerJID(),
                     .Content = std::vector<Node>{Node{
                         .Tag = "tokens", .Content = std::vector<Node>{std::move(token)}}}});
  if (!resp) {
    log->Warnf("Failed to issue privacy token for {}: {}", address.String(), resp.error());
    return;
  }
  const base::Time now = client_.timers().wallNow();
  {
    base::MutexLock lock(state_->issuedMu);
    auto& issued = state_->issued;
    issued[address] = issuedAt;
    const base::Time cutoff = TokenCutoff(now);
    if (state_->lastIssuedCleanup.isZero() ||
        now.unix() - state_->lastIssuedCleanup.unix() >= kPeriodSeconds) {
      state_->lastIssuedCleanup = now;
      std::erase_if(issued, [&](const auto& entry) { return entry.second < cutoff; });
    }
  }
  auto stored = client_.device()->PrivacyTokens->GetPrivacyToken(ctx, address);
  if (!stored) {
    log->Warnf("Failed to load tctoken while persisting sender timestamp for {}: {}",
               address.String(), stored.error());
    return;
  }
  if (!*stored) return;
  PrivacyToken updated = **stored;
  updated.SenderTimestamp = issuedAt;
  if (auto st = client_.device()->PrivacyTokens->PutPrivacyTokens(ctx, {updated}); !st) {
    log->Warnf("Failed to persist privacy token sender timestamp for {}: {}", address.String(),
               st.error());
  }
}

void Manager::handlePrivacyTokenNotification(const base::Context& ctx, const Node& node) {
  auto log = client_.log();
  // Without an ID there is no session that the token could belong to, so the store is left alone.
  if (!client_.device()->ID) {
    log->Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  const auto tokens = node.GetOptionalChildByTag("tokens");
  if (!tokens.found) {
    log->Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  if (!ag.OK()) {
    log->Warnf("privacy_token notification didn't have a sender ({})", *ag.Error());
    return;
  }
  JID address;
  // The LID given in the stanza spares the lookup and works even when no mapping is known yet. It
  // is reduced to the account, the form under which TokenFor searches.
  if (const auto senderLID = ag.OptionalJID("sender_lid"); senderLID && !senderLID->IsZero()) {
    address = senderLID->ToNonAD();
  } else {
    address = tokenAddress(ctx, from);
  }
  // Children are judged one at a time, so an unusable one is skipped without losing the others.
  for (const Node& child : tokens.node.GetChildren()) {
    if (child.Tag != "token") {
      log->Warnf("privacy_token notification contained unexpected <{}> tag", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    const std::string type = cag.OptionalString("type");
    if (type != "trusted_contact") {
      log->Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    // The content is a variant: get_if gives null for text or child nodes, and then there are no
    // token bytes to keep.
    const auto* bytes = std::get_if<base::Bytes>(&child.Content);
    if (bytes == nullptr) {
      log->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const base::Time t = cag.UnixTime("t");
    if (!cag.OK()) log->Warnf("privacy_token notification is missing some fields: {}", *cag.Error());
    if (auto st = client_.device()->PrivacyTokens->PutPrivacyTokens(
            ctx, {PrivacyToken{.User = address, .Token = *bytes, .Timestamp = t}});
        !st) {
      log->Errorf("Failed to save privacy token from {}: {}", from.String(), st.error());
      continue;
    }
    log->Debugf("Received privacy token from {} (ts: {})", from.String(), t.unix());
  }
}

}  // namespace corvane::user
