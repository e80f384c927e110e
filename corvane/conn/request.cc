// Requests: the client's connection as request tracking sees it, and the request operations.
#include "corvane/binary/encoder.h"
#include "corvane/conn/client.h"
#include "corvane/conn/connection.h"
#include "corvane/iq/tracker.h"

namespace corvane {

class Client::RequestLink final : public iq::Link {
 public:
  explicit RequestLink(Client& c) : c_(c) {}

  base::Result<base::Bytes> WriteNode(const base::Context& ctx, const Node& node) override {
    return c_.writeNode(ctx, node);
  }
  base::Status WriteFrame(const base::Context& ctx, std::span<const std::uint8_t> frame) override {
    return c_.writeFrame(ctx, frame);
  }
  bool WaitForConnection(std::chrono::nanoseconds timeout) override {
    return c_.WaitForConnection(timeout);
  }

 private:
  Client& c_;
};

std::unique_ptr<iq::Link> Client::newRequestLink() { return std::make_unique<RequestLink>(*this); }

std::string Client::GenerateRequestID() { return requests_->NextID(); }

base::Status Client::writeFrame(const base::Context& ctx, std::span<const std::uint8_t> data) {
  auto conn = current();
  if (!conn || !conn->noise) return base::Fail(kErrNotConnected);
  return conn->noise->SendFrame(ctx, data);
}

base::Result<base::Bytes> Client::writeNode(const base::Context& ctx, const Node& node) {
  if (!current()) return base::Fail(kErrNotConnected);
  bool keepAlive = false;
  if (node.Tag == "iq") {
    auto it = node.Attrs.find("id");
    base::MutexLock lock(keepAliveIDMu_);
    keepAlive = it != node.Attrs.end() && std::holds_alternative<std::string>(it->second) &&
                std::get<std::string>(it->second) == lastKeepAliveID_;
  }
  if (!keepAlive) sendLog_->Debugf("{}", node.String());
  auto data = Marshal(node);
  if (!data) return base::Fail(base::Wrapf(data.error(), "failed to marshal node: {}", data.error()));
  if (auto st = writeFrame(ctx, *data); !st) return base::Fail(st.error());
  return std::move(*data);
}

base::Status Client::SendNode(const base::Context& ctx, const Node& node) {
  return requests_->SendNode(ctx, node);
}

base::Result<Node> Client::SendIQ(const base::Context& ctx, InfoQuery query) {
  return requests_->SendIQ(ctx, std::move(query));
}

}  // namespace corvane
