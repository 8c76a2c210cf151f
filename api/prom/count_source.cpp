/*
 * Turns label matchers into series of stored asset counts and fills them with samples. Libraries
 * narrows the matchers to library ids, Load fetches those records and their labels, Select makes a
 * series for each matching definition, and Read then fills the series database by database. Read
 * goes through LibraryReader, which takes samples from the count index or the history record, and
 * InForce adds the count that held when the window opened. Libraries and labels once fetched are
 * cached in the CountSource, and the library pointers handed out lead into that cache.
 */
#include "api/prom/count_source.h"

#include <algorithm>
#include <set>

#include "api/asset_history.h"
#include "comm/object_id.h"
#include "db/repo/repo.h"
#include "db/history_chunk.h"
#include "db/history.h"
#include "db/store.h"

namespace api::prom {
namespace {

// An empty name marks a type that isn't counted: Select and EveryLibrary pass over such
// definitions, so a new case here also makes its definitions appear as series.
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
  // Strictly less, so is_sorted accepts equal times; their stored order matters because InForce
  // takes the last of them.
  auto earlier = [](const Sample& a, const Sample& b) { return a.ms < b.ms; };
  if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
}

// The first look before a window, and how much longer each next one is,
// until every definition has a count in force or the record's start is
// passed: about eight looks reach back to 1970.
constexpr int64_t kFirstLookMs = 3600 * 1000;
// After n looks the reach is (8^n - 1) / 7 hours: 299593 hours, about 34 years, after seven and
// 2396745 after eight.
constexpr int64_t kLookGrowth = 8;

// Samples by definition id.
using Samples = std::map<std::string, std::vector<Sample>>;

// The snapshots of one library's database, through the history route's
// window read, or only those a list of times needs.
class LibraryReader {
 public:
  LibraryReader(db::Store& store, const comm::ContextPtr& ctx, const std::string& db, ReadMode mode)
      : store_(store), ctx_(ctx), db_(db), mode_(mode) {}

  // Every snapshot of [from, to] of the definitions `defs`.
  ApiError Window(int64_t from, int64_t to, const std::set<std::string>& defs, Samples& out) {
    HistoryWindow window;
    std::string_view source;
    if (comm::Error err = ReadHistoryWindow(store_, ctx_, db_, comm::Time::FromUnixMillis(from),
                                            comm::Time::FromUnixMillis(to), window, source))
      return Unavailable("the count history: " + err.Message());
    Take(window, defs, out);
    return {};
  }

  // Of [from, to], for each of `times` (ascending) and each definition of
  // `defs`, the snapshots of the latest millisecond at or before it (and
  // maybe some others): the index's chunks that hold them where it vouches,
  // else from the record, newest first from each time back to the one
  // before, until every definition is met.
  ApiError At(int64_t from, int64_t to, const std::vector<int64_t>& times, const std::set<std::string>& defs,
              Samples& out) {
    {
      // Gathered apart from out, so that rows from an index read that turns out not to be usable
      // are dropped and don't mix with those of the record.
      Samples got;
      const std::string* last = nullptr;
      std::vector<Sample>* into = nullptr;
      // Looks a definition up when it changes, not at each row; into is null for one not asked
      // for. last keeps the address of def, not a copy, so that string has to stay valid until the
      // next call.
      auto each = [&](const std::string& def, int64_t ms, int64_t count) {
        if (!last || *last != def) {
          into = defs.count(def) ? &got[def] : nullptr;
          last = &def;
        }
        if (into) into->push_back(Sample{ms, static_cast<double>(count)});
      };
      // Times an hour apart or closer need every chunk (one an hour): no choice to make.
      const bool sparse = static_cast<int64_t>(times.size()) < (to - from) / db::kChunkMillis;
      // With chunks of an hour, 4 times in 24 hours are sparse (4 < 24) and the list is passed; 30
      // times aren't, and the null asks for the whole window.
      const bool used = store_.CountHistory().ReadIndex(db_, from, to, mode_.indexPerStep && sparse ? &times : nullptr, each);
      if (used) {
        for (auto& [def, rows] : got) out[def] = std::move(rows);
        return {};
      }
    }
    if (!mode_.recordPerStep) {
      HistoryWindow window;
      if (comm::Error err = store_.EachSnapshot(ctx_, db_, comm::Time::FromUnixMillis(from), comm::Time::FromUnixMillis(to),
                                                [&window](const bson_t* doc) { return window.Add(doc); }))
        return Unavailable("the count history: " + err.Message());
      Take(window, defs, out);
      return {};
    }
    // The ranges follow on without overlap: from 0 with times 100, 100 and 250, it reads [0, 100],
    // skips the repeat because 100 < 101, then reads [101, 250]. A definition without a snapshot
    // in a range gets nothing there, and its earlier sample still holds.
    int64_t lo = from;
    for (int64_t t : times) {
      if (t < lo) continue;
      if (ApiError err = Latest(lo, t, defs, out)) return err;
      lo = t + 1;
    }
    return {};
  }

