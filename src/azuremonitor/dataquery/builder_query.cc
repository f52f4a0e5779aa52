/*
 * Ties the JSON keys of the query builder's records to their fields, one list per record, and lets
 * the codec macros turn each list into that record's decoding and encoding. One list serves both
 * directions, so changing a key here changes what is read as well as what is written. The parts
 * come first and the whole query, BuilderQueryExpression, last.
 */
#include "azuremonitor/dataquery/builder_query.h"

#include "azuremonitor/dataquery/json_element_fields.h"
#include "azuremonitor/dataquery/json_ondemand_fields.h"

namespace kv::azmon::dataquery {

namespace {

KV_JSON_MEMBERS(BuilderQueryEditorProperty) {
  f("type", r.Type)("name", r.Name)("parameterType", r.ParameterType);
}
KV_JSON_MEMBERS(BuilderQueryEditorPropertyExpression) { f("property", r.Property)("type", r.Type); }
// Opt is a call of its own, so the list is split into statements; their order still visits
// "columns" before "type".
KV_JSON_MEMBERS(BuilderQueryEditorColumnsExpression) {
  f.Opt("columns", r.Columns);
  f("type", r.Type);
}
KV_JSON_MEMBERS(BuilderQueryEditorOperator) {
  f("name", r.Name)("value", r.Value)("labelValue", r.LabelValue);
}
KV_JSON_MEMBERS(BuilderQueryEditorWhereExpressionItems) {
  f("property", r.Property)("operator", r.Operator)("type", r.Type);
}
KV_JSON_MEMBERS(BuilderQueryEditorWhereExpression) { f("type", r.Type)("expressions", r.Expressions); }
// Uses the same two keys as the record above but visits them in the opposite order, so the two
// lists are not interchangeable.
KV_JSON_MEMBERS(BuilderQueryEditorWhereExpressionArray) {
  f("expressions", r.Expressions)("type", r.Type);
}
KV_JSON_MEMBERS(BuilderQueryEditorFunctionParameterExpression) {
  f("value", r.Value)("fieldType", r.FieldType)("type", r.Type);
}
// Split around Opt to keep "parameters" between "reduce" and "focus".
KV_JSON_MEMBERS(BuilderQueryEditorReduceExpression) {
  f("property", r.Property)("reduce", r.Reduce);
  f.Opt("parameters", r.Parameters);
  f("focus", r.Focus);
}
KV_JSON_MEMBERS(BuilderQueryEditorReduceExpressionArray) {
  f("expressions", r.Expressions)("type", r.Type);
}
KV_JSON_MEMBERS(BuilderQueryEditorGroupByExpression) {
  f("property", r.Property)("interval", r.Interval)("focus", r.Focus)("type", r.Type);
}
KV_JSON_MEMBERS(BuilderQueryEditorGroupByExpressionArray) {
  f("expressions", r.Expressions)("type", r.Type);
}
KV_JSON_MEMBERS(BuilderQueryEditorOrderByExpression) {
  f("property", r.Property)("order", r.Order)("type", r.Type);
}
KV_JSON_MEMBERS(BuilderQueryEditorOrderByExpressionArray) {
  f("expressions", r.Expressions)("type", r.Type);
}
KV_JSON_MEMBERS(BuilderQueryExpression) {
  f("from", r.From)("columns", r.Columns)("where", r.Where)("reduce", r.Reduce);
  f("groupBy", r.GroupBy)("limit", r.Limit)("orderBy", r.OrderBy);
  f("fuzzySearch", r.FuzzySearch)("timeFilter", r.TimeFilter);
}

}  // namespace

// These stand outside the unnamed namespace, which would keep what they define private to this
// file. A new record needs both a member list above and a line here.
KV_JSON_RECORD_CODEC(BuilderQueryEditorProperty)
KV_JSON_RECORD_CODEC(BuilderQueryEditorPropertyExpression)
KV_JSON_RECORD_CODEC(BuilderQueryEditorColumnsExpression)
KV_JSON_RECORD_CODEC(BuilderQueryEditorOperator)
KV_JSON_RECORD_CODEC(BuilderQueryEditorWhereExpressionItems)
KV_JSON_RECORD_CODEC(BuilderQueryEditorWhereExpression)
KV_JSON_RECORD_CODEC(BuilderQueryEditorWhereExpressionArray)
KV_JSON_RECORD_CODEC(BuilderQueryEditorFunctionParameterExpression)
KV_JSON_RECORD_CODEC(BuilderQueryEditorReduceExpression)
KV_JSON_RECORD_CODEC(BuilderQueryEditorReduceExpressionArray)
KV_JSON_RECORD_CODEC(BuilderQueryEditorGroupByExpression)
KV_JSON_RECORD_CODEC(BuilderQueryEditorGroupByExpressionArray)
KV_JSON_RECORD_CODEC(BuilderQueryEditorOrderByExpression)
KV_JSON_RECORD_CODEC(BuilderQueryEditorOrderByExpressionArray)
KV_JSON_RECORD_CODEC(BuilderQueryExpression)

}  // namespace kv::azmon::dataquery
