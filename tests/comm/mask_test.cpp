#include "comm/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MaskUrl, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"nats://user:secret@127.0.0.1:4222", "nats://user:***@127.0.0.1:4222"},
      {"nats://token@127.0.0.1:4222", "nats://***@127.0.0.1:4222"},
      {"nats://:secret@host", "nats://:***@host"},
      {"mongodb://u:p@ss@host:27017/lib?authSource=admin", "mongodb://u:***@host:27017/lib?authSource=admin"},
      {"mongodb://u:p@host/db?x=a@b", "mongodb://u:***@host/db?x=a@b"},
      {"nats://a:b@h1:4222,nats://c:d@h2:4222", "nats://a:***@h1:4222,nats://c:***@h2:4222"},
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"mongodb://host/db?authSource=admin", "mongodb://host/db?authSource=admin"},
      {"http://host/path@x", "http://host/path@x"},
      {"user:pass@host", "user:pass@host"},
      {"", ""},
      {"nats://u:pa:ss@h:4222", "nats://u:***@h:4222"},
      {"mongodb://u:pa:ss@h:27017/lib?authSource=admin", "mongodb://u:***@h:27017/lib?authSource=admin"},
      {"mongodb://u:pa,ss@h1:1,h2:2/lib?authSource=admin", "mongodb://u:***@h1:1,h2:2/lib?authSource=admin"},
      {"nats://u:pa,ss@h1:4222,nats://v:p,w@h2:4222", "nats://u:***@h1:4222,nats://v:***@h2:4222"},
      {"nats://u:pa/ss@h:4222", "nats://u:***@h:4222"},
      {"nats://u:pa#ss@h:4222", "nats://u:***@h:4222"},
      {"nats://u:pa?ss@h:4222", "nats://u:***@h:4222"},
      {"mongodb://u:p@/s:s#@h/lib?x=a@b", "mongodb://u:***@h/lib?x=a@b"},
      {"nats://tok,en@h:4222", "nats://***@h:4222"},
      {"nats://u:p,@:/#q@h:4222", "nats://u:***@h:4222"},
      {"nats://u:pa%40ss%2C@h:4222", "nats://u:***@h:4222"},
      {"connect to nats://u:pw@h:1 failed, retry mongodb://v:pw@k/db?x=1", "connect to nats://u:***@h:1 failed, retry mongodb://v:***@k/db?x=1"},
      {"nats://u:pw@h:1, nats://v:pw@k:2", "nats://u:***@h:1, nats://v:***@k:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(comm::MaskUrl(c.in), c.want) << c.in;
}

TEST(MaskRedisText, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:6379#0#u#secret", "127.0.0.1:6379#0#u#***"},
      {"127.0.0.1:6379#0#u#se#cr#et", "127.0.0.1:6379#0#u#***"},
      {"127.0.0.1:6379#0##", "127.0.0.1:6379#0##***"},
      {"127.0.0.1:6379#0#u", "127.0.0.1:6379#0#u"},
      {"127.0.0.1:6379#0", "127.0.0.1:6379#0"},
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {"redis://u:se,cret@h:6379", "redis://u:***@h:6379"},
      {"redis://u:se#cr#et@h:6379", "redis://u:***@h:6379"},
      {"u:se:cret@h:6379", "u:***@h:6379"},
      {"u:se#cret@h:6379", "u:***@h:6379"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(comm::MaskRedisText(c.in), c.want) << c.in;
}

TEST(MaskSecretsOf, Table) {
  struct Case {
    const char* urls;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"mongodb://u:pa:ss@h/lib?x=1", "Password \"pa:ss\" must not have unescaped chars", "Password \"***\" must not have unescaped chars"},
      {"mongodb://u:p%40ss@h/lib?x=1", "bad password p@ss or p%40ss", "bad password *** or ***"},
      {"nats://a:one@h1,nats://b:two@h2", "one, two, three", "***, ***, three"},
      {"nats://t0k3n@h", "token t0k3n refused", "token *** refused"},
      {"nats://h:4222", "no route to h:4222", "no route to h:4222"},
      {"mongodb://u:Ab@Cdef@h/lib?x=1", "Failed to resolve cdef@h (Ab)", "Failed to resolve ***@h (Ab)"},
  };
  for (const auto& c : cases) EXPECT_EQ(comm::MaskSecretsOf(c.urls, c.message), c.want) << c.urls;
}

}  // namespace

namespace {

// The NATS server list is split by the same rule: never inside a password.
TEST(SplitUrlList, Table) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", {"nats://127.0.0.1:4222"}},
      {"nats://h1:4222, nats://h2:4222,nats://h3:4222", {"nats://h1:4222", "nats://h2:4222", "nats://h3:4222"}},
      {"h1:4222,h2:4222", {"h1:4222", "h2:4222"}},
      {"nats://u:pa,ss@h:4222", {"nats://u:pa,ss@h:4222"}},
      {"nats://u:pa,ss@h1:4222,nats://v:p,w@h2:4222", {"nats://u:pa,ss@h1:4222", "nats://v:p,w@h2:4222"}},
      {"nats://tok,en@h:4222", {"nats://tok,en@h:4222"}},
      {",nats://h:1,", {"nats://h:1"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(comm::SplitUrlList(c.in), c.want) << c.in;
}

}  // namespace
