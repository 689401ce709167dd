/*
 * Checks that errors keep their identity, kind and message through wrapping, joining and the
 * Result helpers. The tests build small chains from a local sentinel or the shared ones, then
 * query them from the top.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace marlix {
namespace {

const Error& ErrSentinel() {
  static const Error e("insufficient proven ultrapeers");
  return e;
}

TEST(Error, WrappingKeepsSentinelIdentityAndMessage) {
  Error once = Error::Wrap("create message id", ErrSentinel());
  Error twice = Error::Wrap("search", once);
  Error custom = Error::WithCause(ErrSentinel().message() + ": have 0, need 1", ErrSentinel());

  EXPECT_EQ(twice.message(), "search: create message id: insufficient proven ultrapeers");
  EXPECT_EQ(custom.message(), "insufficient proven ultrapeers: have 0, need 1");
  // The braced list copies each error, so this also shows that a copy still matches its sentinel.
  for (const Error& e : {ErrSentinel(), once, twice, custom}) EXPECT_TRUE(e.Is(ErrSentinel()));

  // Same text is not the same error.
  Error lookalike("insufficient proven ultrapeers");
  EXPECT_FALSE(lookalike.Is(ErrSentinel()));
  EXPECT_FALSE(ErrSentinel().Is(lookalike));
}

TEST(Error, KindsSurviveWrappingAndJoining) {
  Error wrapped = Error::Wrap("read header", ErrTimeout());
  EXPECT_EQ(wrapped.code(), ErrorCode::kTimeout);
  EXPECT_TRUE(wrapped.Is(ErrorCode::kTimeout));
  EXPECT_FALSE(wrapped.Is(ErrorCode::kCanceled));

  // The joined node itself has kind kOther, so both checks below succeed only by descending
  // through the second entry to the wrapped sentinel.
  Error joined = Error::Join({Error("first rule"), Error::Wrap("second", ErrCanceled())});
  EXPECT_EQ(joined.message(), "first rule\nsecond: context canceled");
  EXPECT_TRUE(joined.Is(ErrCanceled()));
  EXPECT_TRUE(joined.Is(ErrorCode::kCanceled));
  EXPECT_TRUE(Error::Join({ErrClosed()}).SameAs(ErrClosed()));
}

TEST(Error, ResultHelpers) {
  // The lambda needs its explicit return type: Fail gives a std::unexpected, which converts to
  // Result<int> only when that type is named.
  auto fails = []() -> Result<int> { return Fail("open store", ErrEndOfStream()); };
  Result<int> r = fails();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open store: EOF");
  EXPECT_TRUE(FailedWith(r, ErrEndOfStream()));
  EXPECT_TRUE(FailedWith(r, ErrorCode::kEndOfStream));
  // A successful result holds no error, so FailedWith must test for a value before it looks at
  // one.
  EXPECT_FALSE(FailedWith(Result<int>(3), ErrorCode::kEndOfStream));

  Error missing = Error::FromErrno("open peers.json", ENOENT);
  // The system text starts "No such"; its N is lowered because the next letter is not a capital.
  EXPECT_EQ(missing.message(), "open peers.json: no such file or directory");
  EXPECT_TRUE(missing.Is(ErrorCode::kNotExist));
}

}  // namespace
}  // namespace marlix
