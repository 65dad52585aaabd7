// The CSV export, Copy Readings and the plan of Tag Filenames, made from analysed rows.
#include "app/export_commands.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/handle_event.hpp"
#include "app/removal.hpp"
#include "base/atomic_write.hpp"
#include "base/natural_order.hpp"
#include "base/numeric.hpp"
#include "base/threads.hpp"
#include "engine/key_names.hpp"
#include "model/table_export.hpp"
#include "model/tag_run.hpp"
#include "model/tagger.hpp"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kTagPreviewArea = 4;
constexpr std::size_t kPlanFreedAway = 10000;
constexpr const char* kSeparator = " \u00B7 ";  // space, middle dot, space

}  // namespace

// ---- 1. Records and the rows they come from ----

std::optional<ExportRecord> export_record_from_row(const LibraryFile& row) {
    if (!row.state.is(FileStateKind::Analysed) || !row.state.reading()) return std::nullopt;
    return make_export_record(row.state.reading()->whole(), row.path, row.tempo_factor);
}

std::vector<const LibraryFile*> selected_rows(const Library& library) {
    std::vector<const LibraryFile*> rows;
    for (const LibraryFile& row : library.rows)
        if (library.selection.count(row.id) != 0) rows.push_back(&row);
    return rows;
}

namespace {

// The rows Tag Filenames works on, in list order: the selection when two or more are selected.
template <class Each>
void for_each_command_target(const App& app, Each&& each) {
    const Library& library = app.library;
    // Two listed selected rows settle it: the rest are not looked up twice.
    std::size_t listed_selected = 0;
    if (library.selection.size() >= 2)
        for (const LibraryFile& row : library.rows)
            if ((listed_selected += library.selection.count(row.id)) >= 2) break;
    const bool selected = listed_selected >= 2;
    for (const LibraryFile& row : library.rows) {
        if (selected && library.selection.count(row.id) == 0) continue;
        each(row);
    }
}

}  // namespace

std::vector<ExportRecord> command_target_rows(const App& app) {
    std::vector<ExportRecord> records;
    for_each_command_target(app, [&](const LibraryFile& row) {
        if (auto record = export_record_from_row(row)) records.push_back(std::move(*record));
    });
    return records;
}

namespace {

// What planning takes of one analysed row: only what the tagger reads, so that taking 200,000 of
// them costs the UI thread little (a whole reading's copy cost it dearly).
void take_tag_target(std::vector<TagTarget>& targets, const LibraryFile& row) {
    if (!row.state.is(FileStateKind::Analysed) || !row.state.reading()) return;
    const RowReading& reading = *row.state.reading();
    TagTarget& target = targets.emplace_back();
    target.path = row.path;
    target.key = reading.key();
    target.bpm = reading.bpm();
    target.tempo_factor = row.tempo_factor;
    target.written = row.tag;
    if (const auto made_of = row.state.reading_stamp())
        target.made_of = FileStamp{{}, made_of->size, made_of->modified};
}

}  // namespace

std::vector<TagTarget> tag_targets(const App& app) {
    std::vector<TagTarget> targets;
    targets.reserve(app.library.rows.size());
    for_each_command_target(app, [&](const LibraryFile& row) { take_tag_target(targets, row); });
    return targets;
}

// ---- 2. The CSV export ----

namespace {

// The rows the table shows, in its order: the search applied, then its sort; the table's own memo,
// so that an export of the table on screen takes its order as it stands.
VisibleRows table_rows_as_shown(App& app) {
    return visible_rows(app.library, search_text(app), app.table_sort, ViewMode::WholeList, app.rows_memos);
}

bool has_record(const LibraryFile& row) {
    return row.state.is(FileStateKind::Analysed) && row.state.reading() != nullptr;
}

}  // namespace

