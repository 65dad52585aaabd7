#pragma once
// The action dispatcher: `perform_action` carries out one of the program's actions on the App.
// Shortcuts, chosen menu items, command buttons, the "--settings" start option and a second
// launch's request to show the settings all end here. It changes the App directly, writes
// settings.json whenever a setting changes, arms the write of the saved list after a change of the
// list or the selection, and leaves every window, shell, dialog and clipboard side effect as an
// effect in the App's queue. An action that needs what is not there does nothing and says nothing.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "app/app.hpp"
#include "app/app_action.hpp"
#include "app/removal.hpp"
#include "app/renames/undo_redo.hpp"

namespace kestrune::app {

// Fixed secure addresses the program opens.
inline constexpr const char* kDocumentationUrl = "https://getkestrune.com/docs";
inline constexpr const char* kCommunityUrl = "https://getkestrune.com/community";

// What a build without an update service says where updates are offered.
inline constexpr const char* kNoUpdatesMenuLabel = "Updates Aren’t Part of This Build";
inline constexpr const char* kNoUpdatesNotice =
    "This build of Kestrune doesn’t update itself. Get new versions where you got this one.";

void perform_action(App& app, AppAction action);

// The target renamed for what it is: "Streaming master" when every limit equals the built-in
// target's, otherwise "Custom spec" (a name the user chose never survives an edit).
DeliverySpec normalise_delivery_name(DeliverySpec spec);

IdSet id_set_from_ids(std::vector<std::uint64_t> ids);

// The paths of the rows whose id is in the set, in list order, leaving out missing files.
std::vector<std::filesystem::path> paths_of_ids(std::span<const LibraryFile> rows, const IdSet& ids);

// Analyses the rows afresh, decoding them again and rewriting their cache entries: their running
// jobs are cancelled and they leave the waiting queue first.
void analyse_again(Library& library, const IdSet& ids);

}  // namespace kestrune::app
