#pragma once
// Errors are values: a cheap, copyable handle to an immutable node holding the
// message, the wrapped cause, an optional error source and the facts that the
// status and error-source rules look for (system error code, time-out, ...).
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kv {

// Identifies a family of errors whose messages vary (for example "too many
// cells"), so callers can recognise them without matching text.
struct ErrorKind {
  const char* name;
};

// What a failed network or system operation reported. The HTTP layer fills
// these in; the downstream and status rules read them.
struct ErrorFacts {
  int sys_errno = 0;             // ECONNRESET, ECONNREFUSED, EHOSTUNREACH, ...
  bool timeout = false;          // a network operation reported a time-out
  bool deadline_exceeded = false;// the I/O deadline passed
  bool cancelled = false;        // the call's context was cancelled
  bool dns_not_found = false;    // name resolution said "not found"
  bool tls_verification = false; // certificate verification failed
  bool eof = false;              // unexpected end of file
  bool network_op = false;       // the error is a network operation error
  bool url_error = false;        // the error is a URL (client request) error
  bool permission = false;       // a permission error
  int grpc_code = -1;            // a gRPC status code carried by the error
};

enum class ErrorSource { kNone, kPlugin, kDownstream };

std::string_view ErrorSourceText(ErrorSource s);  // "", "plugin", "downstream"
// "plugin" and "downstream" parse; anything else gives kNone.
ErrorSource ParseErrorSource(std::string_view text);
inline bool IsValidErrorSource(ErrorSource s) { return s != ErrorSource::kNone; }

class Error {
 public:
  Error() = default;  // the absent error ("<nil>")

  static Error New(std::string message);
  // A new error with its own message that wraps `cause` (like Go's %w when
  // the message is written out in full).
  static Error WithCause(std::string message, Error cause);
  // "context: cause".
  static Error Wrap(std::string_view context, const Error& cause);
  // A network or system failure with facts.
  static Error WithFacts(std::string message, ErrorFacts facts, Error cause = {});
  // An ErrorWithSource: message of the cause, unwraps to the cause.
  static Error WithSource(ErrorSource source, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Error& other) const { return node_ == other.node_; }

  // "<nil>" for the absent error.
  const std::string& Message() const;
  Error Cause() const;
  const ErrorFacts* Facts() const;            // null when none were set
  ErrorSource OwnSource() const;              // kNone unless this is an ErrorWithSource
  const ErrorKind* Kind() const;
  Error WithKind(const ErrorKind& kind) const;  // copy of this node, tagged

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// True when `target` is in the chain of `err`: the same node (sentinel
// identity), or an ErrorWithSource of the same source when `target` is one.
bool Is(const Error& err, const Error& target);
bool IsKind(const Error& err, const ErrorKind& kind);
// First error in the chain tagged with `kind`.
Error FindKind(const Error& err, const ErrorKind& kind);
// The first ErrorWithSource in the chain, if any.
std::optional<ErrorSource> SourceInChain(const Error& err);
// The first node in the chain with facts that satisfy `pred`.
template <typename Pred>
bool AnyFacts(const Error& err, Pred pred) {
  for (Error e = err; e; e = e.Cause()) {
    if (const ErrorFacts* f = e.Facts(); f && pred(*f)) return true;
  }
  return false;
}

// Context errors, shared by the call context and the HTTP transport.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace kv
