/*
 * Builds errors as chains of shared nodes and answers questions about them by following the
 * causes. A node is filled once and then held as const, so handles can be copied freely, and
 * wrapping or tagging makes a new node. The lookups walk from the outermost error inwards and stop
 * at the first match. Equality compares node addresses, which lets the two context errors serve as
 * sentinels.
 */
#include "base/error.h"

namespace kv {

struct Error::Node {
  std::string message;
  Error cause;
  std::optional<ErrorFacts> facts;
  // A plain wrapper starts with no source or kind of its own; the chain walks find those of its
  // cause.
  ErrorSource source = ErrorSource::kNone;
  const ErrorKind* kind = nullptr;
};

std::string_view ErrorSourceText(ErrorSource s) {
  switch (s) {
    case ErrorSource::kPlugin: return "plugin";
    case ErrorSource::kDownstream: return "downstream";
    default: return "";
  }
}

ErrorSource ParseErrorSource(std::string_view text) {
  if (text == "plugin") return ErrorSource::kPlugin;
  if (text == "downstream") return ErrorSource::kDownstream;
  return ErrorSource::kNone;
}

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::WithCause(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause);
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return WithCause(std::move(msg), cause);
}

Error Error::WithFacts(std::string message, ErrorFacts facts, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause);
  n->facts = facts;
  return Error(std::move(n));
}

Error Error::WithSource(ErrorSource source, const Error& cause) {
  auto n = std::make_shared<Node>();
  // The message is copied without a prefix, so adding a source does not change what users read.
  n->message = cause.Message();
  n->cause = cause;
  n->source = source;
  return Error(std::move(n));
}

const std::string& Error::Message() const {
  static const std::string nil = "<nil>";
  return node_ ? node_->message : nil;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

const ErrorFacts* Error::Facts() const {
  // The pointer leads into the node, so it is valid only while some Error still holds that node.
  return node_ && node_->facts ? &*node_->facts : nullptr;
}

ErrorSource Error::OwnSource() const { return node_ ? node_->source : ErrorSource::kNone; }

const ErrorKind* Error::Kind() const { return node_ ? node_->kind : nullptr; }

Error Error::WithKind(const ErrorKind& kind) const {
  // Copies the node instead of wrapping it, so message, cause, facts and source stay at the same
  // depth. The copy no longer equals the original under ==.
  auto n = node_ ? std::make_shared<Node>(*node_) : std::make_shared<Node>();
  n->kind = &kind;
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  const ErrorSource want = target.OwnSource();
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
    // A target with a source also matches by source alone: a downstream target matches any
    // downstream wrapper in the chain, whatever its message.
    if (want != ErrorSource::kNone && e.OwnSource() == want) return true;
  }
  return false;
}

Error FindKind(const Error& err, const ErrorKind& kind) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Kind() == &kind) return e;
  }
  return {};
}

bool IsKind(const Error& err, const ErrorKind& kind) { return static_cast<bool>(FindKind(err, kind)); }

std::optional<ErrorSource> SourceInChain(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.OwnSource() != ErrorSource::kNone) return e.OwnSource();
  }
  return std::nullopt;
}

const Error& ErrCanceled() {
  // Built once, so callers share one node and Is can recognise it by identity.
  static const Error e = Error::WithFacts("context canceled", ErrorFacts{.cancelled = true});
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::WithFacts(
      "context deadline exceeded", ErrorFacts{.timeout = true, .deadline_exceeded = true});
  return e;
}

}  // namespace kv
