#include "sim/wa/history.h"

#include <zlib.h>

#include <fmt/format.h>

#include <openssl/rand.h>

#include "base/bytes.h"

#include "corvane/service.h"
#include "sim/wa/media_crypto.h"

namespace velkor::sim::wa {

namespace {

namespace pb = corvane::proto;

// The unknown field that pads a zip bomb: wire type 2 under a number the record never uses.
constexpr std::uint32_t kBombField = 1000;
constexpr std::size_t kDeflateStep = std::size_t{1} << 20;
constexpr std::size_t kEncHandleBytes = 24;
constexpr std::size_t kSecretBytes = 32;
constexpr std::int64_t kSampleTime = 1700000000;
constexpr std::string_view kSampleGroup = "120363000000000001";

base::Bytes randomBytes(std::size_t n) {
  base::Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  return b;
}

void appendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Compresses `head` followed by `zeros` zero bytes, without holding the zeros in memory.
base::Result<base::Bytes> deflateStream(std::string_view head, std::uint64_t zeros) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) return base::Failf("sim history: deflateInit");
  base::Bytes out;
  base::Bytes buffer(kDeflateStep);
  const std::string zeroBlock(kDeflateStep, '\0');
  auto pump = [&](std::string_view in, int flush) -> bool {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return false;
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    return true;
  };
  bool ok = pump(head, Z_NO_FLUSH);
  for (std::uint64_t left = zeros; ok && left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kDeflateStep));
    ok = pump(std::string_view(zeroBlock).substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  if (ok) ok = pump({}, Z_FINISH);
  deflateEnd(&z);
  if (!ok) return base::Failf("sim history: deflate failed");
  return out;
}

std::string address(const std::string& user, std::string_view server) {
  return user + "@" + std::string(server);
}

HistoryConversation sampleConversation(const std::string& chat, const HistoryPeer& peer,
                                       std::int64_t t) {
  HistoryConversation c{.id = chat,
                        .tcToken = randomBytes(24),
                        .tcTokenTimestamp = static_cast<std::uint64_t>(t),
                        .tcTokenSenderTimestamp = static_cast<std::uint64_t>(t - 60)};
  c.messages.push_back({.id = "3EB0" + base::hexEncode(randomBytes(8)),
                        .text = "hello from " + peer.pushName,
                        .t = t,
                        .secret = randomBytes(kSecretBytes)});
  c.messages.push_back({.id = "3EB0" + base::hexEncode(randomBytes(8)),
                        .fromMe = true,
                        .text = "hello " + peer.pushName,
                        .t = t + 1,
                        .secret = randomBytes(kSecretBytes)});
  return c;
}

}  // namespace

pb::HistorySync BuildHistorySync(const HistoryChunk& chunk) {
  pb::HistorySync h;
  h.set_synctype(chunk.type);
  h.set_chunkorder(chunk.chunkOrder);
  h.set_progress(chunk.progress);
  for (const auto& c : chunk.conversations) {
    auto* conv = h.add_conversations();
    conv->set_id(c.id);
    for (const auto& m : c.messages) {
      auto* web = conv->add_messages()->mutable_message();
      auto* key = web->mutable_key();
      key->set_remotejid(c.id);
      key->set_fromme(m.fromMe);
      key->set_id(m.id);
      if (!m.keyParticipant.empty()) key->set_participant(m.keyParticipant);
      if (!m.participant.empty()) web->set_participant(m.participant);
      if (!m.text.empty()) web->mutable_message()->set_conversation(m.text);
      if (m.t != 0) web->set_messagetimestamp(static_cast<std::uint64_t>(m.t));
      if (!m.secret.empty()) web->set_messagesecret(base::toText(m.secret));
    }
    if (!c.tcToken.empty()) {
      conv->set_tctoken(base::toText(c.tcToken));
      conv->set_tctokentimestamp(c.tcTokenTimestamp);
      conv->set_tctokensendertimestamp(c.tcTokenSenderTimestamp);
    }
  }
  for (const auto& p : chunk.pushNames) {
    auto* name = h.add_pushnames();
    name->set_id(p.id);
    name->set_pushname(p.name);
  }
  for (const auto& m : chunk.lidMappings) {
    auto* mapping = h.add_phonenumbertolidmappings();
    mapping->set_pnjid(m.pn);
    mapping->set_lidjid(m.lid);
  }
  if (chunk.lidMigrationTime) {
    h.mutable_globalsettings()->set_chatdblidmigrationtimestamp(*chunk.lidMigrationTime);
  }
  if (!chunk.companionNonce.empty()) h.set_companionmetanonce(chunk.companionNonce);
  if (!chunk.nctSalt.empty()) h.set_nctsalt(base::toText(chunk.nctSalt));
  return h;
}

