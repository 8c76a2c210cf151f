#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace comm {

// Every URL in `text` (one URL, a comma-separated list of URLs, or a message
// that quotes URLs) with the password of its user information, or a token
// standing alone as user information, shown as "***". The password may hold
// any character: the user information ends at the last "@" before the host.
std::string MaskUrl(std::string_view text);

// A Redis text "address#db#user#password": everything after the third "#"
// shown as "***"; a text of another form masked as a URL, or as user
// information before a host when it has no scheme.
std::string MaskRedisText(std::string_view text);

// `message` (a driver's error text, say) with the passwords and tokens of
// the URLs in `urls`, as written and percent-decoded and in any case, shown
// as "***".
std::string MaskSecretsOf(std::string_view urls, std::string_view message);

// The URLs of a comma-separated list, trimmed, by the rule masking uses: a
// comma ends a URL where the next one starts with a scheme, so a password
// may hold commas. A list without user information ("@") is split at every
// comma ("h1:4222,h2:4222").
std::vector<std::string> SplitUrlList(std::string_view text);

}  // namespace comm
