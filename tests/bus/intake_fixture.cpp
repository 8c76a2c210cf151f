#include "tests/bus/intake_fixture.h"

#if defined(__SANITIZE_THREAD__)
// The C driver synchronises with atomics that ThreadSanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libmongoc-1.0.so.0\nrace:libbson-1.0.so.0\n";
}
#endif

namespace intake_fixture {

IntakeEnv* IntakeEnv::instance_ =
    static_cast<IntakeEnv*>(::testing::AddGlobalTestEnvironment(new IntakeEnv));

}  // namespace intake_fixture