 private:
  static void Take(const HistoryWindow& window, const std::set<std::string>& defs, Samples& out) {
    // Each definition of the window looked up once, not once a row.
    std::vector<std::vector<Sample>*> into(window.DefCount(), nullptr);
    // Pointers into out stay valid while definitions are added, since a std::map doesn't move its
    // values.
    for (uint32_t def = 0; def < window.DefCount(); ++def)
      if (defs.count(window.DefId(def))) into[def] = &out[window.DefId(def)];
    for (const HistoryRow& r : window.Rows())
      if (into[r.Def]) into[r.Def]->push_back(Sample{r.Millis, static_cast<double>(r.Count)});
  }

  // From the record: each definition's snapshots of its latest millisecond
  // in [lo, hi], in the window read's order.
  ApiError Latest(int64_t lo, int64_t hi, const std::set<std::string>& defs, Samples& out) {
    // defs must not be empty, as the stop test below takes the least entry of met; InForce and
    // Read both pass at least one definition.
    HistoryWindow window;
    std::map<std::string, int64_t> met;  // definition: the millisecond of its latest
    bool enough = false;
    comm::Error err = store_.EachSnapshotNewestFirst(
        ctx_, db_, comm::Time::FromUnixMillis(lo), comm::Time::FromUnixMillis(hi), [&](const bson_t* doc) {
          if (comm::Error bad = window.Add(doc)) return bad;
          const HistoryRow& r = window.Rows().back();
          const std::string& def = window.DefId(r.Def);
          if (defs.count(def)) met.emplace(def, r.Millis);
          // Newest first: past the earliest millisecond met, every one is whole.
          if (met.size() == defs.size() && r.Millis < std::min_element(met.begin(), met.end(), [](auto& a, auto& b) {
                                                        return a.second < b.second;
                                                      })->second) {
            // With A at 900 and B twice at 700, a next row at 650 proves that both rows of 700
            // were read. The error returned here just ends the read, and enough tells it from a
            // real failure.
            enough = true;
            return comm::Error("enough");
          }
          return comm::Error();
        });
    if (err && !enough) return Unavailable("the count history: " + err.Message());
    std::map<std::string, size_t> ties;
    for (const HistoryRow& r : window.Rows()) {
      auto it = met.find(window.DefId(r.Def));
      if (it != met.end() && it->second == r.Millis) ++ties[it->first];
    }
    for (const auto& [def, ms] : met) {
      if (ties[def] == 1) {
        for (const HistoryRow& r : window.Rows())
          if (r.Millis == ms && window.DefId(r.Def) == def) out[def].push_back(Sample{ms, static_cast<double>(r.Count)});
        continue;
      }
      // Several of one millisecond: the window read gives their stored order.
      if (ApiError tieErr = Window(ms, ms, {def}, out)) return tieErr;
    }
    return {};
  }

