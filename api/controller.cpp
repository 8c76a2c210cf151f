/*
 * Turns a route's handler into an engine handler that answers in the JSON envelope. Wrap builds
 * the session, picks its user by mode, calls the handler and passes the result, the returned error
 * or an escaping exception to WriteResult. The public wrappers differ only in the mode they give
 * Wrap. For an exception, the failure text and a dump of the process's threads are printed before
 * the answer is written.
 */
#include "api/controller.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sys/syscall.h>

#include "api/engine/recovery.h"
#include "api/jwt.h"
#include "comm/output.h"
#include "log/stack.h"
#include "metrics/metrics.h"

namespace api {

HTTPResult NewOkResult(comm::AnyValue obj) { return HTTPResult{200, std::move(obj), ""}; }
HTTPResult NewFailResult(std::string desc) { return HTTPResult{500, {}, std::move(desc)}; }
HTTPResult NewFailResultWithData(std::string desc, comm::AnyValue data) {
  return HTTPResult{500, std::move(data), std::move(desc)};
}
HTTPResult NewFailResultWithCode(std::string desc, int32_t code) { return HTTPResult{code, {}, std::move(desc)}; }

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
// Answers that grow past this while they are written go out in parts, where
// the connection allows it.
constexpr size_t kPartBytes = 256 * 1024;

}  // namespace

void WriteResult(engine::RequestContext& c, const HTTPResult& result) {
  // The HTTP status is 200 even for failures, so the envelope's number is what tells the metrics
  // about them.
  if (result.ErrorNo != 200) metrics::EnvelopeError(c.RoutePattern(), result.ErrorNo);
  std::string body;
  comm::JsonWriter w(body);
  if (c.CanSendParts()) {
    // Status and type have to be in place before the writer can send its first part.
    c.Status(200);
    c.SetHeader("Content-Type", kJsonType);
    w.FlushTo([&c](std::string& text) { c.SendPart(text); }, kPartBytes);
  }
  try {
    comm::WriteJson(w, result);
  } catch (...) {
    // Part of the answer may already have gone out when encoding fails, so Break comes before the
    // exception goes on.
    c.Break();
    throw;
  }
  if (w.Err()) {
    c.Break();
    throw comm::Exception(w.Err());
  }
  c.Data(200, kJsonType, std::move(body));
}

void ResultSuc(engine::RequestContext& c, comm::AnyValue data) { WriteResult(c, NewOkResult(std::move(data))); }

void ResultFail401(engine::RequestContext& c, std::string msg, comm::AnyValue data) {
  WriteResult(c, HTTPResult{401, std::move(data), std::move(msg)});
}

namespace {

std::string ReadFirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

enum class Mode { kPlain, kToken, kDebug };

// The request's context; for a chain on the handler pool it also ends at the
// request's deadline for the store, counted from the request's start.
comm::ContextPtr RequestContext(const engine::RequestContext& c, const Service& svc) {
  const comm::ContextPtr& cancel = c.Cancellation();
  // A null cancellation is returned as it is, and CreateRepoCtx later puts a fresh context in its
  // place. Without a Conf there is no timeout to read, so no deadline is added.
  if (!cancel || !svc.Conf) return cancel;
  const auto timeout = std::chrono::seconds(
      conf::MongoConf::Bound(svc.Conf->Mongo.RequestTimeoutSecond, conf::MongoConf::kRequestTimeoutSecond));
  // With a timeout of 30 seconds, a handler that begins 4 seconds after the request's start has 26
  // left.
  return comm::Context::WithDeadline(cancel, c.Start() + timeout);
}

engine::HandlerFunc Wrap(Handler handle, const Service& svc, Mode mode) {
  return [handle = std::move(handle), svc = &svc, mode](engine::RequestContext& c) {
    try {
      ApiSession session{svc, std::nullopt, RequestContext(c, *svc)};
      if (mode == Mode::kToken) {
        const auto* claims = c.GetAs<boost::json::object>(kJwtPayloadKey);
        const auto* id = claims ? claims->if_contains("id") : nullptr;
        // Without a usable id the handler still runs, with no user in its session. Claims that
        // ClaimsUser rejects throw, and the catch below answers them.
        if (id && !id->is_null()) {
          auto [user, err] = ClaimsUser(*claims, true);
          if (err) throw comm::Exception(err);
          session.User = std::move(user);
        }
      } else if (mode == Mode::kDebug) {
        session.User = JWTUser{svc->DebugUserId, svc->DebugUserId, svc->DebugUserPhone, svc->DebugUserRole, "", 0};
      }
      auto [result, err] = handle(c, session);
      if (err) {
        if (mode != Mode::kPlain) comm::Println(err.Message());
        WriteResult(c, err.HasCode() ? NewFailResultWithCode(err.Message(), static_cast<int32_t>(err.Code()))
                                       : NewFailResult(err.Message()));
      } else if (result.HasValue()) {
        WriteResult(c, NewOkResult(std::move(result)));
      } else if (mode == Mode::kDebug) {
        // Only debug mode answers an empty outcome. On plain and token routes nothing is written,
        // so a handler there can write its own response through c.
        WriteResult(c, NewOkResult({}));
      }
    } catch (...) {
      // This also receives failures thrown by the WriteResult calls above, not just the handler's
      // own.
      std::string value = engine::FailureText(std::current_exception());
      comm::Println("recover success.");
      comm::Println(value);
      comm::Println("buf", ThreadsDump(65536));
      WriteResult(c, NewFailResultWithData(mode == Mode::kDebug ? "error" : "系统异常", value));
    }
  };
}

}  // namespace

std::string ThreadsDump(size_t limit) {
  long self = syscall(SYS_gettid);
  std::string out = "thread " + std::to_string(self) + " [" + ReadFirstLine("/proc/thread-self/comm") +
                    "] (current):\n" + logging::Stack(1) + "\n";
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty loop instead of an exception, and
  // the dump then holds the current thread alone.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (out.size() >= limit) break;
    std::string tid = task.path().filename().string();
    if (tid == std::to_string(self)) continue;
    // ".../stat" is "tid (name) state ..."; the name may hold spaces.
    std::string stat = ReadFirstLine(task.path() / "stat");
    // The last ')' ends the name even if the name contains one: "42 (a) b) S 1" gives S, two
    // places after it. A thread that has ended meanwhile leaves stat empty and gets "?".
    size_t close = stat.rfind(')');
    std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
    out += "\nthread " + tid + " [" + ReadFirstLine(task.path() / "comm") + "] state " + state + "\n";
  }
  // The loop checks the limit only between threads, so the last entry may run past it.
  if (out.size() > limit) out.resize(limit);
  return out;
}

engine::HandlerFunc ResultWrapper(Handler handle, const Service& svc) { return Wrap(std::move(handle), svc, Mode::kPlain); }
engine::HandlerFunc ResultJWTWrapper(JWTHander handle, const Service& svc) {
  return Wrap(std::move(handle), svc, Mode::kToken);
}
engine::HandlerFunc ResultJWTTestWrapper(JWTHander handle, const Service& svc) {
  return Wrap(std::move(handle), svc, Mode::kDebug);
}

}  // namespace api
