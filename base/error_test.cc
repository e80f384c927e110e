/*
 * Checks that wrapping keeps an error's identity and typed payload while its text grows.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kErrSample = Error::Sentinel("sample failure");

struct StatusError {
  int code;
  std::string text() const { return fmt::format("status {}", code); }
};

TEST(Error, WrappedSentinelKeepsIdentityAndText) {
  Error wrapped = Error::Wrap(Error::Wrap(kErrSample, "inner"), "outer");
  EXPECT_EQ(wrapped.text(), "outer: inner: sample failure");
  EXPECT_TRUE(Is(wrapped, kErrSample));
  // Two errors built apart have separate Reps, so equal text does not make them match.
  EXPECT_FALSE(Is(Error("sample failure"), kErrSample)) << "same text is not the same error";
}

TEST(Error, AsFindsTypedPayloadThroughWrapping) {
  Error typed = Error::Typed(StatusError{404});
  // Passed twice: first as the cause to keep, then as the argument whose text fills the message.
  Error wrapped = Wrapf(typed, "request failed: {}", typed);
  EXPECT_EQ(wrapped.text(), "request failed: status 404");
  ASSERT_NE(As<StatusError>(wrapped), nullptr);
  EXPECT_EQ(As<StatusError>(wrapped)->code, 404);
  EXPECT_EQ(As<StatusError>(Error("plain")), nullptr);
}

}  // namespace
}  // namespace base
