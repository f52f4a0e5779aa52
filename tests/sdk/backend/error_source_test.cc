/*
 * Checks how an error is judged to be cancelled, downstream or the plugin's own, and how that
 * judgement is shared within one call. The judgement depends on marks and facts attached to the
 * error or to a cause beneath it, not on the message text. The later tests cover the marking
 * functions themselves and the cell in a context through which a handler reports a source to the
 * code around it.
 */
#include "sdk/backend/error_source.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kv::sdk::backend {
namespace {

// One error and the answers expected from the three predicates, in the order the loop asks them.
struct Case {
  const char* name;
  Error err;
  bool cancelled, downstream, downstream_http;
};

// The three answers widen from left to right: every cancelled row is also downstream, and every
// downstream row also counts as downstream for HTTP. Rows such as a reset connection or a failed
// name lookup count for HTTP alone.
TEST(ErrorSourceRules, Table) {
  const Error plain = Error::New("bad query");
  // Here the errno and the network mark sit on the same error.
  const Error reset =
      Error::WithFacts("read tcp: connection reset by peer", ErrorFacts{.sys_errno = ECONNRESET, .network_op = true});
  const Error refused_inner = Error::WithFacts("connect: connection refused", ErrorFacts{.sys_errno = ECONNREFUSED});
  // Here they are split: the network mark is on the outer error and the errno on its cause.
  // Judging it right takes a walk down the causes; the errno alone, as in "refused without network
  // op", is not enough.
  const Error refused_op = Error::WithFacts("dial tcp 127.0.0.1:1", ErrorFacts{.network_op = true}, refused_inner);
  // An EOF counts only below a URL error; the "bare eof" row is the counterpart.
  const Error eof_in_url =
      Error::WithFacts("Get \"https://x.localhost\"", ErrorFacts{.url_error = true}, Error::WithFacts("EOF", {.eof = true}));
  const Case cases[] = {
      {"plain", plain, false, false, false},
      {"marked downstream", DownstreamError(plain), false, true, true},
      {"marked downstream, wrapped", Error::Wrap("query A", DownstreamError(plain)), false, true, true},
      {"marked plugin", PluginError(plain), false, false, false},
      {"context canceled", Error::Wrap("request", ErrCanceled()), true, true, true},
      {"grpc cancelled", Error::WithFacts("rpc canceled", ErrorFacts{.grpc_code = 1}), true, true, true},
      {"grpc unavailable", Error::WithFacts("rpc unavailable", ErrorFacts{.grpc_code = 14}), false, false, false},
      {"network time-out", Error::WithFacts("i/o timeout", ErrorFacts{.timeout = true, .network_op = true}), false,
       true, true},
      {"io deadline", Error::WithFacts("deadline", ErrorFacts{.deadline_exceeded = true}), false, true, true},
      {"reset in network op", reset, false, false, true},
      {"refused below network op", Error::Wrap("post", refused_op), false, false, true},
      {"refused without network op", refused_inner, false, false, false},
      {"EPERM in network op", Error::WithFacts("x", ErrorFacts{.sys_errno = EPERM, .network_op = true}), false, false,
       false},
      {"name not found", Error::WithFacts("no such host", ErrorFacts{.dns_not_found = true}), false, false, true},
      {"tls verification", Error::WithFacts("x509: unknown authority", ErrorFacts{.tls_verification = true}), false,
       false, true},
      {"eof inside url error", eof_in_url, false, false, true},
      {"bare eof", Error::WithFacts("EOF", ErrorFacts{.eof = true}), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCancelledError(c.err), c.cancelled) << c.name;
    EXPECT_EQ(IsDownstreamError(c.err), c.downstream) << c.name;
    EXPECT_EQ(IsDownstreamHTTPError(c.err), c.downstream_http) << c.name;
  }
}

TEST(DownstreamError, KeepsMessageAndCause) {
  const Error cause = Error::New("401 Unauthorized");
  const Error err = DownstreamError(cause);
  // Marking an error must not change the text a user sees.
  EXPECT_EQ(err.Message(), "401 Unauthorized");
  EXPECT_EQ(err.Cause(), cause);
  // The match is on the kind of mark, found through the wrapping, and not on the message: "any"
  // matches "401 Unauthorized".
  EXPECT_TRUE(Is(Error::Wrap("outer", err), DownstreamError(Error::New("any"))));
  EXPECT_FALSE(Is(Error::Wrap("outer", err), PluginError(Error::New("any"))));
}

TEST(ErrorSourceCell, WithoutCell) {
  const Context ctx = Context::Background();
  EXPECT_EQ(ErrorSourceFromContext(ctx), "plugin");
  // Reading without a cell falls back to "plugin", but writing fails with an error, so a caller
  // can tell that its source was not recorded.
  auto st = WithSource(ctx, ErrorSource::kDownstream);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the provided context does not have a status source");
}

// The cell is shared by reference: a derived context holds the same cell and not a copy of its
// value.
TEST(ErrorSourceCell, IsSharedByDerivedContexts) {
  const Context call = WithErrorSourceCell(Context::Background());
  EXPECT_EQ(ErrorSourceFromContext(call), "plugin");
  // A handler deeper down works on a derived context; the middleware that
  // made the cell must see what it wrote.
  const Context deeper = call.With(42);
  ASSERT_TRUE(WithSource(deeper, ErrorSource::kDownstream));
  EXPECT_EQ(ErrorSourceFromContext(call), "downstream");
  // A new call gets its own cell.
  EXPECT_EQ(ErrorSourceFromContext(WithErrorSourceCell(Context::Background())), "plugin");
}

}  // namespace
}  // namespace kv::sdk::backend