  db::Store& store_;
  const comm::ContextPtr& ctx_;
  const std::string& db_;
  const ReadMode mode_;
};

// What was in force at `from` for the definitions that lack it: earlier
// windows, each longer than the one before, until every definition has a
// count or the record's start is passed; of each, only its latest snapshots.
ApiError InForce(LibraryReader& reader, int64_t from, const std::set<std::string>& defs, Samples& samples) {
  // A definition lacks a count when its first sample is later than from, which relies on rows in
  // time order: with from 1000, a first sample at 1000 will do and one at 1200 won't.
  auto lacking = [&] {
    std::set<std::string> out;
    for (const std::string& def : defs) {
      auto it = samples.find(def);
      if (it == samples.end() || it->second.empty() || it->second.front().ms > from) out.insert(def);
    }
    return out;
  };
  int64_t edge = from;  // read from here on
  // With from at 10 hours, the looks read hours 9 to 10, 1 to 9, then 0 to 1, each ending a
  // millisecond before the start of the one before. The third is cut at 0, which ends the loop
  // even if a definition still lacks a count.
  for (int64_t look = kFirstLookMs; edge > 0; look *= kLookGrowth) {
    const std::set<std::string> wanted = lacking();
    if (wanted.empty()) break;
    const int64_t lo = std::max<int64_t>(0, edge - look);
    Samples earlier;
    if (ApiError err = reader.At(lo, edge - 1, {edge - 1}, wanted, earlier)) return err;
    for (auto& [def, rows] : earlier) {
      if (rows.empty()) continue;
      InTimeOrder(rows);
      std::vector<Sample>& all = samples[def];
      // Put in front, the older sample keeps the rows in time order; lacking then no longer names
      // the definition, so it gets at most one.
      all.insert(all.begin(), rows.back());  // only the last one counts
    }
    edge = lo;
  }
  return {};
}

}  // namespace

const std::vector<std::string>& SeriesLabelNames() {
  // The same names, in the same order, as DefinitionLabels gives; a label added to one belongs in
  // the other.
  static const std::vector<std::string> names = {"__name__", "definition", "label", "library",
                                                 "library_name", "type", "type_name"};
  return names;
}

Labels DefinitionLabels(const std::string& libraryId, const model::Database& library, const model::DbAsset& def) {
  // library_name is the Label that Load puts on the record, not the record's Name, which Select
  // uses as the database.
  return {{"__name__", std::string(kMetricName)}, {"definition", def.Id},
          {"label", def.Label},                   {"library", libraryId},
          {"library_name", library.Label},        {"type", std::to_string(def.Type)},
          {"type_name", std::string(TypeName(def.Type))}};
}

bool MatchesEveryLibrary(const Matcher& m) {
  if (m.Matches("")) return true;
  // Judges by sample ids: ".+" matches all three and counts as matching every library, while "0.*"
  // fails on the one made of f's. A regex that takes these three but not every id is refused too.
  for (std::string_view probe : {"000000000000000000000000", "ffffffffffffffffffffffff", "0123456789abcdef01234567"})
    if (!m.Matches(probe)) return false;
  return true;
}

ApiError CountSource::Libraries(const std::vector<Matcher>& matchers, std::vector<const model::Database*>& out) {
  // An equality outranks a regex as the source of ids, which spares listing the libraries. A regex
  // that matches every library is refused even beside an equality.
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
    if (ApiError err = ListAll("to match a regex against; name the library with library=\"<id>\"")) return err;
    for (const std::string& id : listed_)
      if (regex->Matches(id)) ids.push_back(id);
  }
  // The ids came from one matcher, so the other library matchers, negative ones included, are
  // applied here. Two equalities naming different ids leave none, which gives no series and no
  // error. The hex test keeps malformed ids from Load, which parses them.
  std::erase_if(ids, [&](const std::string& id) {
    bool keep = comm::ObjectId::IsValidHex(id);
    for (const Matcher& m : matchers)
      if (m.Name() == "library") keep = keep && m.Matches(id);
    return !keep;
  });
  return Load(ids, out);
}

