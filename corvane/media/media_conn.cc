// The media-connection query and its cache.
#include "corvane/binary/attrs.h"
#include "corvane/media/media.h"
#include "corvane/service.h"
#include "corvane/types/jid.h"

namespace corvane::media {

Manager::Manager(ClientPort& client) : client_(client) {}

base::HTTPClient Manager::http() {
  std::string pem = client_.trustedCAPEM();
  base::MutexLock lock(httpMu_);
  if (!http_ || httpCAPEM_ != pem) {
    http_.emplace(base::Duration::zero(), pem);
    httpCAPEM_ = std::move(pem);
  }
  return *http_;
}

base::Result<MediaConn> Manager::RefreshMediaConn(const base::Context& ctx, bool force) {
  base::MutexLock lock(mu_);
  // The comparison is strict, so a connection is still served at the very moment it expires.
  // `force` skips the cache without looking at its age.
  if (!conn_ || force || client_.timers().wallNow() > conn_->Expiry()) {
    // Dropped first: a failed query leaves nothing cached, so the next caller asks again.
    conn_.reset();
    auto fresh = queryMediaConn(ctx);
    if (!fresh) return base::Fail(fresh.error());
    conn_ = std::move(*fresh);
  }
  return *conn_;
}

base::Result<MediaConn> Manager::queryMediaConn(const base::Context& ctx) {
  // Read before the request, so that the time the query takes counts against the TTL and does not
  // lengthen the cached life.
  const base::Time asked = client_.timers().wallNow();
  auto resp = client_.SendIQ(ctx, InfoQuery{.Namespace = "w:m",
                                            .Type = "set",
                                            .To = NewJID("", DefaultUserServer),
                                            .Content = std::vector<Node>{Node{.Tag = "media_conn"}}});
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "failed to query media connections: {}",
                                           resp.error()));
  auto children = resp->GetChildren();
  // Only the first child is considered; a media_conn behind another element is refused.
  if (children.empty() || children.front().Tag != "media_conn") {
    return base::Failf("failed to query media connections: unexpected child tag");
  }
  const Node& el = children.front();
  MediaConn mc;
  auto ag = el.AttrGetter();
  mc.Auth = ag.String("auth");
  mc.TTL = ag.Int("ttl");
  mc.AuthTTL = ag.Int("auth_ttl");
  mc.MaxBuckets = ag.Int("max_buckets");
  // The getter gathers the failures of the reads above, so one check covers all four attributes; a
  // missing or non-numeric one refuses the whole answer.
  if (auto err = ag.Error()) {
    return base::Fail(base::Wrapf(*err, "failed to parse media connections: {}", *err));
  }
  mc.FetchedAt = asked;
  for (const Node& child : el.GetChildren()) {
    if (child.Tag != "host") {
      client_.log()->Warnf("Unexpected child in media_conn element: {}", child.Tag);
      // A foreign child is skipped, but a host without a name refuses the whole answer. An empty
      // host list passes here and is reported by the download as kErrNoMediaHosts.
      continue;
    }
    auto hag = child.AttrGetter();
    MediaConnHost host{.Hostname = hag.String("hostname")};
    if (auto err = hag.Error()) {
      return base::Fail(base::Wrapf(*err, "failed to parse media connection host: {}", *err));
    }
    mc.Hosts.push_back(std::move(host));
  }
  return mc;
}

}  // namespace corvane::media
