#pragma once
// An optional record that every copy of its holder shares instead of
// copying: a request's datasource settings travel into the call context,
// the query groups and the instance cache, and a token fetch may keep them
// after the call ends, so they are owned by all of these together. It reads
// like std::optional; changing it (Mutable) first makes the copy its own.
#include <memory>
#include <optional>
#include <utility>

namespace kv::sdk::backend {

template <typename T>
class SharedRecord {
 public:
  SharedRecord() = default;
  SharedRecord(std::nullopt_t) {}  // NOLINT: reads like an empty optional
  SharedRecord(T value) : p_(std::make_shared<T>(std::move(value))) {}  // NOLINT: as std::optional
  SharedRecord& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  SharedRecord& operator=(T value) {
    p_ = std::make_shared<T>(std::move(value));
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  void reset() { p_.reset(); }
  // The record itself, for a holder that keeps a part of it (null when
  // absent); never changed in place while this is held.
  std::shared_ptr<const T> Share() const { return p_; }

  // The record to change, made this holder's own first (an empty one when
  // absent), so that no other holder sees the change. Only the holder's
  // owner may call it, as with any change to a record.
  T& Mutable() {
    if (!p_) {
      p_ = std::make_shared<T>();
    } else if (p_.use_count() > 1) {
      p_ = std::make_shared<T>(*p_);
    }
    return *p_;
  }

 private:
  // Never changed in place while another holder shares it.
  std::shared_ptr<T> p_;
};

}  // namespace kv::sdk::backend
