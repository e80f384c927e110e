// Media against the stand-in's media hosts: a customer's photo and voice note as the client
// downloads them, and a photo the client uploads as the receiving phone opens it. The stand-in
// encrypts and decrypts with its own media code, so a mistake on one side is not mirrored.
#include <gtest/gtest.h>

#include "corvane/proto/e2e.pb.h"
#include "tests/standin_client.h"

namespace velkor::testing {
namespace {

base::Bytes photo(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 31 + 5);
  return b;
}

class MediaCrossTest : public StandInClientTest {};

TEST_F(MediaCrossTest, ACustomersPhotoAndVoiceNoteDownload) {
  const base::Bytes image = photo(150'000);
  auto sent = service().SendImage(alice_, image, "this one?");
  ASSERT_TRUE(sent) << sent.error().text();
  auto got = message(sent->id);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Message->has_imagemessage());
  auto bytes = client_->Media().Download(base::Context::Background(),
                                         corvane::media::Downloadable(got->Message->imagemessage()),
                                         {.MaxSize = 8 << 20});
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, image);

  const base::Bytes voice = photo(9'000);
  sent = service().SendVoiceNote(alice_, voice);
  ASSERT_TRUE(sent) << sent.error().text();
  got = message(sent->id);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Message->has_audiomessage());
  bytes = client_->Media().Download(base::Context::Background(),
                                    corvane::media::Downloadable(got->Message->audiomessage()));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, voice);
}

TEST_F(MediaCrossTest, AnUploadedPhotoOpensOnTheReceivingSide) {
  const base::Bytes image = photo(70'000);
  auto uploaded = client_->Media().Upload(base::Context::Background(), image,
                                          corvane::media::MediaImage);
  ASSERT_FALSE(uploaded.Error) << uploaded.Error->text();
  const corvane::media::UploadResponse* up = &uploaded.Response;
  corvane::proto::ImageMessage m;
  m.set_mimetype("image/jpeg");
  m.set_url(up->URL);
  m.set_directpath(up->DirectPath);
  m.set_mediakey(std::string(up->MediaKey.begin(), up->MediaKey.end()));
  m.set_fileencsha256(std::string(up->FileEncSHA256.begin(), up->FileEncSHA256.end()));
  m.set_filesha256(std::string(up->FileSHA256.begin(), up->FileSHA256.end()));
  m.set_filelength(up->FileLength);
  auto opened = service().OpenMedia(m);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, image);

  // And the client reads its own upload back.
  auto back = client_->Media().Download(base::Context::Background(),
                                        corvane::media::Downloadable(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, image);
}

}  // namespace
}  // namespace velkor::testing