HistoryChunk SampleHistoryChunk(HistorySyncType type, const std::vector<HistoryPeer>& peers,
                                const std::string& ownPhone) {
  HistoryChunk chunk{.type = type};
  auto conversations = [&] {
    std::int64_t t = kSampleTime;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const auto& p = peers[i];
      const std::string chat = i == 0 ? address(p.lid, corvane::HiddenUserServer)
                                      : address(p.phone, corvane::DefaultUserServer);
      chunk.conversations.push_back(sampleConversation(chat, p, t));
      t += 10;
    }
    if (peers.empty()) return;
    HistoryConversation group{.id = address(std::string(kSampleGroup), corvane::GroupServer)};
    group.messages.push_back(
        {.id = "3EB0" + base::hexEncode(randomBytes(8)),
         .keyParticipant = address(peers[0].lid, corvane::HiddenUserServer),
         .text = "in the group",
         .t = t,
         .secret = randomBytes(kSecretBytes)});
    group.messages.push_back(
        {.id = "3EB0" + base::hexEncode(randomBytes(8)),
         .participant = address(peers.back().phone, corvane::DefaultUserServer),
         .text = "also in the group",
         .t = t + 1,
         .secret = randomBytes(kSecretBytes)});
    group.messages.push_back({.id = "3EB0" + base::hexEncode(randomBytes(8)),
                              .fromMe = true,
                              .participant = address(ownPhone, corvane::DefaultUserServer),
                              .text = "mine in the group",
                              .t = t + 2,
                              .secret = randomBytes(kSecretBytes)});
    chunk.conversations.push_back(std::move(group));
  };
  auto mappings = [&] {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      chunk.lidMappings.push_back(
          {.pn = address(peers[i].phone,
                         i == 0 ? corvane::LegacyUserServer : corvane::DefaultUserServer),
           .lid = address(peers[i].lid, corvane::HiddenUserServer)});
    }
  };
  auto secrets = [&] {
    chunk.nctSalt = randomBytes(kSecretBytes);
    chunk.companionNonce = base::base64Encode(randomBytes(16));
  };
  switch (type) {
    case pb::HistorySync::PUSH_NAME:
      for (const auto& p : peers) {
        chunk.pushNames.push_back(
            {.id = address(p.phone, corvane::DefaultUserServer), .name = p.pushName});
      }
      chunk.pushNames.push_back({.id = address("21355599999", corvane::DefaultUserServer),
                                 .name = "-"});
      break;
    case pb::HistorySync::INITIAL_BOOTSTRAP:
      conversations();
      mappings();
      secrets();
      chunk.lidMigrationTime = kSampleTime - 86400;
      break;
    case pb::HistorySync::RECENT:
    case pb::HistorySync::FULL:
    case pb::HistorySync::ON_DEMAND:
    case pb::HistorySync::RECENT_CONVERSATIONS_ON_DEMAND:
      conversations();
      break;
    case pb::HistorySync::NON_BLOCKING_DATA:
      mappings();
      secrets();
      break;
    default:
      break;
  }
  return chunk;
}

base::Result<base::Bytes> ChunkBlob(const pb::HistorySync& record, ChunkFault fault,
                                    std::uint64_t bombSize) {
  std::string bytes = record.SerializePartialAsString();
  switch (fault) {
    case ChunkFault::kNone:
      return deflateStream(bytes, 0);
    case ChunkFault::kNotZlib:
      return base::Bytes(bytes.begin(), bytes.end());
    case ChunkFault::kTruncatedZlib: {
      auto blob = deflateStream(bytes, 0);
      if (!blob) return blob;
      blob->resize(std::max<std::size_t>(blob->size() / 2, 2));
      return blob;
    }
    case ChunkFault::kZipBomb:
      appendVarint(bytes, (std::uint64_t{kBombField} << 3) | 2);
      appendVarint(bytes, bombSize);
      return deflateStream(bytes, bombSize);
    case ChunkFault::kNotHistorySync:
      // `conversations` announcing 127 bytes, none following.
      bytes += "\x12\x7f";
      return deflateStream(bytes, 0);
  }
  return base::Failf("sim history: unknown chunk fault");
}

