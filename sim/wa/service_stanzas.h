// Stanzas the stand-in sends on its own: the login answers and the pushes a test switches on
// (stream errors, stream end, info broadcasts, the prekey count notification, a stray ack, an
// unknown tag). Each is what the service sends; a test hands them to WaService::Push or to
// Session::SendStanza.
#pragma once

#include <cstdint>
#include <string>

#include "sim/wa/stanza.h"

namespace velkor::sim::wa {

// The server's own address.
StanzaAddress ServerAddress();

// A login refusal and the attributes its reason carries.
struct LoginFailure {
  int reason = 401;
  std::string message;  // "message", optional
  // 402 (temporary ban): the ban code and the seconds until it ends.
  std::string code;
  std::string expire;
  // 403: the texts the phone shows.
  std::string logoutHeader;
  std::string logoutSubtext;
};

// <success lid="..." t="..."/>; `lid` empty leaves the attribute out.
Stanza SuccessStanza(const std::string& lid, std::int64_t unixTime);
// <failure reason="..." .../> with the attributes set in `f`.
Stanza FailureStanza(const LoginFailure& f);

// What kind of conflict a stream error names, if any.
enum class Conflict { kNone, kReplaced, kDeviceRemoved };
// <stream:error code="..."><conflict type="..."/></stream:error>; `code` empty leaves it out.
Stanza StreamErrorStanza(const std::string& code, Conflict conflict = Conflict::kNone);
// <xmlstreamend/>
Stanza StreamEndStanza();

// Info broadcasts: <ib> with one child.
Stanza OfflinePreviewStanza(int count, int appdata, int message, int notification, int receipt);
Stanza OfflineStanza(int count);
Stanza DirtyStanza(const std::string& type, std::int64_t timestamp);
Stanza DowngradeWebclientStanza();

// <notification from=server type="companion_reg_refresh" id=...><child/></notification>: the
// service asks a pairing device for a new ADV secret. `child` is "companion_reg_refresh" or
// "pair-device-rotate-qr".
Stanza CompanionRegRefreshStanza(const std::string& child, const std::string& id);

// <notification from=server type="encrypt" id=...><count value="N"/></notification>
Stanza EncryptCountStanza(int count, const std::string& id);
// An <ack> whose id the client never used.
Stanza StrayAckStanza(const std::string& id);
// A stanza with a tag no handler knows.
Stanza UnknownTagStanza(const std::string& tag = "velkor-unknown");

// <iq from=server id=... type="result"/> and the error form with <error code text/>.
Stanza IqResult(const std::string& id);
Stanza IqError(const std::string& id, int code, const std::string& text);

}  // namespace velkor::sim::wa
