#pragma once
// Process-wide function slots through which the platform-neutral code reaches functions that only
// the program's entry can provide. Each slot is empty until set and is set at most once: a later
// attempt leaves the first function in place. Start-up fills the slots before any worker exists;
// afterwards any thread may read them without a lock.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/decoded_audio.hpp"
#include "engine/records.hpp"

namespace kestrune {

// The second decoder's answer when it declines a file.
struct DecoderDeclined {
    bool operator==(const DecoderDeclined&) const = default;
};
using SecondDecode = std::variant<DecodedAudio, FailureKind, DecoderDeclined>;

// Decodes a file after the built-in decoder failed to.
using DecoderHook = SecondDecode (*)(const std::filesystem::path& path);
// Makes a file-identity token for a path, or nothing.
using MakeTokenHook = std::optional<std::string> (*)(const std::filesystem::path& path);
// Finds a file's current path from its token, or nothing; `near` is the file's last known path,
// where a search for it starts. Called from several threads at once.
using ResolveTokenHook = std::optional<std::filesystem::path> (*)(std::string_view token,
                                                                  const std::filesystem::path& near);
// One token to resolve, with the file's last known path.
struct TokenQuery {
    std::string_view token;
    std::filesystem::path near;
};
// Resolves many tokens at once, each as the single hook would, walking each folder once for all of
// them; the answers in the order of the queries.
using ResolveTokensHook = std::vector<std::optional<std::filesystem::path>> (*)(std::span<const TokenQuery> queries);
// Lowers the calling thread's priority; gives 0 or the error number of the failed call.
using LowerPriorityHook = int (*)();
// Lowers every thread of the process that has this name (as the system shows it) to the lowest
// priority the platform gives; gives how many it lowered.
using LowerNamedThreadsHook = int (*)(const char* name);

struct PlatformHooks {
    DecoderHook decoder = nullptr;
    MakeTokenHook make_token = nullptr;
    ResolveTokenHook resolve_token = nullptr;
    ResolveTokensHook resolve_tokens = nullptr;
    LowerPriorityHook lower_thread_priority = nullptr;
    LowerNamedThreadsHook lower_named_threads = nullptr;
};

// Fills every slot that is still empty with the matching non-null function of `hooks`.
void set_platform_hooks(const PlatformHooks& hooks);

// The slots' functions, nullptr while a slot is empty.
DecoderHook decoder_hook();
MakeTokenHook make_token_hook();
ResolveTokenHook resolve_token_hook();
ResolveTokensHook resolve_tokens_hook();
LowerPriorityHook lower_priority_hook();
LowerNamedThreadsHook lower_named_threads_hook();

}  // namespace kestrune
