/*
 * Holds the records of a category tree and the field tables by which the JSON and BSON code reads
 * and writes them. A DbCategory owns its top nodes and each CategoryNode owns its children by
 * value, so copying either one copies everything below it.
 */
#pragma once

// The category tree that asset libraries embed.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "comm/json.h"
#include "comm/object_id.h"
#include "comm/time.h"

namespace comm {

struct CategoryNode {
  static constexpr std::string_view kTypeName = "comm.CategoryNode";

  std::string Id;
  std::string Type;
  std::string Name;
  std::string Value;
  // A vector may name the type while it is still incomplete, which makes the recursion possible.
  // BSON leaves out both an absent and an empty list, so an empty one reads back as absent.
  std::optional<std::vector<CategoryNode>> Children;

  static constexpr auto Fields() {
    return std::tuple{F("Id", &CategoryNode::Id, "id", "id"), F("Type", &CategoryNode::Type, "type", "type"),
                      F("Name", &CategoryNode::Name, "name", "name"), F("Value", &CategoryNode::Value, "value", "value"),
                      F("Children", &CategoryNode::Children, "children", "children")};
  }
};

struct DbCategory {
  static constexpr std::string_view kTypeName = "comm.DbCategory";

  ObjectId Id;
  ObjectId UserId;
  std::string Scope;
  Time CreateTime;
  Time UpdateTime;
  std::optional<std::vector<CategoryNode>> Categories;

  static constexpr auto Fields() {
    // MongoDB keys each document by _id, so this name is fixed.
    return std::tuple{F("Id", &DbCategory::Id, "_id", "_id"),
                      F("UserId", &DbCategory::UserId, "userId", "userId"),
                      F("Scope", &DbCategory::Scope, "scope", "scope"),
                      F("CreateTime", &DbCategory::CreateTime, "createTime", "createTime"),
                      F("UpdateTime", &DbCategory::UpdateTime, "updateTime", "updateTime"),
                      F("Categories", &DbCategory::Categories, "categories", "categories")};
  }
};

}  // namespace comm
