// Sections:
//   1. Writing and reading the document
//   2. The passes and the parallel-run rule
//   3. Loading and saving
#include "model/saved_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/atomic_write.hpp"
#include "base/threads.hpp"
#include "engine/readings_json.hpp"
#include "model/analysis_queue.hpp"
#include "model/cached_lookup.hpp"

namespace kestrune {

namespace fs = std::filesystem;

// ---- 1. The document ----

fs::path library_path(const fs::path& data_folder) { return data_folder / "library.json"; }

std::string saved_library_to_json(const SavedLibrary& library) {
    std::string out = "{\"version\":";
    out += std::to_string(library.version);
    out += ",\"files\":[";
    bool first = true;
    for (const SavedFile& file : library.files) {
        if (!first) out += ',';
        first = false;
        out += "{\"path\":";
        append_json_string(out, file.path);
        if (file.bookmark) {
            out += ",\"bookmark\":";
            append_json_string(out, *file.bookmark);
        }
        out += ",\"tempoFactor\":";
        append_json_f64(out, std::isfinite(file.tempoFactor) ? file.tempoFactor : 1.0);
        out += ",\"selected\":";
        out += file.selected ? "true" : "false";
        out += '}';
    }
    out += "]}";
    return out;
}

namespace {

using Kind = JsonValue::Kind;

std::optional<SavedFile> read_entry(const JsonValue& v) {
    if (v.kind != Kind::object || has_repeated_key(v)) return std::nullopt;
    SavedFile file;
    bool has_path = false;
    for (const JsonMember& m : v.members) {
        const JsonValue& value = m.value;
        if (m.key == "path") {
            if (value.kind != Kind::string) return std::nullopt;
            file.path = value.text;
            has_path = true;
        } else if (m.key == "bookmark") {
            if (value.kind == Kind::string) {
                file.bookmark = value.text;
            } else if (value.kind != Kind::null) {
                return std::nullopt;
            }
        } else if (m.key == "tempoFactor") {
            switch (value.kind) {
                case Kind::number: file.tempoFactor = value.number; break;
                case Kind::unsigned_integer:
                    file.tempoFactor = static_cast<double>(value.unsigned_integer);
                    break;
                case Kind::negative_integer:
                    file.tempoFactor = static_cast<double>(value.negative_integer);
                    break;
                default: return std::nullopt;
            }
        } else if (m.key == "selected") {
            if (value.kind != Kind::boolean) return std::nullopt;
            file.selected = value.boolean;
        }
    }
    if (!has_path) return std::nullopt;
    return file;
}

// Only the factors the list offers; anything else (0, a negative, 1e300) would make every tagging
// add a group or propose an endless name.
double checked_tempo_factor(double factor) {
    return factor == 0.5 || factor == 1.0 || factor == 2.0 ? factor : 1.0;
}

}  // namespace

std::optional<SavedLibrary> saved_library_from_json_lenient(std::string_view text, bool& whole) {
    whole = true;
    const auto parsed = parse_json(text);
    if (!parsed || parsed.value().kind != Kind::object) {
        whole = false;
        return std::nullopt;
    }
    const JsonValue& root = parsed.value();
    if (has_repeated_key(root)) whole = false;
    const JsonValue* files = nullptr;
    for (const JsonMember& m : root.members) {
        if (m.key == "files" && files == nullptr) files = &m.value;
    }
    if (files == nullptr || files->kind != Kind::array) {
        whole = false;
        return std::nullopt;
    }
    SavedLibrary library;
    library.files.reserve(files->items.size());
    for (const JsonValue& item : files->items) {
        auto file = read_entry(item);
        if (!file) {
            whole = false;
            continue;
        }
        file->tempoFactor = checked_tempo_factor(file->tempoFactor);
        library.files.push_back(std::move(*file));
    }
    return library;
}

std::optional<SavedLibrary> saved_library_from_json(std::string_view text) {
    const auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    const JsonValue& root = parsed.value();
    if (root.kind != Kind::object || has_repeated_key(root)) return std::nullopt;
    SavedLibrary library;
    bool has_files = false;
    for (const JsonMember& m : root.members) {
        if (m.key == "version") {
            if (m.value.kind != Kind::unsigned_integer ||
                m.value.unsigned_integer > std::numeric_limits<std::uint32_t>::max()) {
                return std::nullopt;
            }
            library.version = static_cast<std::uint32_t>(m.value.unsigned_integer);
        } else if (m.key == "files") {
            if (m.value.kind != Kind::array) return std::nullopt;
            library.files.reserve(m.value.items.size());
            for (const JsonValue& item : m.value.items) {
                auto file = read_entry(item);
                if (!file) return std::nullopt;
                library.files.push_back(std::move(*file));
            }
            has_files = true;
        }
    }
    if (!has_files) return std::nullopt;
    return library;
}

// ---- 2. The passes ----

bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status) && !fs::is_symlink(status);
}

std::vector<std::optional<fs::path>> check_saved_files(std::span<const SavedFile> entries,
                                                       ResolveTokenHook resolve) {
    std::vector<std::optional<fs::path>> found;
    found.reserve(entries.size());
    for (const SavedFile& entry : entries) {
        fs::path stored(entry.path);
        if (is_existing_file(stored)) {
            found.emplace_back(std::move(stored));
            continue;
        }
        std::optional<fs::path> moved;
        if (resolve != nullptr && entry.bookmark) moved = resolve(*entry.bookmark, stored);
        if (moved && !is_existing_file(*moved)) moved.reset();
        found.push_back(std::move(moved));
    }
    return found;
}

