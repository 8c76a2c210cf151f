// The configuration file loader, over a memory file rewritten for each input.
// An accepted file, written back as plain YAML from the record, loads again
// into the same record.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <type_traits>

#include "comm/literal.h"
#include "comm/utf8.h"
#include "conf/app_conf.h"
#include "fuzz/fuzz_check.h"

namespace {

// The file exists only in memory, and its /proc/self/fd path lets LoadConfFile open it by name
// like a file on disk. The descriptor stays open for the life of the process, since the path stops
// working once it is closed.
const std::string& ConfPath() {
  static const int fd = memfd_create("app.yaml", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0);
  return path;
}

void WriteConf(std::string_view text) {
  static const int fd = [] {
    int f = ::open(ConfPath().c_str(), O_RDWR);
    FUZZ_CHECK(f >= 0);
    return f;
  }();
  // Truncating first keeps the tail of a longer earlier input out of a shorter one. The write
  // names offset 0 itself, so the position of the shared descriptor never matters.
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
}

// Whether every text of the record is valid UTF-8, which YAML output needs.
template <comm::Record T>
bool AllUtf8(const T& record) {
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& v = record.*(field.member);
          using V = std::decay_t<decltype(v)>;
          if constexpr (comm::Record<V>) {
            ok = ok && AllUtf8(v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            for (size_t i = 0; ok && i < v.size();) {
              uint32_t cp = 0;
              size_t n = comm::Utf8Decode(v, i, cp);
              // A length of 0 marks a bad sequence. Clearing ok then ends the loop, which would
              // otherwise stay at the same i for ever.
              ok = n != 0;
              i += n;
            }
          }
        };
        (one(f), ...);
      },
      T::Fields());
  return ok;
}

template <comm::Record T>
void Emit(YAML::Emitter& out, const T& record) {
  out << YAML::BeginMap;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& v = record.*(field.member);
          out << YAML::Key << std::string(field.name) << YAML::Value;
          if constexpr (comm::Record<std::decay_t<decltype(v)>>) {
            Emit(out, v);
          } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            // Quoting keeps a text such as 12 or null a string when it is read back.
            out << YAML::DoubleQuoted << v;
          } else {
            // The remaining fields all go out as one integer type: a bool would come out as 0 or
            // 1, and a fraction would be cut off.
            out << static_cast<long long>(v);
          }
        };
        (one(f), ...);
      },
      T::Fields());
  out << YAML::EndMap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteConf(FuzzText(data, size));
  auto [record, err] = conf::LoadConfFile(ConfPath());
  if (err) {
    FUZZ_CHECK(!err.Message().empty());
    return 0;
  }
  FUZZ_CHECK(record != nullptr);

  if (!AllUtf8(*record)) return 0;
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EscapeNonAscii);
  Emit(out, *record);
  if (!out.good()) return 0;
  // This overwrites the input text, so from here on only the record already loaded tells what the
  // second load must give.
  WriteConf(out.c_str());
  auto [again, againErr] = conf::LoadConfFile(ConfPath());
  FUZZ_CHECK(!againErr);
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(comm::Literal(*again) == comm::Literal(*record));
  return 0;
}