base::Result<SentChunk> PhoneHistory::SendChunk(const HistoryChunk& chunk,
                                                const ChunkOptions& options) {
  SentChunk sent{.record = BuildHistorySync(chunk)};
  auto blob = ChunkBlob(sent.record, options.fault, options.bombSize);
  if (!blob) return base::Fail(blob.error());
  sent.blob = std::move(*blob);

  pb::HistorySyncNotification& n = sent.notification;
  n.set_synctype(static_cast<pb::HistorySyncNotification::HistorySyncType>(chunk.type));
  n.set_chunkorder(chunk.chunkOrder);
  n.set_progress(chunk.progress);
  if (options.carrier == ChunkCarrier::kInline) {
    n.set_initialhistbootstrapinlinepayload(base::toText(sent.blob));
  } else {
    MediaHost* host = ports_.media ? ports_.media() : nullptr;
    if (host == nullptr) return base::Failf("sim history: no media host started");
    auto media = EncryptMedia(sent.blob, kMediaHistory);
    if (!media) return base::Fail(media.error());
    BlobKeys keys;
    if (options.withEncHandle) {
      keys.encHandle = base::base64Encode(randomBytes(kEncHandleBytes), base::Base64::kURLRaw);
      base::MutexLock lock(mu_);
      if (!lastNonce_.empty()) keys.companionSecret = lastNonce_;
    }
    sent.companionSecret = keys.companionSecret;
    if (!keys.encHandle.empty()) n.set_enchandle(keys.encHandle);
    sent.stored = host->StoreBlob(kMediaHistory.category, media->file, std::move(keys));
    n.set_filesha256(base::toText(media->fileSHA256));
    n.set_filelength(media->fileLength);
    n.set_mediakey(base::toText(media->mediaKey));
    n.set_fileencsha256(base::toText(media->fileEncSHA256));
    n.set_directpath(sent.stored->directPath);
  }

  pb::Message content;
  auto* pm = content.mutable_protocolmessage();
  pm->set_type(pb::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  *pm->mutable_historysyncnotification() = n;
  auto message = ports_.sendPeer(content, options.send);
  if (!message) return base::Fail(message.error());
  sent.message = std::move(*message);
  {
    base::MutexLock lock(mu_);
    if (!chunk.companionNonce.empty() && options.fault == ChunkFault::kNone) {
      lastNonce_ = chunk.companionNonce;
    }
    chunks_.push_back(sent);
  }
  changed();
  return sent;
}

base::Result<SentMessage> PhoneHistory::SendLIDMigration(const LIDMigration& migration) {
  pb::LIDMigrationMappingSyncPayload payload;
  for (const auto& p : migration.pairs) {
    auto* m = payload.add_pntolidmappings();
    m->set_pn(p.pn);
    m->set_assignedlid(p.assignedLid);
    if (p.latestLid != 0) m->set_latestlid(p.latestLid);
  }
  if (migration.migrationTime != 0) payload.set_chatdbmigrationtimestamp(migration.migrationTime);
  pb::Message content;
  auto* pm = content.mutable_protocolmessage();
  pm->set_type(pb::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
  // A varint that never ends: no record decodes from it.
  pm->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(
      migration.undecodable ? std::string("\x08\xff\xff\xff", 4) : payload.SerializeAsString());
  return ports_.sendPeer(content, migration.send);
}

std::vector<SentChunk> PhoneHistory::Chunks() const {
  base::MutexLock lock(mu_);
  return chunks_;
}

std::vector<HistSyncReceipt> PhoneHistory::Receipts() const {
  base::MutexLock lock(mu_);
  return receipts_;
}

bool PhoneHistory::WaitReceipts(
    const std::function<bool(const std::vector<HistSyncReceipt>&)>& pred,
    std::chrono::nanoseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::shared_ptr<base::Event> ev;
    {
      base::MutexLock lock(mu_);
      ev = changed_;
    }
    if (pred(Receipts())) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    ev->wait(base::Context::Background(), left);
  }
}

void PhoneHistory::TakeReceipt(int connection, const Stanza& receipt) {
  HistSyncReceipt r{.connection = connection, .stanza = receipt};
  {
    base::MutexLock lock(mu_);
    const std::string id = receipt.attr("id");
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      if (chunks_[i].message.id == id) r.chunk = i;
    }
    if (!r.chunk) {
      r.problems.push_back(fmt::format("id \"{}\" names no history chunk", id));
    } else {
      // The own account: the receiving device's user and server, without a device.
      const StanzaAddress& device = chunks_[*r.chunk].message.to;
      const std::string own = device.user + "@" + device.server;
      if (receipt.attr("to") != own) {
        r.problems.push_back(fmt::format("to \"{}\", want \"{}\"", receipt.attr("to"), own));
      }
    }
    receipts_.push_back(std::move(r));
  }
  changed();
}

void PhoneHistory::changed() {
  base::MutexLock lock(mu_);
  changed_->set();
  changed_ = std::make_shared<base::Event>();
}

}  // namespace velkor::sim::wa
