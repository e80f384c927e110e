// Retry receipts both ways. A stand-in device that cannot decrypt one of the client's messages
// answers it with <receipt type="retry"> carrying <retry count id t v="1"/>, its <registration>
// and, from the second try on (or when asked), <keys> with a fresh prekey bundle, so the client can
// build a new session for the resend. And the client's own retry receipts, read back the way a
// sending device reads them (the bundle in <keys>, when present, is what the resend is built
// from). Pure building and parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "sim/wa/accounts.h"
#include "sim/wa/stanza.h"

namespace velkor::sim::wa {

inline constexpr std::string_view kRetryReceiptType = "retry";

// The prekey bundle a device puts into a retry receipt.
struct RetryKeys {
  CurveKey identity{};
  std::optional<OneTimePreKey> preKey;
  SignedPreKey signedPreKey;
  std::optional<base::Bytes> deviceIdentity;  // the serialised signed device identity, if any
};

struct RetryReceiptRequest {
  StanzaAddress from;     // the device that failed to decrypt
  std::string id;         // the message's id
  int count = 1;
  std::int64_t t = 0;     // the message's `t`
  std::optional<StanzaAddress> recipient;  // the chat, for the own account's devices
  std::string category;   // "peer" for a peer message
  std::uint32_t registrationId = 0;
  std::optional<RetryKeys> keys;
};
Stanza BuildRetryReceipt(const RetryReceiptRequest& request);

// A retry receipt of the client, as a sender reads it.
struct ClientRetryReceipt {
  std::string id;
  std::string to;                       // the stanza's `to`
  std::optional<int> count;             // <retry count>
  std::string retryId, retryT, retryV;  // <retry id t v>
  std::optional<std::uint32_t> registrationId;
  bool hasKeys = false;
  std::optional<PreKeyBundle> bundle;   // read from <keys> (with `registration`)
  std::optional<std::uint32_t> preKeyId;
  bool deviceIdentity = false;          // <keys> had a <device-identity>
  std::vector<std::string> problems;    // what a sender could not read or found wrong
};
ClientRetryReceipt ParseClientRetryReceipt(const Stanza& receipt);

}  // namespace velkor::sim::wa