ApiError CountSource::ListAll(const std::string& why) {
  if (listedAll_) return {};
  std::vector<model::LibraryLabel> listed;
  if (comm::Error err = store_.ListLibraries(ctx_, kMostMatchedLibraries + 1, listed))
    return Unavailable("the library list: " + err.Message());
  // One more than the cap was asked for, so too many libraries end in an error and not in a list
  // cut short. listedAll_ stays unset then, and a later call lists again.
  if (static_cast<int64_t>(listed.size()) > kMostMatchedLibraries)
    return Execution("more than " + std::to_string(kMostMatchedLibraries) + " libraries " + why);
  for (const auto& l : listed) {
    listed_.push_back(l.Id.Hex());
    labels_.emplace(l.Id.Hex(), l.Label);
  }
  listedAll_ = true;
  return {};
}

ApiError CountSource::EveryLibrary(std::vector<const model::Database*>& out) {
  if (ApiError err = ListAll("to list; name one with match[]={library=\"<id>\"}")) return err;
  std::vector<const model::Database*> all;
  if (ApiError err = Load(listed_, all)) return err;
  for (const model::Database* library : all) {
    if (!library->Assets) continue;
    for (const model::DbAsset& def : *library->Assets)
      if (!TypeName(def.Type).empty()) {
        out.push_back(library);
        break;
      }
  }
  return {};
}

ApiError CountSource::Load(const std::vector<std::string>& ids, std::vector<const model::Database*>& out) {
  std::vector<comm::ObjectId> missing;
  for (const std::string& id : ids)
    if (!found_.count(id)) missing.push_back(comm::ObjectId::FromHex(id));
  if (!missing.empty()) {
    db::Store::Libraries libraries;
    if (comm::Error err = store_.FindLibraries(ctx_, missing, libraries)) return Unavailable("the libraries: " + err.Message());
    std::vector<comm::ObjectId> unlabelled;
    for (auto& [id, lib] : libraries) {
      // A library whose record has an error is left out without failing the others; as it isn't
      // cached, a later call looks it up again.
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
  // out follows the order of ids, passing over those not found. Its pointers lead into found_, so
  // they hold only while those entries do.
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
      // The samples stay empty until Read, which finds them by the database name and definition id
      // stored here.
      out.push_back(SelectedSeries{std::move(labels), library->Name, def.Id, {}});
    }
  }
  return {};
}

ApiError CountSource::Read(std::vector<SelectedSeries>& series, int64_t fromMs, int64_t toMs,
                           const std::vector<int64_t>* at) {
  // A window that ends before 1970 leaves the series as they are; an earlier start is moved to 0,
  // where InForce stops as well.
  if (toMs < 0) return {};
  fromMs = std::max<int64_t>(fromMs, 0);
  std::vector<int64_t> times;
  if (at)
    for (int64_t t : *at)
      if (t >= fromMs && t <= toMs) times.push_back(t);
  // Grouped by database, then by definition, so that one reader serves all the series of a
  // database and a definition wanted twice is read once.
  std::map<std::string, std::vector<SelectedSeries*>> byDb;
  for (SelectedSeries& s : series) byDb[s.db].push_back(&s);
  for (auto& [db, wanted] : byDb) {
    std::map<std::string, std::vector<SelectedSeries*>> byDef;
    for (SelectedSeries* s : wanted) byDef[s->defId].push_back(s);
    std::set<std::string> defs;
    for (const auto& entry : byDef) defs.insert(entry.first);
    LibraryReader reader(store_, ctx_, db, mode_);
    Samples samples;
    if (ApiError err = at ? reader.At(fromMs, toMs, times, defs, samples) : reader.Window(fromMs, toMs, defs, samples))
      return err;
    // Has to come before InForce, which takes the first sample of each definition for its
    // earliest.
    for (auto& [def, rows] : samples) InTimeOrder(rows);
    if (ApiError err = InForce(reader, fromMs, defs, samples)) return err;
    for (auto& [def, list] : byDef) {
      std::vector<Sample>& rows = samples[def];
      // Where several series share a definition, all but the last get a copy and the last takes
      // the rows by move. A definition with no snapshots gets an empty list, which samples[def]
      // creates.
      for (size_t i = 0; i + 1 < list.size(); ++i) list[i]->samples = rows;
      list.back()->samples = std::move(rows);
    }
  }
  return {};
}

}  // namespace api::prom
