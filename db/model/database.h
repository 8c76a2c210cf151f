/*
 * Holds the plain records for a library document and the definitions nested in it, plus a shorter
 * view for listings. Each struct's Fields() pairs its members with two key names, first the one
 * used in answers and then the one stored, so serialisation goes by that tuple and not by the
 * struct itself. A member left out of Fields() is therefore not carried, and changing a stored key
 * cuts the code off from documents already written.
 */
#pragma once

// An asset library and its asset definitions, as stored in the central
// "database" collection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "comm/category.h"
#include "comm/json.h"
#include "comm/object_id.h"
#include "comm/time.h"

namespace model {

// Type codes of asset definitions.
inline constexpr int64_t kTypeMesh = 10;
inline constexpr int64_t kTypeImage = 20;
inline constexpr int64_t kTypeMaterial = 30;
inline constexpr int64_t kTypeEnv3d = 40;

struct DbAsset {
  static constexpr std::string_view kTypeName = "model.DbAsset";

  std::string Id;
  std::string UserId;
  std::string Label;
  // The default 0 matches none of the type codes above, so an unset type is not mistaken for a
  // mesh.
  int64_t Type = 0;
  std::string Collection;  // collection of the definition's assets, in the library's own database
  comm::Time CreateTime;
  // Keeps a definition with no category list apart from one whose list is empty.
  std::optional<std::vector<std::string>> CategoryIds;

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Id", &DbAsset::Id, "id", "id"),
                      F("UserId", &DbAsset::UserId, "userId", "userId"),
                      F("Label", &DbAsset::Label, "label", "label"),
                      F("Type", &DbAsset::Type, "type", "type"),
                      F("Collection", &DbAsset::Collection, "collection", "collection"),
                      F("CreateTime", &DbAsset::CreateTime, "createTime", "createTime"),
                      F("CategoryIds", &DbAsset::CategoryIds, "categoryIds", "categoryIds")};
  }
};

struct Database {
  static constexpr std::string_view kTypeName = "model.Database";

  comm::ObjectId Id;
  std::string UserId;
  std::string Name;  // the library's own MongoDB database
  std::string Label;
  comm::Time CreateTime;
  // Copies of a Database share this one tree, so a change through one copy shows in the others;
  // null in a default-built record.
  std::shared_ptr<comm::DbCategory> Categories;
  std::optional<std::vector<DbAsset>> Assets;  // absent: no definitions

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Id", &Database::Id, "_id", "_id"),
                      F("UserId", &Database::UserId, "userId", "userId"),
                      F("Name", &Database::Name, "name", "name"),
                      F("Label", &Database::Label, "label", "label"),
                      F("CreateTime", &Database::CreateTime, "createTime", "createTime"),
                      F("Categories", &Database::Categories, "categories", "categories"),
                      F("Assets", &Database::Assets, "assets", "assets")};
  }
};

// A library's id and label, as the library list answers them.
struct LibraryLabel {
  static constexpr std::string_view kTypeName = "model.LibraryLabel";

  comm::ObjectId Id;
  std::string Label;

  static constexpr auto Fields() {
    using comm::F;
    // The two keys differ here: the id is stored as _id but answered as dbId, so their order
    // matters.
    return std::tuple{F("Id", &LibraryLabel::Id, "dbId", "_id"), F("Label", &LibraryLabel::Label, "label", "label")};
  }
};

}  // namespace model
