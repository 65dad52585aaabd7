// The update service this build trusts, fixed by the build (src/platform/CMakeLists.txt). Alone in
// its file so that a build for the update tests can link the same program with a key of its own.
#include "platform/updates/updater.hpp"

static_assert(sizeof(KESTRUNE_UPDATE_PUBLIC_KEY) == 45 || sizeof(KESTRUNE_UPDATE_PUBLIC_KEY) == 1,
              "the update key is 44 characters of Base64, or none");

namespace kestrune::platform {

const std::string_view kBuiltInUpdateBase = KESTRUNE_UPDATE_BASE_URL;
const std::string_view kBuiltInUpdatePublicKey = KESTRUNE_UPDATE_PUBLIC_KEY;

}  // namespace kestrune::platform
