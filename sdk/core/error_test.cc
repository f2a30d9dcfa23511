/*
 * Checks how errors keep or lose their causes and how the chain searches classify them. The tests
 * build small chains with the public constructors, then query them with Is, Find, HasKind and
 * IsTimeout. Matching by node identity is set against matching by text, and with-source errors are
 * shown as the exception to identity.
 */
#include "sdk/core/error.h"

#include <gtest/gtest.h>

namespace sdk::core {
namespace {

TEST(Error, WrapKeepsCauseDescribeKeepsText) {
  Error base = NewError("boom");
  Error wrapped = Wrap(base, "failed to get jsonData");
  EXPECT_EQ(wrapped.message(), "failed to get jsonData: boom");
  EXPECT_TRUE(Is(wrapped, base));
  Error described = Describe(base, "error reading settings");
  EXPECT_EQ(described.message(), "error reading settings: boom");
  EXPECT_FALSE(Is(described, base));
  EXPECT_FALSE(Is(NewError("boom"), base)) << "identity, not text";
}

TEST(Error, SeveralCausesAreAllFound) {
  Error a = NewError("a");
  Error b = NewError("b");
  Error both = NewError("failed to set downstream error source: a: b", {a, b});
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  // The nil in the middle adds neither a cause nor an empty line.
  Error joined = Join({a, Error(), b});
  EXPECT_EQ(joined.message(), "a\nb");
  EXPECT_TRUE(Is(joined, b));
  EXPECT_TRUE(Join({Error(), Error()}).nil());
}

TEST(Error, KindsThroughTheChain) {
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
    bool timeout;
  };
  Error refused = NetOpError("dial", "127.0.0.1:1", 111, "dial tcp 127.0.0.1:1: connect: connection refused");
  // Most rows wrap the classified error in plain ones, so the kind has to be found below the top
  // node. The URL row gets its timeout from its cause.
  Case cases[] = {
      {"deadline", Wrap(DeadlineExceeded(), "query"), ErrorKind::kDeadlineExceeded, true},
      {"canceled", Wrap(Wrap(Canceled(), "a"), "b"), ErrorKind::kCanceled, false},
      {"netop", Wrap(refused, "request"), ErrorKind::kNetOp, false},
      {"url with timeout", URLError("Get", "http://x", TimeoutError("i/o timeout")), ErrorKind::kURL, true},
      {"permission", Wrap(PermissionError("denied"), "read"), ErrorKind::kPermission, false},
      {"dns", DNSError("nohost", true, "lookup nohost: no such host"), ErrorKind::kDNS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(HasKind(c.err, c.kind));
    EXPECT_EQ(IsTimeout(c.err), c.timeout);
  }
  EXPECT_EQ(Find(Wrap(refused, "x"), ErrorKind::kNetOp).code(), 111);
  EXPECT_EQ(URLError("Get", "http://x", refused).message(),
            "Get \"http://x\": dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(Error, WithSourceMatchesAnyOfTheSameSource) {
  // Each call makes a new node, so a match between two results cannot come from identity.
  auto with_source = [](const char* src, Error inner) {
    ErrorData d{inner.message(), {inner}, ErrorKind::kWithSource};
    d.detail = src;
    return MakeError(std::move(d));
  };
  Error down = Wrap(with_source("downstream", NewError("x")), "outer");
  // The walk passes the plain "outer" node, then matches on "downstream" although the inner texts
  // differ, "x" against "other".
  EXPECT_TRUE(Is(down, with_source("downstream", NewError("other"))));
  // Here the inner texts are equal but the sources differ, so there is no match.
  EXPECT_FALSE(Is(down, with_source("plugin", NewError("x"))));
}

}  // namespace
}  // namespace sdk::core
