/*
 * Formats values and text for printing, and carries the process's standard output. Print hands its
 * text to one shared OutputQueue or, while a PrintBatch lives on the thread, adds it to a
 * thread-local batch that is queued later as one text. Listeners run inside the queue's lock, so
 * they see texts in the order in which they are queued. Both an ordinary exit and
 * ExitWhenOutputIdle give the queue a bounded time to drain.
 */
#include "comm/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "comm/output_queue.h"
#include "comm/utf8.h"

namespace comm {
namespace {

// An ordinary exit waits this long for a stalled standard output.
constexpr std::chrono::milliseconds kExitStall{250};

thread_local std::chrono::milliseconds thread_output_wait = kDefaultOutputWait;

void ReportDrops(uint64_t lines) {
  std::string line = std::to_string(lines) + " lines dropped\n";
  // write may take only part of the line, so the rest is tried again; on an error other than EINTR
  // the report is given up.
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Never destroyed: the writer thread outlives every static.
OutputQueue& Stdout() {
  // The queue, its thread and the exit handler are made on first use, once even if several threads
  // print first.
  static OutputQueue* queue = [] {
    auto* q = new OutputQueue(STDOUT_FILENO, kDefaultMaxQueuedOutput, &ReportDrops);
    std::atexit([] { (void)FlushOutput(kExitStall); });
    return q;
  }();
  return *queue;
}

std::mutex& ListenersMutex() {
  static std::mutex mu;
  return mu;
}

std::map<int, OutputListener>& Listeners() {
  static std::map<int, OutputListener> listeners;
  return listeners;
}

std::atomic<int> listener_count{0};

void CallListeners(std::string_view text) {
  // Without listeners a print costs one atomic load and no second mutex. Otherwise the queue's
  // lock and then this mutex are held during the calls, so a listener must not print, nor add or
  // remove listeners.
  if (listener_count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(ListenersMutex());
  for (auto& [id, listener] : Listeners()) listener(text);
}

template <class T>
std::string FormatFloatOf(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent decides the result: 123456 gives
  // 1.23456e+05, and exponent 5 leads on to the fixed form, while 1000000 gives 1e+06 and is
  // returned as it is.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  int exp = std::atoi(text.c_str() + text.find('e') + 1);
  if (v != 0 && (exp < -4 || exp >= 6)) return text;
  // The exponent is now between -4 and 5, so the fixed form stays short enough for buf.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string FormatFloat(double v) { return FormatFloatOf(v); }
std::string FormatFloat(float v) { return FormatFloatOf(v); }

std::string Vsprintf(const char* format, va_list args) {
  // The measuring pass uses up the list it is given, so it gets a copy and args is left for the
  // second pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A format error makes n negative and gives an empty string.
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = Vsprintf(format, args);
  va_end(args);
  return out;
}

namespace {

// Bytes that are not UTF-8 as \xNN, control characters (also the C1 range
// and the line separators) as backslash escapes. quoting: as %q, also quotes,
// backslashes, the short escapes \a \b \f \v and the invisible format
// characters.
void AppendEscaped(std::string& out, std::string_view s, bool quoting) {
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = Utf8Decode(s, i, cp);
    // Only this one byte is escaped, and decoding starts again at the next, so valid text after a
    // stray byte is kept.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    const char* shortForm = nullptr;
    switch (cp) {
      case '\n': shortForm = "\\n"; break;
      case '\r': shortForm = "\\r"; break;
      case '\t': shortForm = "\\t"; break;
      // Without quoting, this case and those below leave shortForm null: quotes and backslashes
      // are then copied unchanged, and \a becomes \x07 further down.
      case '"': shortForm = quoting ? "\\\"" : nullptr; break;
      case '\\': shortForm = quoting ? "\\\\" : nullptr; break;
      case '\a': shortForm = quoting ? "\\a" : nullptr; break;
      case '\b': shortForm = quoting ? "\\b" : nullptr; break;
      case '\f': shortForm = quoting ? "\\f" : nullptr; break;
      case '\v': shortForm = quoting ? "\\v" : nullptr; break;
      default: break;
    }
    if (shortForm) {
      out += shortForm;
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", cp);
      out += buf;
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 ||
               (quoting && (cp == 0xAD || cp == 0xFEFF))) {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

std::string Quote(const Error& err) { return err ? QuoteString(err.Message()) : "%!q(<nil>)"; }

namespace {

constexpr size_t kMaxBatch = 64 * 1024;

struct Batch {
  int depth = 0;
  std::string text;
};
// One for each thread, so gathering text needs no lock.
thread_local Batch batch;

// The batch is queued or dropped as a whole. It is cleared in either case, so dropped text is not
// tried again; the queue has counted its lines.
void QueueBatch() {
  if (batch.text.empty()) return;
  (void)Stdout().TryWrite(batch.text, thread_output_wait, &CallListeners);
  batch.text.clear();
}

}  // namespace

PrintBatch::PrintBatch() { ++batch.depth; }

PrintBatch::~PrintBatch() {
  // Ending an inner batch only lowers the depth; the text stays until the outermost one ends.
  if (--batch.depth == 0) QueueBatch();
}

void Print(std::string_view text) {
  if (batch.depth == 0) {
    (void)Stdout().TryWrite(text, thread_output_wait, &CallListeners);
    return;
  }
  batch.text.append(text);
  // Tested after appending, so a batch can pass the limit by part of its last text, and a single
  // 70,000-byte text leaves at once, behind what was gathered before it.
  if (batch.text.size() >= kMaxBatch) QueueBatch();
}

void SetThreadOutputWait(std::chrono::milliseconds wait) { thread_output_wait = wait; }

void SetOutputQueueBound(size_t bytes) { Stdout().SetMaxQueued(bytes); }

uint64_t OutputLinesDropped() { return Stdout().DroppedLines(); }

// With a wait of 250 ms this gives up after 250 ms without progress, or after 2 seconds in all.
bool FlushOutput(std::chrono::milliseconds wait) { return Stdout().Flush(wait, kOutputWaitsInAll * wait); }

void ExitWhenOutputIdle(int status, std::chrono::milliseconds wait) {
  // _exit does not flush stdio, so text left in its buffer would be lost without this. _exit also
  // skips exit handlers and static destructors, which other threads could still be relying on.
  std::fflush(stdout);
  (void)Stdout().Close(wait, kOutputWaitsInAll * wait);
  _exit(status);
}

int AddOutputListener(OutputListener listener) {
  static int next = 0;
  std::lock_guard lock(ListenersMutex());
  // Ids start at 1; next is changed and read for the return value under the lock, so two callers
  // cannot get the same one.
  Listeners()[++next] = std::move(listener);
  listener_count.fetch_add(1, std::memory_order_release);
  return next;
}

void RemoveOutputListener(int id) {
  std::lock_guard lock(ListenersMutex());
  // An unknown id leaves the count alone. CallListeners holds the same mutex during its calls, so
  // once this returns the removed listener is no longer running.
  if (Listeners().erase(id)) listener_count.fetch_sub(1, std::memory_order_release);
}

}  // namespace comm
