#include "comm/mask.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "comm/hex.h"

namespace comm {
namespace {

constexpr std::string_view kMasked = "***";
// Pieces of a secret shorter than this are not looked for on their own.
constexpr size_t kMinPiece = 3;

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Whether a URL scheme followed by "://" starts at `pos`.
bool SchemeAt(std::string_view text, size_t pos) {
  if (pos >= text.size() || !std::isalpha(static_cast<unsigned char>(text[pos]))) return false;
  size_t i = pos;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  return text.substr(i, 3) == "://";
}

// Where the URL whose authority starts at `start` ends: at white space or at
// a comma that starts the next URL of a list.
size_t UrlEnd(std::string_view text, size_t start) {
  for (size_t i = start; i < text.size(); ++i) {
    if (IsSpace(text[i])) return i;
    if (text[i] == ',' && SchemeAt(text, i + 1)) return i;
  }
  return text.size();
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view(".-_:[],%~").find(c) != std::string_view::npos;
}

struct Span {
  size_t begin = 0, end = 0;
};

// `rest` is what follows "scheme://" up to the end of its URL. The user part
// holds none of ":@/?#"; after a ":" the password may hold anything. The
// host is the first run of host characters after an "@" that starts with a
// letter, a digit or "["; the user
// information runs to the last "@" before the path that follows that host.
// The password (or the token standing alone) in `rest`, if any.
std::optional<Span> SecretOf(std::string_view rest) {
  size_t userEnd = rest.find_first_of(":@/?#");
  if (userEnd == std::string_view::npos || (rest[userEnd] != ':' && rest[userEnd] != '@')) return std::nullopt;
  size_t pathStart = std::string_view::npos;
  for (size_t at = rest.find('@', userEnd); at != std::string_view::npos; at = rest.find('@', at + 1)) {
    size_t hostEnd = at + 1;
    while (hostEnd < rest.size() && IsHostChar(rest[hostEnd])) ++hostEnd;
    bool named = hostEnd > at + 1 && (std::isalnum(static_cast<unsigned char>(rest[at + 1])) || rest[at + 1] == '[');
    if (named && (hostEnd == rest.size() || std::string_view("/?#").find(rest[hostEnd]) != std::string_view::npos)) {
      pathStart = hostEnd;
      break;
    }
  }
  size_t at = rest.substr(0, pathStart).rfind('@');
  if (at == std::string_view::npos || at < userEnd) return std::nullopt;
  return Span{rest[userEnd] == ':' ? userEnd + 1 : 0, at};
}

// The secrets of every URL in `text`, in order, as positions in `text`.
std::vector<Span> UrlSecrets(std::string_view text) {
  std::vector<Span> out;
  size_t pos = 0;
  while (true) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) return out;
    size_t start = sep + 3;
    size_t end = UrlEnd(text, start);
    if (auto secret = SecretOf(text.substr(start, end - start))) out.push_back({start + secret->begin, start + secret->end});
    pos = end;
  }
}

std::string Replace(std::string_view text, const std::vector<Span>& secrets) {
  std::string out;
  size_t pos = 0;
  for (const Span& s : secrets) {
    out += text.substr(pos, s.begin - pos);
    out += kMasked;
    pos = s.end;
  }
  out += text.substr(pos);
  return out;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = i + 2 < s.size() && s[i] == '%' ? HexDigitValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? HexDigitValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Host names come back in lower case.
size_t FindIgnoringCase(std::string_view text, std::string_view needle, size_t from) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string MaskUrl(std::string_view text) { return Replace(text, UrlSecrets(text)); }

std::string MaskRedisText(std::string_view text) {
  size_t hash = 0;
  for (int field = 0; field < 3; ++field) {
    hash = text.find('#', field == 0 ? 0 : hash + 1);
    if (hash == std::string_view::npos) break;
  }
  if (hash != std::string_view::npos) return std::string(text.substr(0, hash + 1)) + std::string(kMasked);
  if (text.find("://") != std::string_view::npos) return MaskUrl(text);
  auto secret = SecretOf(text);
  return secret ? Replace(text, {*secret}) : std::string(text);
}

std::string MaskSecretsOf(std::string_view urls, std::string_view message) {
  std::string out(message);
  for (const Span& s : UrlSecrets(urls)) {
    std::string_view raw = urls.substr(s.begin, s.end - s.begin);
    // Longest first; a reader of the URL may split the secret at a
    // delimiter and quote one piece (as a host name, say).
    std::vector<std::string> secrets = {std::string(raw), PercentDecoded(raw)};
    for (size_t from = 0; from <= raw.size();) {
      size_t to = std::min(raw.find_first_of("@:/,#?", from), raw.size());
      if (to - from >= kMinPiece && to - from < raw.size()) secrets.emplace_back(raw.substr(from, to - from));
      from = to + 1;
    }
    for (const std::string& secret : secrets) {
      if (secret.empty()) continue;
      for (size_t at = FindIgnoringCase(out, secret, 0); at != std::string::npos;
           at = FindIgnoringCase(out, secret, at + kMasked.size())) {
        out.replace(at, secret.size(), kMasked);
      }
    }
  }
  return out;
}

std::vector<std::string> SplitUrlList(std::string_view text) {
  const bool credentials = text.find('@') != std::string_view::npos;
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && (text[i] != ',' || (credentials && !SchemeAt(text, i + 1)))) continue;
    std::string_view part = text.substr(at, i - at);
    while (!part.empty() && IsSpace(part.front())) part.remove_prefix(1);
    while (!part.empty() && IsSpace(part.back())) part.remove_suffix(1);
    if (!part.empty()) parts.emplace_back(part);
    at = i + 1;
  }
  return parts;
}

}  // namespace comm