std::vector<CacheLookup> load_cached_readings(std::span<const std::optional<fs::path>> found,
                                              const fs::path* cache_folder, TempoRange tempo_range) {
    std::vector<CacheLookup> lookups;
    lookups.reserve(found.size());
    for (const auto& path : found) {
        const auto stamp = path && cache_folder != nullptr ? file_stamp(*path) : std::nullopt;
        lookups.push_back(stamp ? read_cache_entry(*cache_folder, *stamp, tempo_range)
                                : CacheLookup{CacheMiss{}});
    }
    return lookups;
}

namespace {

// Runs `pass` over `items` by the parallel-pass rule (the one the cached-readings lookup uses):
// contiguous runs on scoped threads, results appended in run order.
template <class T, class Pass>
auto run_parallel_pass(std::span<const T> items, std::uint32_t processors, Pass pass) {
    using Out = decltype(pass(items));
    const std::size_t run = lookup_run_length(items.size(), processors);
    if (run == 0) return pass(items);

    const std::size_t runs = (items.size() + run - 1) / run;
    std::vector<Out> results(runs);
    std::vector<std::thread> threads;
    threads.reserve(runs);
    for (std::size_t r = 0; r < runs; ++r) {
        const std::size_t first = r * run;
        const auto part = items.subspan(first, std::min(run, items.size() - first));
        try {
            threads.emplace_back([&pass, part, &out = results[r]] { out = pass(part); });
        } catch (const std::system_error&) {
            fail_to_spawn_thread();
        }
    }
    for (auto& thread : threads) thread.join();
    Out all;
    all.reserve(items.size());
    for (auto& part : results) std::move(part.begin(), part.end(), std::back_inserter(all));
    return all;
}

// Far above any real list; a larger file is not read into memory.
constexpr std::size_t kMaxLibraryBytes = std::size_t{256} << 20;

FileState restored_state(const std::optional<fs::path>& found, CacheLookup& lookup) {
    if (!found) return FileState::missing();
    return state_from_cache(std::move(lookup)).value_or(FileState::queued());
}

std::uint64_t size_at(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

// ---- 3. Loading and saving ----

SavedListEnv SavedListEnv::from_platform() {
    return {make_token_hook(), resolve_token_hook(), read_machine_figures().cpu_count};
}

bool load_library(SavedListState state, const SavedListEnv& env) {
    if (state.library_loaded) return true;
    state.library_loaded = true;
    const fs::path file = library_path(state.data_folder);
    if (state.prefs.restoreListOnce) {
        state.prefs.restoreListOnce = false;
        write_settings(state.prefs, settings_path(state.data_folder));
    } else if (!state.prefs.remembersFiles) {
        std::error_code ec;
        fs::remove(file, ec);
        return true;
    }

    const auto bytes = read_own_file(file, kMaxLibraryBytes);
    if (!bytes) {
        std::error_code ec;
        return fs::symlink_status(file, ec).type() == fs::file_type::not_found;
    }
    bool whole = true;
    auto saved = saved_library_from_json_lenient(*bytes, whole);
    if (!saved) return false;
    Library& library = state.library;
    if (saved->files.empty()) {
        library.dirty = false;
        return whole;
    }
    ++library.rows_version;

    const std::span<const SavedFile> entries(saved->files);
    const ResolveTokenHook resolve = env.resolve;
    const auto found = run_parallel_pass(entries, env.processors, [resolve](std::span<const SavedFile> part) {
        return check_saved_files(part, resolve);
    });
    const fs::path* cache_folder = library.cache_folder.get();
    const TempoRange range = library.tempo_range();
    auto lookups = run_parallel_pass(std::span<const std::optional<fs::path>>(found), env.processors,
                                     [cache_folder, range](std::span<const std::optional<fs::path>> part) {
                                         return load_cached_readings(part, cache_folder, range);
                                     });

    std::vector<LibraryFile> rows;
    rows.reserve(entries.size() + library.rows.size());
    std::vector<std::uint64_t> queued;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SavedFile& entry = saved->files[i];
        LibraryFile row;
        row.id = library.next_file_id++;
        row.path = found[i] ? *found[i] : fs::path(entry.path);
        row.bookmark = std::move(entry.bookmark);
        row.size = size_at(row.path);
        row.batch = kNeverQueued;
        row.tempo_factor = entry.tempoFactor;
        row.state = restored_state(found[i], lookups[i]);
        if (row.state.is(FileStateKind::Queued)) queued.push_back(row.id);
        if (entry.selected) library.selection.insert(row.id);
        rows.push_back(std::move(row));
    }
    std::move(library.rows.begin(), library.rows.end(), std::back_inserter(rows));
    library.rows = std::move(rows);
    enqueue_for_analysis(library, std::move(queued));
    library.dirty = false;
    return whole;
}

std::error_code save_library(SavedListState state, bool force, const SavedListEnv& env) {
    state.library_save_at.reset();
    if (!force && !state.prefs.remembersFiles) return {};
    Library& library = state.library;
    if (env.make != nullptr) {
        for (LibraryFile& row : library.rows) {
            if (!row.bookmark && !row.state.is(FileStateKind::Missing)) row.bookmark = env.make(row.path);
        }
    }
    SavedLibrary saved;
    saved.files.reserve(library.rows.size());
    for (const LibraryFile& row : library.rows) {
        saved.files.push_back(
            {row.path.native(), row.bookmark, row.tempo_factor, library.selection.contains(row.id)});
    }
    // On failure the previous file stays whole; the caller says so and saves again at the next change.
    return write_file_atomic(library_path(state.data_folder), saved_library_to_json(saved), Durability::durable,
                             Privacy::owner_only);
}

}  // namespace kestrune
