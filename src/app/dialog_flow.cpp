// Closing and confirming the open dialog: the tour's pages, the update restart and the rename run.
#include "app/dialog_flow.hpp"

#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/export_commands.hpp"
#include "app/removal.hpp"
#include "model/saved_list.hpp"
#include "model/settings.hpp"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kReleaseNotesArea = 5;
constexpr std::uint8_t kShortcutsArea = 6;
constexpr std::uint8_t kTourPages = 4;

std::string plural_files(std::size_t n) { return n == 1 ? "file" : "files"; }

void run_renames(App& app, const TagFilenamesDialog& dialog) {
    const TagRunResult run = run_tag_renames(app, dialog.plan);
    const std::size_t done = run.renamed.size();
    if (run.failed > 0) {
        // The plan is made again against the renamed files: they now read as tagged, the failed
        // ones are planned afresh.
        app.dialog = TagFilenamesDialog{tag_plan(app),
                                        "Renamed " + std::to_string(done) + ". " +
                                            std::to_string(run.failed) + " couldn\u2019t be renamed.",
                                        dialog.target_count};
    } else {
        app.dialog.reset();
        if (done > 0)
            show_notice(app,
                        "Renamed " + std::to_string(done) + " " + plural_files(done) + ". Ctrl+Z undoes it.");
    }
    arm_library_save(app);
}

void confirm_restart(App& app) {
    save_app_library(app, true);
    app.prefs.restoreListOnce = true;
    write_app_settings(app);
    if (app.update_info.kind == UpdateInfo::Kind::Ready) {
        UpdateInfo installing;
        installing.kind = UpdateInfo::Kind::Installing;
        installing.version = app.update_info.version;
        app.update_info = std::move(installing);
        app.release_notes.clear();
    }
    app.dialog.reset();
    push_effect(app, InstallUpdate{});
}

}  // namespace

void close_dialog(App& app) {
    if (app.dialog && std::holds_alternative<TourDialog>(*app.dialog) && !app.prefs.toured) {
        app.prefs.toured = true;
        write_app_settings(app);
    }
    app.dialog.reset();
    ui::anim_store_remove(app.animations, ui::anim_id("dialog-in"));
    app.scroll.erase(kReleaseNotesArea);
    app.scroll.erase(kShortcutsArea);
}

void confirm_dialog(App& app) {
    if (!app.dialog) {
        close_dialog(app);
        return;
    }
    const Dialog dialog = *app.dialog;  // the run may replace the open dialog
    if (const auto* tour = std::get_if<TourDialog>(&dialog)) {
        if (tour->step + 1 < kTourPages)
            app.dialog = TourDialog{static_cast<std::uint8_t>(tour->step + 1)};
        else
            close_dialog(app);
    } else if (std::holds_alternative<RestartToUpdateDialog>(dialog)) {
        confirm_restart(app);
    } else if (const auto* tagging = std::get_if<TagFilenamesDialog>(&dialog)) {
        run_renames(app, *tagging);
    } else {
        close_dialog(app);
    }
}

void build_tag_preview(App& app) {
    if (!app.dialog || !std::holds_alternative<TagFilenamesDialog>(*app.dialog)) return;
    std::vector<TagPlanRow> rows = tag_plan(app);
    const std::size_t targets = rows.size();
    app.dialog = TagFilenamesDialog{std::move(rows), std::nullopt, targets};
}

}  // namespace kestrune::app
