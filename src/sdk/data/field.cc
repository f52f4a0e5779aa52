/*
 * Builds a column of a given type and length, without labels.
 */
#include "sdk/data/field.h"

namespace kv::sdk::data {

std::shared_ptr<Field> NewFieldFromFieldType(FieldType type, size_t n) {
  return std::make_shared<Field>("", std::nullopt, Vector(type, n));
}

}  // namespace kv::sdk::data