ExportRows export_rows(App& app) {
    const VisibleRows shown = table_rows_as_shown(app);
    ExportRows rows;
    std::size_t count = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) count += has_record(*shown[i]) ? 1 : 0;
    rows.readings.reserve(count);
    rows.factors.reserve(count);
    rows.paths.reserve(count);
    for (std::size_t i = 0; i < shown.size(); ++i) rows.add(*shown[i]);
    rows.target = app.prefs.delivery;
    return rows;
}

std::string export_csv_text(App& app) { return export_file_bytes(export_rows(app)); }

std::string export_left_out(App& app) {
    std::size_t pending = 0;
    std::size_t unread = 0;
    const VisibleRows shown = table_rows_as_shown(app);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const LibraryFile& row = *shown[i];
        if (has_record(row)) continue;
        const FileStateKind kind = row.state.kind();
        if (kind == FileStateKind::Queued || kind == FileStateKind::Analysing)
            ++pending;
        else
            ++unread;
    }
    const auto files = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
    std::string text;
    if (pending > 0) text = ", without " + files(pending) + " still being analysed";
    if (unread > 0) {
        const std::string have = unread == 1 ? " that has no readings" : " that have no readings";
        text += pending > 0 ? " and " + std::to_string(unread) + have : ", without " + files(unread) + have;
    }
    return text;
}

namespace {

// The download folder as the notices name it: its own name ("Downloads", "Téléchargements"), or
// "your home folder" where the desktop points downloads at the home folder itself.
std::string download_folder_words(const fs::path& folder, const std::optional<fs::path>& home) {
    // Compared without a trailing separator: "/home/u/" is the folder "/home/u".
    const auto bare = [](const fs::path& p) {
        std::string text = p.lexically_normal().native();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    std::string where = file_name_text(folder);
    if (home && !folder.empty() && bare(folder) == bare(*home))
        where = "your home folder";
    else if (where.empty())
        where = utf8_lossy(folder.native());
    return where;
}

}  // namespace

std::string downloads_saved_notice(const fs::path& saved, const std::string& left_out,
                                   const std::optional<fs::path>& home) {
    return "Saved " + file_name_text(saved) + " in " + download_folder_words(saved.parent_path(), home) + left_out +
           ".";
}

std::string downloads_failed_notice(const std::optional<fs::path>& folder, const std::optional<fs::path>& home,
                                    const std::string& why) {
    return "Couldn\u2019t save the CSV in " + (folder ? download_folder_words(*folder, home) : "Downloads") +
           (why.empty() ? "" : ": " + why) + ".";
}

void save_export_to_downloads(App& app) {
    ++app.exports.running;
    push_effect(
        app, SaveToDownloads{kExportFileName, export_rows(app), export_left_out(app), ++app.exports.tickets});
}

void save_export_to_path(App& app, const fs::path& path) {
    ++app.exports.running;
    push_effect(app, SaveExportTo{path, export_rows(app), export_left_out(app), ++app.exports.tickets});
}

event::ExportSaved write_export(const SaveExportTo& work, const std::function<void(std::size_t)>& done) {
    event::ExportSaved saved{work.path, work.left_out, {}};
    if (const std::error_code ec =
            write_file_atomic(work.path, export_file_bytes(work.rows, done), Durability::durable))
        saved.error = ec.message();
    return saved;
}

void export_saved(App& app, const event::ExportSaved& saved) {
    export_answered(app);
    if (saved.error.empty())
        show_notice(app, "Exported " + file_name_text(saved.path) + saved.left_out + ".");
    else
        show_notice(app, "Couldn\u2019t save the export: " + saved.error);
}

namespace {

constexpr std::string_view kExportingNotice = "Exporting ";

}  // namespace

void export_progress(App& app, const event::ExportProgress& progress) {
    if (app.exports.running == 0 || progress.ticket != app.exports.tickets || progress.total == 0) return;
    const bool first = !app.exports.progress;
    app.exports.progress = static_cast<double>(progress.done) / static_cast<double>(progress.total);
    // Said once; put back only while it is the notice on screen, never over another.
    if (first || (app.notice && app.notice->starts_with(kExportingNotice) && !app.notice_is_failure))
        show_notice(app, std::string(kExportingNotice) + std::to_string(progress.done) + " of " +
                             std::to_string(progress.total) + " files\u2026");
    send_launcher_progress(app);
}

void export_answered(App& app) {
    if (app.exports.running > 0) --app.exports.running;
    if (app.exports.running == 0) app.exports.progress.reset();
    send_launcher_progress(app);
}

void complete_export_work(App& app) {
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < app.effects.size(); ++i) {
            auto* work = std::get_if<SaveExportTo>(&app.effects[i]);
            if (work == nullptr) continue;
            const SaveExportTo taken = std::move(*work);
            app.effects.erase(app.effects.begin() + static_cast<std::ptrdiff_t>(i));
            export_saved(app, write_export(taken));
            more = true;
            break;
        }
    }
}

