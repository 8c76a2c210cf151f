/*
 * Answers two GET routes from a library in the store: the current count of each asset definition,
 * and a thinned count history of a time window. Both handlers check their input, get the store and
 * the context through StoreOf, and look the library up by its id before they read counts. The
 * first starts one count ticket per definition and then waits for them; the second reads the
 * window's snapshots and hands them to ThinCountHistory. A failure travels back as the error half
 * of Answer, with an empty value.
 */
#include "api/service_asset.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include "api/engine/request_context.h"
#include "api/time_notation.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"
#include "db/repo/repo.h"
#include "db/store.h"
#include "metrics/metrics.h"

namespace api {
namespace {

using Answer = comm::Result<comm::AnyValue>;

Answer Fail(std::string message) { return {{}, comm::Error(std::move(message))}; }
Answer Fail(const comm::Error& err) { return {{}, err}; }

// The store of the request's service and the request's context.
struct StoreCall {
  // Null exactly when missing holds an error, so callers test missing before they use this
  // pointer.
  db::Store* store = nullptr;
  comm::ContextPtr ctx;
  comm::Error missing;
};
StoreCall StoreOf(ApiSession& apictx) {
  repo::RepoSession session = apictx.CreateRepoCtx();
  db::Store* store = apictx.Store();
  if (!store) return {nullptr, session.Ctx, comm::Error("repo: no database handle")};
  return {store, session.Ctx, {}};
}

// The history request may also come as the URL query of a GET without a
// body (browsers send no body with a GET).
bool HasHistoryQuery(const engine::RequestContext& c) {
  // inForce is not in the list: a GET with that parameter alone is still read as a body.
  for (const char* name : {"dbId", "step", "startTime", "endTime"})
    if (c.GetQuery(name)) return true;
  return false;
}

// False when "step" is not a whole number, or "inForce" neither 0, 1, false
// nor true, as a wrongly typed body value.
bool ReadHistoryQuery(const engine::RequestContext& c, ReqAssetCount& req, bool& inForce) {
  if (auto flag = c.GetQuery("inForce")) {
    if (*flag != "0" && *flag != "1" && *flag != "false" && *flag != "true") return false;
    inForce = *flag == "1" || *flag == "true";
  }
  req.DbId = c.Query("dbId");
  req.StartTime = c.Query("startTime");
  req.EndTime = c.Query("endTime");
  auto step = c.GetQuery("step");
  // A missing step is no format error: it stays 0, and GetInfo then answers that the step is
  // empty.
  if (!step) return true;
  const char* end = step->data() + step->size();
  auto [ptr, ec] = std::from_chars(step->data(), end, req.Step);
  // from_chars stops at the first character it cannot use, so ptr has to reach end: "60" gives 60,
  // while "60s" stops at the s and is refused, as is a number too large for int64_t.
  return ec == std::errc() && ptr == end && !step->empty();
}

}  // namespace

comm::Result<comm::Time> ReqAssetCount::GetStartTime() const { return ParseRequestTime(StartTime); }
comm::Result<comm::Time> ReqAssetCount::GetEndTime() const { return ParseRequestTime(EndTime); }

void AssetCount(const RouteGroup& router) {
  router.GET("/asset/info/types/:dbId", GetAssetCount);
  router.GET("/asset/info", GetInfo);
}

Answer GetAssetCount(engine::RequestContext& c, ApiSession& apictx) {
  std::string dbId = c.Param("dbId");
  if (dbId.empty()) return Fail("dbId不能为空");

  StoreCall call = StoreOf(apictx);
  if (call.missing) return Fail(call.missing);
  model::Database library;
  auto [found, err] = call.store->FindLibrary(call.ctx, dbId, library);
  if (err) return Fail(err);
  if (!found) return Fail("资产数据为空");

  // Every definition's count is asked for at once, so that they run in
  // parallel; the answers are taken in stored order, and the first failure
  // in that order is the request's.
  struct Item {
    // These pointers reach into info and library, so both must stay in place until the waiting
    // loop is done; info is moved into the answer only after it.
    std::vector<CountDefItem>* list;
    const model::DbAsset* def;
    db::CountTicket count;
  };
  AssetDefCountInfo info;
  std::vector<Item> items;
  if (library.Assets) {
    for (const auto& def : *library.Assets) {
      std::vector<CountDefItem>* list = def.Type == model::kTypeMesh       ? &info.Mesh
                                        : def.Type == model::kTypeImage    ? &info.Image
                                        : def.Type == model::kTypeMaterial ? &info.Material
                                        : def.Type == model::kTypeEnv3d    ? &info.Env3d
                                                                           : nullptr;
      // A definition of another type has no list in the answer: it is skipped and no count is
      // started for it.
      if (list) items.push_back({list, &def, call.store->Count(library.Name, def.Collection)});
    }
  }
  for (auto& item : items) {
    auto [count, countErr] = item.count.Wait(call.ctx);
    if (countErr) return Fail(countErr);
    item.list->push_back(CountDefItem{count, item.def->Label, item.def->Collection});
  }
  return {comm::AnyValue(std::move(info)), {}};
}

Answer GetInfo(engine::RequestContext& c, ApiSession& apictx) {
  ReqAssetCount req;
  bool inForce = false;  // asked in the query form only
  if (c.Body().empty() && HasHistoryQuery(c)) {
    if (!ReadHistoryQuery(c, req, inForce)) return Fail("参数错误");
  } else {
    auto [body, parseErr] = comm::ParseJson(c.Body());
    if (parseErr || !(body.is_object() || body.is_null())) return Fail("参数错误");
    if (comm::ReadJson(body, req, comm::JsonPath{})) return Fail("参数错误");
  }
  // The checks run in this order and the first that fails gives the message: a request with
  // neither step nor dbId hears only about the step.
  if (req.Step == 0) return Fail("时间步距不能为空");
  if (req.StartTime.empty()) return Fail("开始时间不能为空");
  if (req.EndTime.empty()) return Fail("结束时间不能为空");
  if (req.DbId.empty()) return Fail("数据库id不为空");
  auto [startTime, startErr] = req.GetStartTime();
  if (startErr) return Fail(startErr);
  auto [endTime, endErr] = req.GetEndTime();
  if (endErr) return Fail(endErr);

  StoreCall call = StoreOf(apictx);
  model::Database library;
  // Unlike in GetAssetCount, an absent store, a failed lookup and an unknown library all get the
  // same answer here, so the message does not tell the cause.
  if (call.missing) return Fail("资产数据为空");
  auto [found, findErr] = call.store->FindLibrary(call.ctx, req.DbId, library);
  if (findErr || !found) return Fail("资产数据为空");

  // The clock starts after the library lookup, so Time covers reading and thinning, plus
  // ReadInForce where that is asked for.
  auto began = std::chrono::steady_clock::now();
  HistoryWindow snapshots;
  std::string_view source;
  if (auto err = ReadHistoryWindow(*call.store, call.ctx, library.Name, startTime, endTime, snapshots, source))
    return Fail(err);
  metrics::HistoryRequest(source);

  CountHistory answer = ThinCountHistory(std::move(snapshots), library, endTime, req.Step);
  if (!inForce) {
    answer.Time = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return {comm::AnyValue(std::move(answer)), {}};
  }
  CountHistoryInForce withPrior;
  // ReadInForce takes the window's start and its length: a window from 09:00 to 10:00 passes 09:00
  // and one hour.
  if (auto err = ReadInForce(*call.store, call.ctx, library, startTime, endTime.Sub(startTime), withPrior.InForce))
    return Fail(err);
  withPrior.Types = std::move(answer.Types);
  withPrior.Window = std::move(answer.Window);
  withPrior.Time = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return {comm::AnyValue(std::move(withPrior)), {}};
}

}  // namespace api
