/*
 * Turns a YAML file into the configuration record and puts it into effect. LoadConfFile reads the
 * whole file, parses it, decodes it into a fresh record and prints the decoder's notes to standard
 * error. NewAppConf calls it, then applies the record's output and log settings, lets the
 * environment replace the NATS address, and publishes the record in AppConfig. A load error stops
 * it before any of those effects.
 */
#include "conf/app_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "comm/mask.h"
#include "comm/output.h"
#include "conf/yaml_decode.h"
#include "log/logger.h"

namespace conf {

AppConfPtr AppConfig;

namespace {

comm::Error SysError(const char* op, const std::string& path, int err) {
  return comm::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// One plain line for a person on standard error, before any other report:
// "vorl: FILE:LINE: TEXT" (no line: "vorl: FILE: TEXT").
void SayAboutFile(const std::string& file, int line, const std::string& text) {
  std::string out = "vorl: " + comm::EscapeControls(file) + (line > 0 ? ":" + std::to_string(line) : "") + ": " +
                    comm::EscapeControls(text) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

comm::Result<AppConfPtr> LoadConfFile(const std::string& filepath) {
  int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, as the logging call may change errno before the message is built.
    int err = errno;
    logging::Errorf("can not open file:%s", filepath);
    return {nullptr, SysError("open", filepath, err)};
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {nullptr, SysError("read", filepath, err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0, hence the + 1; 0 stands for no position and leaves the line
    // number out of the message.
    SayAboutFile(filepath, e.mark.is_null() ? 0 : e.mark.line + 1, "not valid YAML: " + e.msg);
    return {nullptr, comm::Error(std::string("While parsing config: ") + e.what())};
  }
  // An empty file parses as null and is let through to the decoder.
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    SayAboutFile(filepath, 0, "expected a mapping of keys (Name:, Port:, Nats: ...), got " + KindName(root));
    return {nullptr, comm::Error("While parsing config: the document is " + KindName(root) + ", not a mapping")};
  }
  auto record = std::make_shared<AppConf>();
  YamlDecoder decoder;
  try {
    decoder.DecodeRecord(root, *record, "");
  } catch (const YAML::Exception& e) {
    return {nullptr, comm::Error(std::string("While parsing config: ") + e.what())};
  }
  for (const ConfNote& note : decoder.Notes()) SayAboutFile(filepath, note.line, note.text);
  // Only the key's presence counts, in any letter case, so "history:" with no value also sets
  // HasHistory.
  if (root.IsMap()) {
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) continue;
      std::string key = entry.first.Scalar();
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "history") record->HasHistory = true;
    }
  }
  return {record, decoder.Result()};
}

comm::Result<AppConfPtr> NewAppConf(const std::string& filePath) {
  auto [record, err] = LoadConfFile(filePath);
  if (err) return {record, err};
  if (record->Log.OutputQueueKiB > 0) {
    // The cap of 2^30 KiB keeps the product at 2^40 bytes at most; 2048 KiB gives 2,097,152.
    comm::SetOutputQueueBound(static_cast<size_t>(std::min<int64_t>(record->Log.OutputQueueKiB, int64_t{1} << 30)) * 1024);
  }
  logging::NewFileLogger(record->Log.ServiceName, record->Log.FileName, record->Log.Level);
  const char* env = std::getenv("NATS");
  std::string nats = env ? env : "";
  // An empty variable counts as unset, so the file's address stands.
  if (!nats.empty()) record->Nats.Url = nats;
  comm::Println("Env NATS=>", comm::MaskUrl(nats));
  AppConfig = record;
  return {record, {}};
}

}  // namespace conf