// ---- 3. Copy Readings ----

std::optional<std::string> format_readings_line(const LibraryFile& row) {
    const auto record = export_record_from_row(row);
    if (!record) return std::nullopt;
    const AnalysisResult& r = record->result;
    std::string line;
    if (r.key) line = fmt_camelot_code(camelot_code(r.key->key)) + kSeparator + long_key_text(r.key->key);
    if (r.tempo) {
        if (!line.empty()) line += kSeparator;
        line += fixed_text(r.tempo->bpm, 2) + " BPM";
    }
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<std::string> copy_readings_text(App& app, std::span<const std::uint64_t> ids) {
    const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
    std::vector<const LibraryFile*> rows;
    for (const LibraryFile& row : app.library.rows)
        if (wanted.count(row.id) != 0) rows.push_back(&row);
    if (rows.size() == 1) return format_readings_line(*rows[0]);

    // In the order the list on screen shows them (the table's sort); rows it does not show (hidden
    // by a search since they were selected) follow in list order.
    std::unordered_map<std::uint64_t, std::size_t> shown_at;
    const std::vector<std::uint64_t> shown = visible_ids(app);
    for (std::size_t i = 0; i < shown.size(); ++i) shown_at.emplace(shown[i], i);
    const auto place = [&](const LibraryFile* row) {
        const auto found = shown_at.find(row->id);
        return found == shown_at.end() ? shown.size() : found->second;
    };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const LibraryFile* a, const LibraryFile* b) { return place(a) < place(b); });

    std::vector<ExportRecord> records;
    for (const LibraryFile* row : rows)
        if (auto record = export_record_from_row(*row)) records.push_back(std::move(*record));
    if (records.empty()) return std::nullopt;
    return build_readings_table(records, true, std::nullopt);
}

// ---- 4. The Tag Filenames plan ----

TagOptions flags_to_indices(const TagPrefs& tag) {
    TagOptions options;
    if (tag.camelot) options.words.push_back(TagWord::camelot);
    if (tag.key) options.words.push_back(TagWord::key);
    if (tag.bpm) options.words.push_back(TagWord::bpm);
    options.suffix = tag.prefix ? 0 : 1;
    options.decimals = tag.decimals;
    return options;
}

std::vector<TagPlanRow> tag_plan(const App& app) {
    return plan_tag_renames(tag_targets(app), flags_to_indices(app.prefs.tag));
}

namespace {

TagFilenamesDialog* open_tagging(App& app) {
    return app.dialog ? std::get_if<TagFilenamesDialog>(&*app.dialog) : nullptr;
}

// Where the targets are taken from, as the list stands now.
TagFilenamesDialog::Gathering start_gathering(const Library& library) {
    TagFilenamesDialog::Gathering g;
    std::size_t listed_selected = 0;
    if (library.selection.size() >= 2)
        for (const LibraryFile& row : library.rows)
            if ((listed_selected += library.selection.count(row.id)) >= 2) break;
    g.selected_only = listed_selected >= 2;
    g.selection_size = library.selection.size();
    g.end = library.rows.size();
    // Its pages are touched as the slices fill it, not here.
    g.targets.reserve(g.selected_only ? std::min(g.end, g.selection_size) : g.end);
    return g;
}

}  // namespace

