#include "api/prom/count_source.h"

#include <algorithm>
#include <set>

#include "api/asset_history.h"
#include "comm/object_id.h"
#include "db/repo/repo.h"
#include "db/store.h"

namespace api::prom {
namespace {

std::string_view TypeName(int64_t type) {
  switch (type) {
    case model::kTypeMesh:
      return "mesh";
    case model::kTypeImage:
      return "image";
    case model::kTypeMaterial:
      return "material";
    case model::kTypeEnv3d:
      return "env3d";
    default:
      return {};
  }
}

bool MatchesAll(const std::vector<Matcher>& matchers, const Labels& labels) {
  for (const Matcher& m : matchers)
    if (!m.Matches(LabelValue(labels, m.Name()))) return false;
  return true;
}

// Rows in time order; of equal times, the stored order.
void InTimeOrder(std::vector<Sample>& rows) {
  auto earlier = [](const Sample& a, const Sample& b) { return a.ms < b.ms; };
  if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
}

// The first look before a window, and how much longer each next one is,
// until every definition has a count in force or the record's start is
// passed: about eight looks reach back to 1970.
constexpr int64_t kFirstLookMs = 3600 * 1000;
constexpr int64_t kLookGrowth = 8;

}  // namespace

const std::vector<std::string>& SeriesLabelNames() {
  static const std::vector<std::string> names = {"__name__", "definition", "label", "library",
                                                 "library_name", "type", "type_name"};
  return names;
}

Labels DefinitionLabels(const std::string& libraryId, const model::Database& library, const model::DbAsset& def) {
  return {{"__name__", std::string(kMetricName)}, {"definition", def.Id},
          {"label", def.Label},                   {"library", libraryId},
          {"library_name", library.Label},        {"type", std::to_string(def.Type)},
          {"type_name", std::string(TypeName(def.Type))}};
}

bool MatchesEveryLibrary(const Matcher& m) {
  if (m.Matches("")) return true;
  for (std::string_view probe : {"000000000000000000000000", "ffffffffffffffffffffffff", "0123456789abcdef01234567"})
    if (!m.Matches(probe)) return false;
  return true;
}

ApiError CountSource::Libraries(const std::vector<Matcher>& matchers, std::vector<const model::Database*>& out) {
  const Matcher* named = nullptr;
  const Matcher* regex = nullptr;
  for (const Matcher& m : matchers) {
    if (m.Name() != "library") continue;
    if (m.GetOp() == Matcher::Op::kEqual && !named) named = &m;
    if (m.GetOp() == Matcher::Op::kRegex) {
      if (MatchesEveryLibrary(m))
        return BadData("the regex library=~\"" + m.Value() +
                       "\" matches every library; name the libraries (library=\"<id>\" or library=~\"<id>|<id>\")");
      if (!regex) regex = &m;
    }
  }
  if (!named && !regex)
    return BadData("a selector must name a library, with library=\"<id>\" or library=~\"<regex>\"");
  std::vector<std::string> ids;
  if (named) {
    ids.push_back(named->Value());
  } else {
    if (!listedAll_) {
      std::vector<model::LibraryLabel> listed;
      if (comm::Error err = store_.ListLibraries(ctx_, kMostMatchedLibraries + 1, listed))
        return Unavailable("the library list: " + err.Message());
      if (static_cast<int64_t>(listed.size()) > kMostMatchedLibraries)
        return Execution("more than " + std::to_string(kMostMatchedLibraries) +
                         " libraries to match a regex against; name the library with library=\"<id>\"");
      for (const auto& l : listed) {
        listed_.push_back(l.Id.Hex());
        labels_.emplace(l.Id.Hex(), l.Label);
      }
      listedAll_ = true;
    }
    for (const std::string& id : listed_)
      if (regex->Matches(id)) ids.push_back(id);
  }
  std::vector<comm::ObjectId> missing;
  for (const std::string& id : ids) {
    bool keep = comm::ObjectId::IsValidHex(id);
    for (const Matcher& m : matchers)
      if (m.Name() == "library") keep = keep && m.Matches(id);
    if (keep && !found_.count(id)) missing.push_back(comm::ObjectId::FromHex(id));
  }
  if (!missing.empty()) {
    db::Store::Libraries libraries;
    if (comm::Error err = store_.FindLibraries(ctx_, missing, libraries)) return Unavailable("the libraries: " + err.Message());
    std::vector<comm::ObjectId> unlabelled;
    for (auto& [id, lib] : libraries) {
      if (lib.err) continue;
      if (!labels_.count(id.Hex())) unlabelled.push_back(id);
      found_.emplace(id.Hex(), std::move(lib.record));
    }
    if (ApiError err = LibraryLabels(unlabelled)) return err;
  }
  for (const std::string& id : ids) {
    auto it = found_.find(id);
    auto label = labels_.find(id);
    if (it != found_.end() && label != labels_.end()) it->second.Label = label->second;
  }
  for (const std::string& id : ids) {
    auto it = found_.find(id);
    if (it != found_.end()) out.push_back(&it->second);
  }
  return {};
}

ApiError CountSource::LibraryLabels(const std::vector<comm::ObjectId>& ids) {
  if (ids.empty()) return {};
  repo::PageSearchOptions search;
  search.CollectName = std::string(db::kLibraryCollection);
  if (ids.size() == 1) search.Query["_id"] = ids.front();
  else search.Query["_id"] = comm::BsonMap{{"$in", comm::BsonArray(ids.begin(), ids.end())}};
  search.Project = {"_id", "label"};
  std::vector<model::LibraryLabel> labels;
  if (comm::Error err = repo::RepoDocsSearch(repo::RepoSession{ctx_, store_.Mongo()}, search, labels))
    return Unavailable("the library labels: " + err.Message());
  for (const auto& l : labels) labels_.emplace(l.Id.Hex(), l.Label);
  return {};
}

ApiError CountSource::Select(const std::vector<Matcher>& matchers, std::vector<SelectedSeries>& out) {
  std::vector<const model::Database*> libraries;
  if (ApiError err = Libraries(matchers, libraries)) return err;
  for (const model::Database* library : libraries) {
    if (!library->Assets) continue;
    const std::string id = library->Id.Hex();
    for (const model::DbAsset& def : *library->Assets) {
      if (TypeName(def.Type).empty()) continue;
      Labels labels = DefinitionLabels(id, *library, def);
      if (!MatchesAll(matchers, labels)) continue;
      out.push_back(SelectedSeries{std::move(labels), library->Name, def.Id, {}});
    }
  }
  return {};
}

ApiError CountSource::Read(std::vector<SelectedSeries>& series, int64_t fromMs, int64_t toMs) {
  if (toMs < 0) return {};
  fromMs = std::max<int64_t>(fromMs, 0);
  std::map<std::string, std::vector<SelectedSeries*>> byDb;
  for (SelectedSeries& s : series) byDb[s.db].push_back(&s);
  for (auto& entry : byDb) {
    const std::string& db = entry.first;  // a lambda below takes it: not a structured binding
    std::vector<SelectedSeries*>& wanted = entry.second;
    std::map<std::string, std::vector<SelectedSeries*>> byDef;
    for (SelectedSeries* s : wanted) byDef[s->defId].push_back(s);
    std::map<std::string, std::vector<Sample>> samples;
    auto read = [&](int64_t from, int64_t to) -> ApiError {
      HistoryWindow window;
      std::string_view source;
      if (comm::Error err = ReadHistoryWindow(store_, ctx_, db, comm::Time::FromUnixMillis(from),
                                              comm::Time::FromUnixMillis(to), window, source))
        return Unavailable("the count history: " + err.Message());
      // Each definition of the window looked up once, not once a row.
      std::vector<std::vector<Sample>*> into(window.DefCount(), nullptr);
      for (uint32_t def = 0; def < window.DefCount(); ++def)
        if (byDef.count(window.DefId(def))) into[def] = &samples[window.DefId(def)];
      for (const HistoryRow& r : window.Rows())
        if (into[r.Def]) into[r.Def]->push_back(Sample{r.Millis, static_cast<double>(r.Count)});
      return {};
    };
    if (ApiError err = read(fromMs, toMs)) return err;
    for (auto& [def, rows] : samples) InTimeOrder(rows);
    // What was in force at the window's start: earlier windows, each longer
    // than the one before, until every definition has a count.
    auto lacking = [&] {
      for (const auto& [def, in] : byDef) {
        auto it = samples.find(def);
        if (it == samples.end() || it->second.empty() || it->second.front().ms > fromMs) return true;
      }
      return false;
    };
    int64_t edge = fromMs;  // read from here on
    for (int64_t look = kFirstLookMs; edge > 0 && lacking(); look *= kLookGrowth) {
      const int64_t from = std::max<int64_t>(0, edge - look);
      std::map<std::string, std::vector<Sample>> later = std::move(samples);
      samples.clear();
      if (ApiError err = read(from, edge - 1)) return err;
      for (auto& [def, rows] : samples) {
        InTimeOrder(rows);
        rows.erase(rows.begin(), rows.end() - 1);  // only the last one counts
      }
      for (auto& [def, rows] : later) {
        std::vector<Sample>& all = samples[def];
        all.insert(all.end(), rows.begin(), rows.end());
      }
      edge = from;
    }
    for (auto& [def, list] : byDef) {
      std::vector<Sample>& rows = samples[def];
      for (size_t i = 0; i + 1 < list.size(); ++i) list[i]->samples = rows;
      list.back()->samples = std::move(rows);
    }
  }
  return {};
}

}  // namespace api::prom
