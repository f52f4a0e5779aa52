/*
 * Models the builder state as a tree of plain values. BuilderQueryExpression is the root and holds
 * optional clauses; a clause such as Where wraps a list of expressions, and these in turn refer to
 * properties and operators. Types are declared leaves first, because a struct can hold only
 * complete types by value. After each struct KV_JSON_RECORD declares its DecodeValue and
 * EncodeValue. A plain member keeps its default when its key is missing, while std::optional
 * records the absence.
 */
#pragma once
// The visual KQL builder's state, stored in the query document by the editor.
// It is carried faithfully; the backend bases no behaviour on it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "azuremonitor/dataquery/json_fields.h"

namespace kv::azmon::dataquery {

struct BuilderQueryEditorProperty {
  std::string Type;
  std::string Name;
  // Absent and empty text differ for operator==, yet both are left out when written, so empty text
  // reads back as absent.
  std::optional<std::string> ParameterType;
  bool operator==(const BuilderQueryEditorProperty&) const = default;
};
// The pair must stand in the record's own namespace: the list and member templates in
// json_fields.h find it by argument-dependent lookup.
KV_JSON_RECORD(BuilderQueryEditorProperty);

struct BuilderQueryEditorPropertyExpression {
  BuilderQueryEditorProperty Property;
  std::string Type;
  bool operator==(const BuilderQueryEditorPropertyExpression&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorPropertyExpression);

struct BuilderQueryEditorColumnsExpression {
  std::vector<std::string> Columns;
  std::string Type;
  bool operator==(const BuilderQueryEditorColumnsExpression&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorColumnsExpression);

struct BuilderQueryEditorOperator {
  std::string Name;
  // Held as text: a JSON number here is a decode error, not a conversion.
  std::string Value;
  std::optional<std::string> LabelValue;
  bool operator==(const BuilderQueryEditorOperator&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorOperator);

struct BuilderQueryEditorWhereExpressionItems {
  BuilderQueryEditorProperty Property;
  BuilderQueryEditorOperator Operator;
  std::string Type;
  bool operator==(const BuilderQueryEditorWhereExpressionItems&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorWhereExpressionItems);

struct BuilderQueryEditorWhereExpression {
  std::string Type;
  std::vector<BuilderQueryEditorWhereExpressionItems> Expressions;
  bool operator==(const BuilderQueryEditorWhereExpression&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorWhereExpression);

// Lists groups that each list conditions, which gives two levels. With the builder query as root,
// a bad property name is reported at a place such as
// "where.expressions[0].expressions[1].property.name".
struct BuilderQueryEditorWhereExpressionArray {
  std::vector<BuilderQueryEditorWhereExpression> Expressions;
  std::string Type;
  bool operator==(const BuilderQueryEditorWhereExpressionArray&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorWhereExpressionArray);

struct BuilderQueryEditorFunctionParameterExpression {
  std::string Value;
  std::string FieldType;
  std::string Type;
  bool operator==(const BuilderQueryEditorFunctionParameterExpression&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorFunctionParameterExpression);

struct BuilderQueryEditorReduceExpression {
  // An absent Property stays out of the output, while a present one with empty texts is still
  // written with its type and name.
  std::optional<BuilderQueryEditorProperty> Property;
  std::optional<BuilderQueryEditorProperty> Reduce;
  std::vector<BuilderQueryEditorFunctionParameterExpression> Parameters;
  std::optional<bool> Focus;
  bool operator==(const BuilderQueryEditorReduceExpression&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorReduceExpression);

struct BuilderQueryEditorReduceExpressionArray {
  std::vector<BuilderQueryEditorReduceExpression> Expressions;
  std::string Type;
  bool operator==(const BuilderQueryEditorReduceExpressionArray&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorReduceExpressionArray);

struct BuilderQueryEditorGroupByExpression {
  std::optional<BuilderQueryEditorProperty> Property;
  std::optional<BuilderQueryEditorProperty> Interval;
  std::optional<bool> Focus;
  // Optional here, unlike in the where and order-by expressions, where a missing type is written
  // back as empty text.
  std::optional<std::string> Type;
  bool operator==(const BuilderQueryEditorGroupByExpression&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorGroupByExpression);

struct BuilderQueryEditorGroupByExpressionArray {
  std::vector<BuilderQueryEditorGroupByExpression> Expressions;
  std::string Type;
  bool operator==(const BuilderQueryEditorGroupByExpressionArray&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorGroupByExpressionArray);

struct BuilderQueryEditorOrderByExpression {
  BuilderQueryEditorProperty Property;
  std::string Order;
  std::string Type;
  bool operator==(const BuilderQueryEditorOrderByExpression&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorOrderByExpression);

struct BuilderQueryEditorOrderByExpressionArray {
  std::vector<BuilderQueryEditorOrderByExpression> Expressions;
  std::string Type;
  bool operator==(const BuilderQueryEditorOrderByExpressionArray&) const = default;
};
KV_JSON_RECORD(BuilderQueryEditorOrderByExpressionArray);

struct BuilderQueryExpression {
  std::optional<BuilderQueryEditorPropertyExpression> From;
  std::optional<BuilderQueryEditorColumnsExpression> Columns;
  std::optional<BuilderQueryEditorWhereExpressionArray> Where;
  std::optional<BuilderQueryEditorReduceExpressionArray> Reduce;
  std::optional<BuilderQueryEditorGroupByExpressionArray> GroupBy;
  // Read as a whole number: 10 is accepted, while 10.5 and values above the int64_t maximum are
  // errors.
  std::optional<int64_t> Limit;
  std::optional<BuilderQueryEditorOrderByExpressionArray> OrderBy;
  // FuzzySearch and TimeFilter have the same shape as Where, so they reuse its type and its codec.
  std::optional<BuilderQueryEditorWhereExpressionArray> FuzzySearch;
  std::optional<BuilderQueryEditorWhereExpressionArray> TimeFilter;
  bool operator==(const BuilderQueryExpression&) const = default;
};
KV_JSON_RECORD(BuilderQueryExpression);

}  // namespace kv::azmon::dataquery
