#pragma once
// A field: one named column of a frame, with optional labels and display
// configuration. The column operations are those of its Vector.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/data/field_config.h"
#include "sdk/data/labels.h"
#include "sdk/data/vector.h"

namespace kv::sdk::data {

class Field : public Vector {
 public:
  Field() = default;  // a field without a vector: type kUnknown, length 0
  Field(std::string name, std::optional<data::Labels> labels, Vector values)
      : Vector(std::move(values)), Name(std::move(name)), Labels(std::move(labels)) {}

  std::string Name;
  std::optional<data::Labels> Labels;  // absent and empty are different
  std::shared_ptr<FieldConfig> Config;  // shared by reference

  bool HasVector() const { return Type() != FieldType::kUnknown; }
  size_t Capacity() const { return Cap(); }

  Field& SetConfig(std::shared_ptr<FieldConfig> config) {
    Config = std::move(config);
    return *this;
  }
  Field& SetConfig(FieldConfig config) { return SetConfig(std::make_shared<FieldConfig>(std::move(config))); }

  // Bulk appends of element type E (type checked once).
  template <ElementType E>
  ColumnAppender<E> Appender() {
    return ColumnAppender<E>(*this);
  }
};

// An unnamed field of n rows, all zero (plain types) or null (nullable types).
std::shared_ptr<Field> NewFieldFromFieldType(FieldType type, size_t n);

// A field holding a copy of the values: a list of plain values gives the
// plain type, a list of optionals the nullable type.
template <ElementArg A>
std::shared_ptr<Field> NewField(std::string name, std::optional<Labels> labels, const std::vector<A>& values) {
  using E = ElemOfT<A>;
  auto f = std::make_shared<Field>(std::move(name), std::move(labels), Vector(Elem<E>::kType));
  f->Grow(values.size());
  for (size_t i = 0; i < values.size(); ++i) f->Append(static_cast<const A&>(values[i]));
  return f;
}
template <ElementArg A>
std::shared_ptr<Field> NewField(std::string name, std::optional<Labels> labels,
                                const std::vector<std::optional<A>>& values) {
  using E = ElemOfT<A>;
  auto f = std::make_shared<Field>(std::move(name), std::move(labels), Vector(NullableType(Elem<E>::kType)));
  f->Grow(values.size());
  for (const auto& v : values) f->Append(v);
  return f;
}
template <ElementArg A>
std::shared_ptr<Field> NewField(std::string name, std::optional<Labels> labels, std::initializer_list<A> values) {
  return NewField(std::move(name), std::move(labels), std::vector<A>(values));
}
template <ElementArg A>
std::shared_ptr<Field> NewField(std::string name, std::optional<Labels> labels,
                                std::initializer_list<std::optional<A>> values) {
  return NewField(std::move(name), std::move(labels), std::vector<std::optional<A>>(values));
}

}  // namespace kv::sdk::data
