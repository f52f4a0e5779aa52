#pragma once
// The schema of a workspace or resource as the query editor gets it: the
// metadata answer of Log Analytics read into a fixed record and written back
// from it, so exactly these members reach the editor, in this order, each
// always present (null for a missing list or object, "" or false for a
// missing scalar).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kv::azmon::loganalytics {

template <typename T>
using MetadataList = std::optional<std::vector<T>>;
// A free-form object ("properties", "tags", "source"), or null.
using MetadataObject = nlohmann::json;

// Each record names its members, in the order they are written, through
// Members(f): f(json key, member).
struct MetadataApplications {
  std::string ID, Name, Region, ResourceID;
  template <typename F>
  void Members(F&& f) {
    f("id", ID), f("name", Name), f("region", Region), f("resourceId", ResourceID);
  }
};

struct MetadataCategories {
  std::string Description, DisplayName, ID;
  template <typename F>
  void Members(F&& f) {
    f("description", Description), f("displayName", DisplayName), f("id", ID);
  }
};

struct MetadataFunctions {
  std::string Body, Description, DisplayName, ID, Name, Parameters;
  MetadataObject Properties, Tags;
  template <typename F>
  void Members(F&& f) {
    f("string", Body), f("description", Description), f("displayName", DisplayName), f("id", ID), f("name", Name),
        f("parameters", Parameters), f("properties", Properties), f("tags", Tags);
  }
};

struct MetadataApplicationPermission {
  std::string ResourceID;
  template <typename F>
  void Members(F&& f) {
    f("resourceId", ResourceID);
  }
};

struct MetadataResourcePermission {
  MetadataList<std::string> DenyTables;
  std::string ResourceID;
  template <typename F>
  void Members(F&& f) {
    f("denyTables", DenyTables), f("resourceId", ResourceID);
  }
};

struct MetadataPermissions {
  MetadataList<MetadataApplicationPermission> Applications;
  MetadataList<MetadataResourcePermission> Resources, Workspaces;
  template <typename F>
  void Members(F&& f) {
    f("applications", Applications), f("resources", Resources), f("workspaces", Workspaces);
  }
};

struct MetadataQueries {
  std::string Body, Description, DisplayName, ID;
  MetadataList<std::string> Labels;
  MetadataObject Properties, Tags;
  template <typename F>
  void Members(F&& f) {
    f("string", Body), f("description", Description), f("displayName", DisplayName), f("id", ID), f("labels", Labels),
        f("properties", Properties), f("tags", Tags);
  }
};

struct MetadataResourceTypes {
  std::string Description, DisplayName, ID;
  MetadataList<std::string> Labels;
  MetadataObject Properties, Tags;
  std::string Type;
  template <typename F>
  void Members(F&& f) {
    f("description", Description), f("displayName", DisplayName), f("id", ID), f("labels", Labels),
        f("properties", Properties), f("tags", Tags), f("type", Type);
  }
};

struct MetadataSolutions {
  std::string Description, DisplayName, ID, Name;
  MetadataObject Properties, Tags;
  template <typename F>
  void Members(F&& f) {
    f("description", Description), f("displayName", DisplayName), f("id", ID), f("name", Name),
        f("properties", Properties), f("tags", Tags);
  }
};

struct Columns {
  std::string Description;
  bool IsPreferredFacet = false;
  std::string Name;
  MetadataObject Source;
  std::string Type;
  template <typename F>
  void Members(F&& f) {
    f("description", Description), f("isPreferredFacet", IsPreferredFacet), f("name", Name), f("source", Source),
        f("type", Type);
  }
};

struct MetadataTable {
  MetadataList<Columns> ColumnList;
  std::string Description, ID;
  MetadataList<std::string> Labels;
  std::string Name;
  MetadataObject Properties, Tags;
  std::string TimespanColumn, TableType;
  bool HasData = false;
  template <typename F>
  void Members(F&& f) {
    f("columns", ColumnList), f("description", Description), f("id", ID), f("labels", Labels), f("name", Name),
        f("properties", Properties), f("tags", Tags), f("timespanColumn", TimespanColumn), f("tableType", TableType),
        f("hasData", HasData);
  }
};

struct MetadataWorkspaces {
  std::string ID, Name, Region, ResourceID;
  template <typename F>
  void Members(F&& f) {
    f("id", ID), f("name", Name), f("region", Region), f("resourceId", ResourceID);
  }
};

struct AzureLogAnalyticsMetadata {
  MetadataList<MetadataApplications> Applications;
  MetadataList<MetadataCategories> Categories;
  MetadataList<MetadataFunctions> Functions;
  MetadataList<MetadataPermissions> Permissions;
  MetadataList<MetadataQueries> Queries;
  MetadataList<MetadataResourceTypes> ResourceTypes;
  MetadataList<MetadataResourcePermission> Resources;
  MetadataList<MetadataSolutions> Solutions;
  MetadataList<MetadataTable> Tables;
  MetadataList<MetadataWorkspaces> Workspaces;
  template <typename F>
  void Members(F&& f) {
    f("applications", Applications), f("categories", Categories), f("functions", Functions),
        f("permissions", Permissions), f("queries", Queries), f("resourceTypes", ResourceTypes),
        f("resources", Resources), f("solutions", Solutions), f("tables", Tables), f("workspaces", Workspaces);
  }
};

// Reads an answer body. Members match without regard to letter case and
// unknown members are ignored; a member of the wrong kind fails with
// "json: cannot unmarshal <kind> into field <path> of type <type>".
Result<AzureLogAnalyticsMetadata> DecodeMetadata(std::string_view body);

// The record as JSON, members in the order above.
std::string EncodeMetadata(const AzureLogAnalyticsMetadata& metadata);

}  // namespace kv::azmon::loganalytics
