/*
 * Builds service stanzas as plain values: a tag, an attribute map and, where one is needed, a
 * vector with a single child. Nothing here sends a stanza or keeps state, so the functions can be
 * called in any order and the caller owns the result. Numbers are turned into decimal text, while
 * addresses stay address values in the attribute map.
 */
#include "sim/wa/service_stanzas.h"

#include "corvane/service.h"
#include "sim/wa/accounts.h"

namespace velkor::sim::wa {

namespace {

// An empty value means "not given": the attribute is left out instead of being sent as an empty
// string.
void setIf(Stanza& s, const std::string& key, const std::string& value) {
  if (!value.empty()) s.attrs[key] = value;
}

Stanza ib(Stanza child) { return {.tag = "ib", .content = std::vector<Stanza>{std::move(child)}}; }

}  // namespace

StanzaAddress ServerAddress() { return {.server = std::string(corvane::DefaultUserServer)}; }

Stanza SuccessStanza(const std::string& lid, std::int64_t unixTime) {
  Stanza s{.tag = "success"};
  s.attrs["t"] = std::to_string(unixTime);
  if (!lid.empty()) {
    // A `lid` that parses is stored as an address value; text that does not parse goes in
    // unchanged as a string, so it is still sent and not dropped.
    if (auto a = ParseAddress(lid)) {
      s.attrs["lid"] = *a;
    } else {
      s.attrs["lid"] = lid;
    }
  }
  return s;
}

Stanza FailureStanza(const LoginFailure& f) {
  Stanza s{.tag = "failure"};
  // The reason is written whatever its value, the rest only when set: a default LoginFailure gives
  // reason="401" and no other attribute.
  s.attrs["reason"] = std::to_string(f.reason);
  setIf(s, "message", f.message);
  setIf(s, "code", f.code);
  setIf(s, "expire", f.expire);
  setIf(s, "logout_message_header", f.logoutHeader);
  setIf(s, "logout_message_subtext", f.logoutSubtext);
  return s;
}

Stanza StreamErrorStanza(const std::string& code, Conflict conflict) {
  Stanza s{.tag = "stream:error"};
  setIf(s, "code", code);
  // With kNone the stanza has no content. The type is a two-way choice, so a further Conflict
  // value would come out as "device_removed" until it gets its own branch.
  if (conflict != Conflict::kNone) {
    Stanza c{.tag = "conflict"};
    c.attrs["type"] = std::string(conflict == Conflict::kReplaced ? "replaced" : "device_removed");
    s.content = std::vector<Stanza>{std::move(c)};
  }
  return s;
}

Stanza StreamEndStanza() { return {.tag = "xmlstreamend"}; }

// `count` is sent as given and not summed from the other four, so a caller who wants a consistent
// preview must add them up.
Stanza OfflinePreviewStanza(int count, int appdata, int message, int notification, int receipt) {
  Stanza c{.tag = "offline_preview"};
  c.attrs["count"] = std::to_string(count);
  c.attrs["appdata"] = std::to_string(appdata);
  c.attrs["message"] = std::to_string(message);
  c.attrs["notification"] = std::to_string(notification);
  c.attrs["receipt"] = std::to_string(receipt);
  return ib(std::move(c));
}

Stanza OfflineStanza(int count) {
  Stanza c{.tag = "offline"};
  c.attrs["count"] = std::to_string(count);
  return ib(std::move(c));
}

Stanza DirtyStanza(const std::string& type, std::int64_t timestamp) {
  Stanza c{.tag = "dirty"};
  c.attrs["type"] = type;
  c.attrs["timestamp"] = std::to_string(timestamp);
  return ib(std::move(c));
}

Stanza CompanionRegRefreshStanza(const std::string& child, const std::string& id) {
  Stanza s{.tag = "notification", .content = std::vector<Stanza>{Stanza{.tag = child}}};
  s.attrs["from"] = ServerAddress();
  s.attrs["id"] = id;
  s.attrs["type"] = std::string("companion_reg_refresh");
  return s;
}

Stanza DowngradeWebclientStanza() { return ib({.tag = "downgrade_webclient"}); }

Stanza EncryptCountStanza(int count, const std::string& id) {
  Stanza s{.tag = "notification"};
  s.attrs["from"] = ServerAddress();
  s.attrs["type"] = std::string("encrypt");
  s.attrs["id"] = id;
  Stanza c{.tag = "count"};
  c.attrs["value"] = std::to_string(count);
  s.content = std::vector<Stanza>{std::move(c)};
  return s;
}

Stanza StrayAckStanza(const std::string& id) {
  Stanza s{.tag = "ack"};
  s.attrs["id"] = id;
  s.attrs["class"] = std::string("message");
  s.attrs["from"] = ServerAddress();
  return s;
}

Stanza UnknownTagStanza(const std::string& tag) { return {.tag = tag}; }

Stanza IqResult(const std::string& id) {
  Stanza s{.tag = "iq"};
  s.attrs["from"] = ServerAddress();
  s.attrs["id"] = id;
  s.attrs["type"] = std::string("result");
  return s;
}

Stanza IqError(const std::string& id, int code, const std::string& text) {
  Stanza s{.tag = "iq"};
  s.attrs["from"] = ServerAddress();
  s.attrs["id"] = id;
  s.attrs["type"] = std::string("error");
  Stanza e{.tag = "error"};
  e.attrs["code"] = std::to_string(code);
  e.attrs["text"] = text;
  s.content = std::vector<Stanza>{std::move(e)};
  return s;
}

}  // namespace velkor::sim::wa