bool names_changed_since(const Library& library, const TagFilenamesDialog& dialog) {
    return library.paths_version != dialog.paths_version || library.rows_moved != dialog.rows_moved;
}

void free_tag_plan_away(App& app) {
    auto* tagging = open_tagging(app);
    // A plan of 200,000 rows takes a quarter of a second to free; a short one is freed here.
    if (tagging == nullptr) return;
    const std::size_t gathered = tagging->gathering ? tagging->gathering->targets.size() : 0;
    if (tagging->plan.size() < kPlanFreedAway && gathered < kPlanFreedAway) return;
    auto held = std::make_shared<TagFilenamesDialog>(std::move(*tagging));
    tagging->plan = {};
    tagging->gathering.reset();
    const auto work = [held] {
        held->plan = {};
        held->gathering.reset();
    };
    if (!spawn_detached("", std::nullopt, work)) work();
}

void free_plan_away(SharedTagPlan plan) {
    if (plan.size() < kPlanFreedAway) return;
    // The holder is shared: whichever thread lets go of it last, the plan goes on the thread.
    auto held = std::make_shared<SharedTagPlan>(std::move(plan));
    const auto work = [held] { *held = {}; };
    if (!spawn_detached("", std::nullopt, work)) work();
}

void request_tag_plan(App& app, std::size_t keep_scroll) {
    // Planned again for the same targets, the sentence keeps counting them as it did.
    std::optional<std::size_t> counted;
    if (const TagFilenamesDialog* old = open_tagging(app); old != nullptr && !old->counting)
        counted = old->target_count;
    free_tag_plan_away(app);
    TagFilenamesDialog dialog;
    dialog.work = TagFilenamesDialog::Work::planning;
    dialog.ticket = ++app.tag_tickets;
    dialog.gathering = start_gathering(app.library);
    dialog.paths_version = app.library.paths_version;
    dialog.rows_moved = app.library.rows_moved;
    dialog.counting = !counted;
    dialog.target_count = counted ? *counted : dialog.gathering->end;
    app.dialog = std::move(dialog);
    if (keep_scroll == 0) app.scroll.erase(kTagPreviewArea);
    // A first step at once: a short list is taken whole, and its plan asked for, right here.
    take_tag_targets_step(app);
}

bool take_tag_targets_step(App& app, std::size_t most_rows) {
    TagFilenamesDialog* tagging = open_tagging(app);
    if (tagging == nullptr || !tagging->gathering) return false;
    const Library& library = app.library;
    // Rows moved or a path changed since the taking began: what was taken may name files under
    // names they no longer have, or rows no longer listed. It starts again over the list as it is.
    if (names_changed_since(library, *tagging) ||
        library.selection.size() != tagging->gathering->selection_size) {
        tagging->gathering = start_gathering(library);
        tagging->paths_version = library.paths_version;
        tagging->rows_moved = library.rows_moved;
    }
    TagFilenamesDialog::Gathering& g = *tagging->gathering;
    const std::size_t end = std::min(g.end, library.rows.size());
    const std::size_t stop = end - g.next > most_rows ? g.next + most_rows : end;
    for (; g.next < stop; ++g.next) {
        const LibraryFile& row = library.rows[g.next];
        if (g.selected_only && library.selection.count(row.id) == 0) continue;
        take_tag_target(g.targets, row);
    }
    if (g.next < end) return true;
    std::vector<TagTarget> targets = std::move(g.targets);
    tagging->gathering.reset();
    tagging->target_count = targets.size();
    tagging->counting = false;
    push_effect(app, PlanTagRenames{tagging->ticket, std::move(targets), flags_to_indices(app.prefs.tag)});
    return false;
}

void take_all_tag_targets(App& app) { take_tag_targets_step(app, std::numeric_limits<std::size_t>::max()); }

void open_tag_filenames_dialog(App& app) { request_tag_plan(app, 0); }

}  // namespace kestrune::app
